/*
 * Passes the M2M route's kit calls on to the connection manager and turns its connection objects
 * into plain VBM2MConnection values. The adapter has no state and looks the manager up on each
 * call. Connect results take an extra hop through the main queue, while the other calls return
 * straight to the caller.
 */
#include "connect/VBM2MKitAdapter.h"

#include "m2m/NXM2MConnectionManager.h"
#include "platform/foundation/DispatchQueue.h"

namespace {

// The result is a snapshot: ports mapped afterwards show up only in a newly fetched view.
VBM2MConnection viewOf(const NXM2MConnection& c) {
    VBM2MConnection v;
    v.serverId = c.serverId();
    v.mappedPortDict = c.mappedPortDict();
    v.m2mConnectionType = c.m2mConnectionType();
    return v;
}

}  // namespace

void VBM2MKitAdapter::asyncConnectWithSID(const std::string& sid, const std::vector<int64_t>& ports,
                                          ConnectCallback callback) {
    NXM2MConnectionManager::PortList list(ports.begin(), ports.end());
    // The kit answers bad input at once on the caller's thread and an unmappable port on its
    // own queue; the route always hears on the main queue, after this call has returned.
    NXM2MConnectionManager::defaultManager().asyncConnectWithSID(
        sid, list,
        [callback](NXM2MConnectionManager::ConnectionPtr conn, std::optional<plat::Error> error) {
            if (!callback)
                return;
            std::optional<VBM2MConnection> view;
            if (conn) {
                // The view is built before the hop, so the queued block carries values and does
                // not depend on the kit's object staying unchanged. Dropping the error here means
                // a connection and an error are not reported together.
                view = viewOf(*conn);
                error.reset();
            }
            plat::mainQueue().async([callback, view = std::move(view), error = std::move(error)] {
                callback(view, error);
            });
        });
}

std::optional<VBM2MConnection> VBM2MKitAdapter::getConnectionWithSID(const std::string& sid) {
    auto conn = NXM2MConnectionManager::defaultManager().getConnectionWithSID(sid);
    // An unknown session has no object to read, so the null pointer becomes an empty optional.
    if (!conn)
        return std::nullopt;
    return viewOf(*conn);
}

bool VBM2MKitAdapter::isAlreadyConnectedWithSID(const std::string& sid) {
    return NXM2MConnectionManager::defaultManager().isAlreadyConnectedWithSID(sid);
}

void VBM2MKitAdapter::endConnectionWithConnectionKey(const std::string& sid) {
    NXM2MConnectionManager::defaultManager().endConnectionWithConnectionKey(sid);
}

void VBM2MKitAdapter::cleanUpTerminatedConnectionWithSID(const std::string& sid) {
    NXM2MConnectionManager::defaultManager().cleanUpTerminatedConnectionWithSID(sid);
}
