#pragma once

#include <cstdint>
#include <string>

// The parameters of one session (a plain value). Client sessions: the server ID, the session
// ID, the TaT control server and the relay server; host sessions: the session ID and the TaT
// server (the other members stay empty).
class CConnInstanceParam {
  public:
    std::string ConnClientID;
    std::string SessionID;
    std::string ConndIP;
    uint16_t ConndPort = 0;
    std::string RelayIP;
    uint16_t RelayPort = 0;

    void SetConnHostParam(const std::string& sessionId, const std::string& conndIp,
                          uint16_t conndPort);
    void SetConnClientParam(const std::string& sessionId, const std::string& connClientId,
                            const std::string& conndIp, uint16_t conndPort,
                            const std::string& relayIp, uint16_t relayPort);

    // "ConnClientID=<id>, SessionID=<sid>, ConnClientToken=<token>, ConndIP=<ip>,
    // ConndPort=<port>, " (the token from Config; the trailing ", " included).
    std::string DumpParam() const;
};
