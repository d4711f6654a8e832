/*
 * Keeps the state of one connection and maps device ports to local ports through ConnInvoker.
 * localMappedPortWithRemotePort returns a recorded mapping or runs the search in mappingRemotePort
 * and records its result; the unmap methods remove the record and then the mapping in the core.
 * mappingMu_ is taken before mu_ and held across core calls, while mu_ covers field access alone,
 * so the getters do not wait for the core.
 */
#include "m2m/NXM2MConnection.h"

#include "ConnInvoker.h"
#include "m2m/NXM2MKit.h"

// The key is stored as the SID; the identifier is the name passed to the core in each mapping
// call.
NXM2MConnection::NXM2MConnection(std::string connectionKey, std::string identifier)
    : identifier_(std::move(identifier)), connectionSID_(std::move(connectionKey)) {}

std::string NXM2MConnection::peerAddress() const {
    std::lock_guard lock(mu_);
    return peerAddress_;
}
void NXM2MConnection::setPeerAddress(const std::string& address) {
    std::lock_guard lock(mu_);
    peerAddress_ = address;
}
int32_t NXM2MConnection::m2mConnectionType() const {
    std::lock_guard lock(mu_);
    return type_;
}
void NXM2MConnection::setM2mConnectionType(int32_t type) {
    std::lock_guard lock(mu_);
    type_ = type;
}
int64_t NXM2MConnection::httpMappedPort() const {
    std::lock_guard lock(mu_);
    return httpPort_;
}
void NXM2MConnection::setHttpMappedPort(int64_t port) {
    std::lock_guard lock(mu_);
    httpPort_ = port;
}
int64_t NXM2MConnection::socketMappedPort() const {
    std::lock_guard lock(mu_);
    return socketPort_;
}
void NXM2MConnection::setSocketMappedPort(int64_t port) {
    std::lock_guard lock(mu_);
    socketPort_ = port;
}
int64_t NXM2MConnection::rtspMappedPort() const {
    std::lock_guard lock(mu_);
    return rtspPort_;
}
void NXM2MConnection::setRtspMappedPort(int64_t port) {
    std::lock_guard lock(mu_);
    rtspPort_ = port;
}
NXM2MConnection::PortMap NXM2MConnection::mappedPortDict() const {
    std::lock_guard lock(mu_);
    return mappedPortDict_;
}
void NXM2MConnection::setMappedPortDict(PortMap dict) {
    std::lock_guard lock(mu_);
    mappedPortDict_ = std::move(dict);
}
uint64_t NXM2MConnection::authorized() const {
    std::lock_guard lock(mu_);
    return authorized_;
}
void NXM2MConnection::setAuthorized(uint64_t value) {
    std::lock_guard lock(mu_);
    authorized_ = value;
}
NXM2MConnection::PortMap NXM2MConnection::portMappings() const {
    std::lock_guard lock(mu_);
    return portMappings_;
}

P2PResultValue NXM2MConnection::mappingRemotePort(uint16_t remotePort, int64_t* localPort) {
    // The start is read out before the result is preset to -1, so each failing path leaves -1
    // behind.
    const int64_t start = *localPort;
    *localPort = -1;
    if (start < 1 || start > 65535) {
        return P2PResultValue{P2P_HOST_PORT_USED, ""};
    }
    P2PResultValue last{P2P_HOST_PORT_USED, ""};
    // A start of 10001 tries up to 10050; a start of 65530 stops after the six numbers up to
    // 65535.
    for (int64_t i = 0; i < 50 && start + i <= 65535; ++i) {
        last = ConnInvoker::AddClientPortMapping(identifier_, static_cast<uint16_t>(start + i),
                                                 remotePort);
        if (last.code == P2P_SUCCESS) {
            *localPort = start + i;
            break;
        }
        // Only a port in use is worth the next number; no client or no tunnel ends the search.
        if (last.code != P2P_HOST_PORT_USED && last.code != P2P_CLIENT_PORT_USED) {
            break;
        }
    }
    return last;
}

std::optional<int64_t> NXM2MConnection::localMappedPortWithRemotePort(int64_t remotePort,
                                                                      int64_t startingLocalPort,
                                                                      plat::Error* error) {
    // Held from the lookup to the record, so two callers asking for the same remote port cannot
    // both map it: the second finds the first one's entry.
    std::lock_guard mapping(mappingMu_);
    {
        std::lock_guard lock(mu_);
        auto it = portMappings_.find(remotePort);
        if (it != portMappings_.end()) {
            return it->second;
        }
    }
    int64_t local = startingLocalPort;
    // The range test comes before the cast to 16 bits, which would turn 65617 into port 81. A
    // refused port leaves local at the start value, so it is the code that marks the failure.
    const P2PResultValue r = (remotePort >= 1 && remotePort <= 65535)
                                 ? mappingRemotePort(static_cast<uint16_t>(remotePort), &local)
                                 : P2PResultValue{P2P_CLIENT_PORT_NOT_MAPPED, ""};
    if (r.code != P2P_SUCCESS || local < 0) {
        if (error) {
            *error = NXM2MErrorFromResultValue(r.code == P2P_SUCCESS ? P2P_HOST_PORT_USED : r.code);
        }
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    portMappings_[remotePort] = local;
    return local;
}

void NXM2MConnection::unmapPortMappingWithRemotePort(int64_t remotePort) {
    std::lock_guard mapping(mappingMu_);
    int64_t local = 0;
    {
        std::lock_guard lock(mu_);
        auto it = portMappings_.find(remotePort);
        if (it == portMappings_.end()) {
            return;
        }
        local = it->second;
        // The record goes before the core deletes the mapping. A new request for the same remote
        // port waits on mappingMu_ until that is done, so it does not get the dying port.
        portMappings_.erase(it);
    }
    ConnInvoker::DeleteClientPortMapping(identifier_, static_cast<uint16_t>(local));
}

void NXM2MConnection::unmapAllPortMappings() {
    // portMappings() returns a copy, which the loop needs because each unmap erases from the real
    // map. Ports mapped after the copy was taken are not covered.
    for (const auto& [remote, local] : portMappings()) {
        unmapPortMappingWithRemotePort(remote);
    }
}
