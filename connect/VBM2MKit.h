#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

// Notification names of the M2M kit (posted on the process's notification center; "Connnection"
// with three n in the first is the kit's spelling).
inline constexpr const char* kNXM2MConnnectionDidConnectNotification =
    "NXM2MConnnectionDidConnectNotification";
inline constexpr const char* kNXM2MConnectionDidRefreshNotification =
    "NXM2MConnectionDidRefreshNotification";
inline constexpr const char* kNXM2MConnectionDidEndNotification =
    "NXM2MConnectionDidEndNotification";
inline constexpr const char* kNXM2MConnectionDidEndTCPRelayNotification =
    "NXM2MConnectionDidEndTCPRelayNotification";

// What the M2M route reads of a kit connection.
struct VBM2MConnection {
    std::string serverId;
    std::map<int64_t, int64_t> mappedPortDict;  // remote port -> local port on 127.0.0.1
    int64_t m2mConnectionType = 0;              // 1 direct TCP, 2 STUN/TCP, 4 STUN/UDP, 8 TCP relay
};

// The M2M kit's connection manager (client role) as the M2M route uses it. Implemented by the
// kit's wrapper (VBM2MKitAdapter) and, in tests, by a scripted fake.
class VBM2MKit {
  public:
    virtual ~VBM2MKit() = default;
    using ConnectCallback =
        std::function<void(std::optional<VBM2MConnection>, std::optional<plat::Error>)>;
    // Connects (or reuses the connection of) a session ID and maps the remote ports. The
    // callback runs once, on the main queue and never inside this call: with a connection, or
    // with an error (3003 an empty ID, 3007 a bad port list, the kit's code of a failed connect
    // or of a port that cannot be mapped).
    virtual void asyncConnectWithSID(const std::string& sid, const std::vector<int64_t>& ports,
                                     ConnectCallback callback) = 0;
    virtual std::optional<VBM2MConnection> getConnectionWithSID(const std::string& sid) = 0;
    virtual bool isAlreadyConnectedWithSID(const std::string& sid) = 0;
    virtual void endConnectionWithConnectionKey(const std::string& sid) = 0;
    virtual void cleanUpTerminatedConnectionWithSID(const std::string& sid) = 0;

    // The kit of the current application context: the one installed last (the composition
    // root installs VBM2MKitAdapter). In a context where none was installed, a kit that logs and
    // fails every connect (the program refuses to start that way; a test installs its own).
    static std::shared_ptr<VBM2MKit> current();
    // The kit installed in the current context; null when none is.
    static std::shared_ptr<VBM2MKit> installed();
    // Installs a kit into the current context (null empties the seam). Route managers take
    // the kit when they are made, so install before the first VBNxManager::defaultManager().
    static void install(std::shared_ptr<VBM2MKit> kit);
};
