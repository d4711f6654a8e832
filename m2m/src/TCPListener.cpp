/*
 * Sets up one listening TCP socket on a libuv loop and turns each incoming connection into a
 * client object. InitListenerUV ties the handle to its listener and records the real port; from
 * then on libuv calls ConnectionCB, which finds the listener through the handle, accepts into a
 * fresh client and moves that client to acceptCallback.
 */
#include "TCPListener.h"

#include "NetworkUtil.h"
#include "UVUtils.h"
#include "WriteLog.h"

CTCPListener::~CTCPListener() {
    uv_close_handle(reinterpret_cast<uv_handle_t*>(uvHandle));
}

bool CTCPListener::InitListenerUV(uv_loop_t* loop, InetAddress const& local) {
    NetworkUtil::IgnoreSigPipe();
    if (uvHandle != nullptr) {
        return false;  // one listening socket per listener
    }
    listenIp = local.ipString;
    listenPort = local.hostPort;
    uvLoop = loop;
    uvHandle = uv_alloc_handle<uv_tcp_t>();
    if (uvHandle == nullptr) {
        return false;
    }
    // A handle that failed to initialise never joined the loop, so it is freed directly rather
    // than closed.
    if (uv_tcp_init(loop, uvHandle) != 0) {
        uv_free_unused_handle(uvHandle);
        uvHandle = nullptr;
        return false;
    }
    // A failed bind shows up as a failed listen.
    uv_tcp_bind(uvHandle, local.getSockAddr(), 0);
    // Must come before uv_listen, since ConnectionCB finds its listener only through this data.
    uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(uvHandle), this);
    if (uv_listen(reinterpret_cast<uv_stream_t*>(uvHandle), 128, &CTCPListener::ConnectionCB) !=
        0) {
        // The handle stays in uvHandle, so the destructor closes it.
        return false;
    }
    // Asked for port 0, listenPort changes here to the port the system chose; if the query fails
    // it keeps the requested number.
    sockaddr_storage bound{};
    int length = sizeof bound;
    const int rc = uv_tcp_getsockname(uvHandle, reinterpret_cast<sockaddr*>(&bound), &length);
    if (rc == 0) {
        listenPort = InetAddress::fromQuery(rc, bound).hostPort;
    }
    return true;
}

std::string CTCPListener::GetIPPortString() const {
    return listenIp + ":" + std::to_string(listenPort);
}

void CTCPListener::ConnectionCB(uv_stream_t* server, int status) {
    auto* self = static_cast<CTCPListener*>(getCustomData(reinterpret_cast<uv_handle_t*>(server)));
    if (self == nullptr) {
        return;
    }
    if (status < 0) {
        WriteLog(2, "[CTCPListener][ConnectionCB] %s accept error = %d",
                 self->GetIPPortString().c_str(), status);
        return;
    }
    std::unique_ptr<CTCPClient> client(createNewTCPClientRaw(self->uvLoop));
    if (!client) {
        return;
    }
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client->handle())) != 0) {
        WriteLog(2, "[CTCPListener][ConnectionCB] %s uv_accept failed",
                 self->GetIPPortString().c_str());
        return;  // the half-made client is closed here, never handed over
    }
    int fd = -1;
    // Without a descriptor only this tuning is skipped; the connection is still handed over.
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(client->handle()), &fd) == 0) {
        NetworkUtil::PreferBbr(fd);
    }
    if (!self->acceptCallback) {
        return;  // nobody takes it: closed at once
    }
    auto callback = self->acceptCallback;  // the callback may destroy the listener
    callback(std::move(client), self->listenPort);
}
