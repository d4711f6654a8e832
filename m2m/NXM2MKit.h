#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

struct TunnelInfo;

// Names, keys, settings and small helpers shared by the M2M kit's wrapper classes (the
// connection manager, its connections and the host manager). Only these classes sit between
// the application and the kit's core (ConnInvoker).

// Notifications (process-wide notification center). "Connnection" with three n in the connect
// notification is the kit's spelling.
inline constexpr const char* NXM2MConnectionWillStartConnectNotification =
    "NXM2MConnectionWillStartConnectNotification";
inline constexpr const char* NXM2MConnnectionDidConnectNotification =
    "NXM2MConnnectionDidConnectNotification";
inline constexpr const char* NXM2MConnectionDidRefreshNotification =
    "NXM2MConnectionDidRefreshNotification";
inline constexpr const char* NXM2MConnectionDidEndNotification =
    "NXM2MConnectionDidEndNotification";
inline constexpr const char* NXM2MConnectionDidEndTCPRelayNotification =
    "NXM2MConnectionDidEndTCPRelayNotification";
inline constexpr const char* NXM2MNotifyMessageNotification = "NXM2MNotifyMessageNotification";
inline constexpr const char* NXM2MHostWillStartNotification = "NXM2MHostWillStartNotification";
inline constexpr const char* NXM2MHostDidSuccessNotification = "NXM2MHostDidSuccessNotification";
inline constexpr const char* NXM2MHostDidConnectedNotification =
    "NXM2MHostDidConnectedNotification";
inline constexpr const char* NX_CONNECTION_NOTIFICATION_NAME = "NX_CONNECTION_NOTIFICATION_NAME";

// userInfo keys.
inline constexpr const char* NXM2MConnectionServerID = "NXM2MConnectionServerID";
inline constexpr const char* NXM2MConnectionClientID = "NXM2MConnectionClientID";
inline constexpr const char* NXM2MConnectionPeerAddress = "NXM2MConnectionPeerAddress";

// Path bits of the kit (connection types and masks).
inline constexpr int NXM2MTypeDirectTCP = 1;
inline constexpr int NXM2MTypeStunTCP = 2;
inline constexpr int NXM2MTypeStunUDP = 4;
inline constexpr int NXM2MTypeRelay = 8;

// The built-in rendezvous server's host name. A setting: VB_M2M_RENDEZVOUS ("host" or
// "host:port") when set in the environment, else a name that resolves nowhere; tests and the
// launcher point it at the simulated cloud. NXM2MApplyEnvironment() also applies
// VB_M2M_TAT_PORT and VB_M2M_RELAY_PORT (the ports of the servers the rendezvous names) and
// VB_M2M_STUN_PORT_BASE (the first of the four NAT-probe and shunt ports) to the core; the
// managers call it once when they are made.
std::string NXM2MBuiltInRendezvousHost();
void NXM2MSetBuiltInRendezvousHost(const std::string& host);
void NXM2MApplyEnvironment();

// The SID part of a server ID (SID "_ctok_" token "#" nnn): the text before its last "_ctok_";
// a text without "_ctok_" is taken up to its first "_". Empty for an empty ID.
std::string NXM2MSessionIdOfServerId(const std::string& serverId);

// True when every character is 7-bit ASCII.
bool NXM2MIsASCII(const std::string& text);

// Conversions between the application's strings and the core's 8-bit ASCII strings.
class NXM2MStringConverter {
  public:
    // The string as the core takes it; none when it holds characters outside ASCII.
    static std::optional<std::string> M2MCompatibleCStringWithString(const std::string& s);
    static std::optional<std::string> M2MCompatibleStringWithString(const std::string& s);
    static std::string stringWithM2MCompatibleCString(const char* bytes);
    // None for an empty core string.
    static std::optional<std::string> stringWithM2MCompatibleString(const std::string& s);
};

// The error of a core result code: domain the built-in rendezvous host, the code, the core's
// text as message.
plat::Error NXM2MErrorFromResultValue(int32_t code);

// Callbacks handed to ConnInvoker::StartConnClient. The tunnel-info callback runs on the
// client's loop thread when its tunnel is lost and posts NXM2MConnectionDidEndTCPRelayNotification
// (relay tunnels) or NXM2MConnectionDidEndNotification there, object the SID, userInfo the
// server and client IDs that are not empty. The message callback posts
// NXM2MNotifyMessageNotification with the text (none when empty).
void NXM2MClientTunnelInfoCallback(const TunnelInfo& info);
void NXM2MClientMessageCallback(const std::string& message);
// Posts NXM2MConnnectionDidConnectNotification without object; never handed to the core.
void NXM2MClientDidConnectCallback(const TunnelInfo& info);
