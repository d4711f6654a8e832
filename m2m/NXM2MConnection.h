#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "P2PResultValue.h"
#include "platform/foundation/Error.h"

// The application's view of one running core client: its SID and server ID, the path its
// tunnel took, and the local ports on 127.0.0.1 it mapped to the device's ports through the
// core. Made only by the connection manager.
//
// `_portMappings` is what this object asked the core for; mappedPortDict() is what the manager
// publishes; unmapping changes only the first. Thread-safe: fields are read and written under a
// small lock; mapping calls into the core are serialised per connection.
class NXM2MConnection {
  public:
    using PortMap = std::map<int64_t, int64_t>;  // remote port -> local port

    NXM2MConnection(std::string connectionKey, std::string identifier);

    const std::string& identifier() const { return identifier_; }
    const std::string& connectionSID() const { return connectionSID_; }
    const std::string& serverId() const { return identifier_; }

    std::string peerAddress() const;
    void setPeerAddress(const std::string& address);
    int32_t m2mConnectionType() const;
    void setM2mConnectionType(int32_t type);
    int64_t httpMappedPort() const;
    void setHttpMappedPort(int64_t port);
    int64_t socketMappedPort() const;
    void setSocketMappedPort(int64_t port);
    int64_t rtspMappedPort() const;
    void setRtspMappedPort(int64_t port);
    PortMap mappedPortDict() const;
    void setMappedPortDict(PortMap dict);
    uint64_t authorized() const;
    void setAuthorized(uint64_t value);

    // The local port of `remotePort`: the one mapped already (nothing asked of the core), else
    // the first port from `startingLocalPort` on (50 tries, never above 65535) that the core
    // could listen on. None with *error set (NXM2MErrorFromResultValue of the core's last code)
    // when none could be mapped; a start outside 1-65535 fails with 2006 at once.
    std::optional<int64_t> localMappedPortWithRemotePort(int64_t remotePort,
                                                         int64_t startingLocalPort,
                                                         plat::Error* error);
    // The search itself: *localPort becomes the port found or -1; the result of the last call.
    P2PResultValue mappingRemotePort(uint16_t remotePort, int64_t* localPort);
    void unmapPortMappingWithRemotePort(int64_t remotePort);
    void unmapAllPortMappings();
    // What this object has mapped through the core.
    PortMap portMappings() const;

  private:
    const std::string identifier_;
    const std::string connectionSID_;
    mutable std::mutex mu_;  // guards the fields below
    std::string peerAddress_;
    int32_t type_ = 0;
    int64_t httpPort_ = 0, socketPort_ = 0, rtspPort_ = 0;
    PortMap mappedPortDict_;
    uint64_t authorized_ = 0;
    PortMap portMappings_;
    std::mutex mappingMu_;  // one mapping call into the core at a time
};
