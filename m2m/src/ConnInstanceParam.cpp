/*
 * Fills and prints the plain parameter set of one session; each setter overwrites only the members
 * its role uses and checks none of the values.
 */
#include "ConnInstanceParam.h"

#include "Config.h"

// ConnClientID, RelayIP and RelayPort keep what they held, so an object reused after
// SetConnClientParam still carries the old client and relay values.
void CConnInstanceParam::SetConnHostParam(const std::string& sessionId, const std::string& conndIp,
                                          uint16_t conndPort) {
    SessionID = sessionId;
    ConndIP = conndIp;
    ConndPort = conndPort;
}

void CConnInstanceParam::SetConnClientParam(const std::string& sessionId,
                                            const std::string& connClientId,
                                            const std::string& conndIp, uint16_t conndPort,
                                            const std::string& relayIp, uint16_t relayPort) {
    SessionID = sessionId;
    ConnClientID = connClientId;
    ConndIP = conndIp;
    ConndPort = conndPort;
    RelayIP = relayIp;
    RelayPort = relayPort;
}

// The token is read from Config at each call, so dumps of an unchanged object can differ; the
// relay server is left out.
std::string CConnInstanceParam::DumpParam() const {
    return "ConnClientID=" + ConnClientID + ", " + "SessionID=" + SessionID + ", " +
           "ConnClientToken=" + Config::Client::GetConnClientToken() + ", " + "ConndIP=" + ConndIP +
           ", " + "ConndPort=" + std::to_string(ConndPort) + ", ";
}
