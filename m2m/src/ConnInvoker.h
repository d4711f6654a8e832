#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "P2PResultValue.h"
#include "TunnelInfo.h"

class CP2PInstanceUtil;

// The single entry into the kit's core (static operations only). It asks the rendezvous server
// where a session's TaT control and relay servers are, reads and repairs the role's
// configuration file, creates client and host sessions, keeps them in the process-wide registry
// and forwards stop, port-mapping and information requests to them.
//
// Thread-safe: called from any thread. The start operations block their caller until the new
// session reports its first result; every other operation answers without waiting for the
// network. Callbacks run on the session's own thread.
class ConnInvoker {
  public:
    using TunnelInfoCallback = std::function<void(const TunnelInfo&)>;
    using MessageCallback = std::function<void(const std::string&)>;

    static constexpr const char* kVersion = "3.7.12";

    static P2PResultValue setConfigPath(const std::string& path);
    static std::string getConfigPath();
    // Config::SetP2PConnectionTypeConfig (refused above 15); (0, "") whatever the outcome.
    static P2PResultValue setConfigType(int mask);
    // Reads, repairs and applies the role's file (configuration path + "client.json" /
    // "host.json", joined with nothing in between). True.
    static bool parseConfigureFile(bool client);
    // Stores the pieces of text between separators into out[0..count-1]; pieces beyond count
    // are not stored.
    static void splitString2Array(std::string* out, size_t count, const std::string& text,
                                  char separator);

    // The ports of the TaT control and relay servers the rendezvous reply names (443 unless
    // set). Process-wide.
    static void setServerPorts(uint16_t tatPort, uint16_t relayPort);

    // Text of a successful start: the new session's server ID.
    static P2PResultValue StartConnClient(const std::string& sessionId,
                                          const std::string& rendezvousHost, int timeoutMs,
                                          TunnelInfoCallback onTunnelInfo,
                                          MessageCallback onMessage);
    static P2PResultValue StopConnClient(const std::string& serverId);
    static TunnelInfo GetClientTunnelInfomation(const std::string& serverId);
    static P2PResultValue AddClientPortMapping(const std::string& serverId, uint16_t localPort,
                                               uint16_t remotePort);
    static P2PResultValue DeleteClientPortMapping(const std::string& serverId, uint16_t localPort);

    static P2PResultValue StartConnHost(const std::string& sessionId,
                                        const std::string& rendezvousHost, int timeoutMs,
                                        TunnelInfoCallback onTunnelInfo, MessageCallback onMessage);
    static P2PResultValue StopConnHost(const std::string& sessionId);
    static void StopClinetConnection(const std::string& sessionId, const std::string& clientId);
    static P2PResultValue AddHostPortMapping(const std::string& sessionId,
                                             const std::string& clientId, uint16_t localPort,
                                             uint16_t remotePort);
    static P2PResultValue DeleteHostPortMapping(const std::string& sessionId,
                                                const std::string& clientId, uint16_t localPort);
    static int HostConnectionNum(const std::string& sessionId);

    // LAN discovery. StartHostLAN: (4002, "") while a LAN host exists, otherwise the new
    // host's start result (the host is kept only when it started). StartClientLAN: one
    // discovery of 2000 ms on the caller's thread, SID -> IP text (empty on failure). StopLan:
    // stops and destroys the LAN host, if any; returns at once.
    static P2PResultValue StartHostLAN(const std::string& sessionId);
    static std::map<std::string, std::string> StartClientLAN(const std::vector<std::string>& sids);
    static void StopLan();

    static std::string PrintErrorCode(const P2PResultValue& result);
    static std::string updateDeviceInfo(const std::string& sessionId,
                                        const std::string& rendezvousHost,
                                        const std::string& deviceType,
                                        const std::string& deviceName,
                                        const std::string& serialNumber,
                                        const std::string& hardwareVersion,
                                        const std::string& softwareVersion);
    static std::string getVersion() { return kVersion; }
    static std::string getHostVersion(const std::string& sessionId,
                                      const std::string& rendezvousHost);

    // The process-wide registry (made on first use).
    static CP2PInstanceUtil& registry();

    // The code a rendezvous error-number text gives: 0 only for the text "0"; a positive
    // decimal number in int32's range is passed on; anything else (a number that reads as 0
    // like "00", a negative or out-of-range one, not a number) is the rendezvous error
    // (failureCode: 3000 or 2000).
    static int RendezvousErrorCode(const std::string& errnoText, int failureCode);
};
