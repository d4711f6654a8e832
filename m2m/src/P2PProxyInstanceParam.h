#pragma once

#include <cstdint>
#include <string>

// The parameters of one tunnel establishment (a plain value; copies copy every member). The
// client role fills it with SetP2PServerParam (own ID empty), the host role with
// SetP2PClientParam; the session then sets the peer's NIC count and type mask.
class CP2PProxyInstanceParam {
  public:
    std::string ownId;           // host role: server ID + "_p2pclient"; client role: empty
    std::string serverId;        // the client session's server ID
    std::string stunTcpShuntIp;  // STUN-over-TCP shunt server
    std::string stunTcpIp1;      // STUN-over-TCP probe servers
    std::string stunTcpIp2;
    std::string shuntIp;  // UDP shunt server
    std::string stunIp1;  // STUN-over-UDP probe servers
    std::string stunIp2;
    std::string tatAddress;  // TaT control server
    uint16_t tatPort = 0;
    std::string relayAddress;  // relay server
    uint16_t relayPort = 0;
    uint16_t peerNicCount = 0;
    int32_t peerTypeMask =
        0;  // path bits the peer enables (1 direct, 2 STUN-TCP, 4 STUN-UDP, 8 relay)

    // Client role: the own ID becomes empty, the other members take the arguments in order.
    void SetP2PServerParam(std::string const& serverId, std::string const& stunTcpShuntIp,
                           std::string const& stunTcpIp1, std::string const& stunTcpIp2,
                           std::string const& shuntIp, std::string const& stunIp1,
                           std::string const& stunIp2, std::string const& tatAddress,
                           uint16_t tatPort, std::string const& relayAddress, uint16_t relayPort);

    // Host role: the same with the own ID.
    void SetP2PClientParam(std::string const& ownId, std::string const& serverId,
                           std::string const& stunTcpShuntIp, std::string const& stunTcpIp1,
                           std::string const& stunTcpIp2, std::string const& shuntIp,
                           std::string const& stunIp1, std::string const& stunIp2,
                           std::string const& tatAddress, uint16_t tatPort,
                           std::string const& relayAddress, uint16_t relayPort);

    // "p2pserverid=<server ID>, StunTCPShuntIP=..., StunTCPIP1=..., StunTCPIP2=...,
    // ShuntIP=..., StunIP1=..., StunIP2=..., " (trailing ", " included).
    std::string DumpParam() const;
};
