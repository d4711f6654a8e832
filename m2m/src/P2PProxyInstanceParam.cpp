/*
 * Fills the parameter value of a tunnel establishment for either role through one shared
 * assignment path, and renders its server ID and STUN settings as a line of text.
 */
#include "P2PProxyInstanceParam.h"

void CP2PProxyInstanceParam::SetP2PServerParam(
    std::string const& serverId_, std::string const& stunTcpShuntIp_,
    std::string const& stunTcpIp1_, std::string const& stunTcpIp2_, std::string const& shuntIp_,
    std::string const& stunIp1_, std::string const& stunIp2_, std::string const& tatAddress_,
    uint16_t tatPort_, std::string const& relayAddress_, uint16_t relayPort_) {
    // The empty first argument clears an own ID left from an earlier fill. Neighbouring arguments
    // share a type, so a swapped pair would still compile.
    SetP2PClientParam(std::string(), serverId_, stunTcpShuntIp_, stunTcpIp1_, stunTcpIp2_, shuntIp_,
                      stunIp1_, stunIp2_, tatAddress_, tatPort_, relayAddress_, relayPort_);
}

void CP2PProxyInstanceParam::SetP2PClientParam(
    std::string const& ownId_, std::string const& serverId_, std::string const& stunTcpShuntIp_,
    std::string const& stunTcpIp1_, std::string const& stunTcpIp2_, std::string const& shuntIp_,
    std::string const& stunIp1_, std::string const& stunIp2_, std::string const& tatAddress_,
    uint16_t tatPort_, std::string const& relayAddress_, uint16_t relayPort_) {
    // Members are assigned one by one from references, so an argument must not refer to another
    // member of this object. peerNicCount and peerTypeMask keep their previous values.
    ownId = ownId_;
    serverId = serverId_;
    stunTcpShuntIp = stunTcpShuntIp_;
    stunTcpIp1 = stunTcpIp1_;
    stunTcpIp2 = stunTcpIp2_;
    shuntIp = shuntIp_;
    stunIp1 = stunIp1_;
    stunIp2 = stunIp2_;
    tatAddress = tatAddress_;
    tatPort = tatPort_;
    relayAddress = relayAddress_;
    relayPort = relayPort_;
}

std::string CP2PProxyInstanceParam::DumpParam() const {
    // The own ID, the TaT and relay endpoints and the peer's values are left out.
    return "p2pserverid=" + serverId + ", " + "StunTCPShuntIP=" + stunTcpShuntIp + ", " +
           "StunTCPIP1=" + stunTcpIp1 + ", " + "StunTCPIP2=" + stunTcpIp2 + ", " +
           "ShuntIP=" + shuntIp + ", " + "StunIP1=" + stunIp1 + ", " + "StunIP2=" + stunIp2 + ", ";
}
