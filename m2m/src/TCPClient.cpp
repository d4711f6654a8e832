/*
 * Wraps a libuv TCP handle as a reliable client: creating the socket, binding, connecting,
 * reading, writing and flow control. The handle carries a pointer back to its client, and the
 * static callbacks find the client through it, because a callback can arrive after the client is
 * gone. Requests and write buffers are heap objects that belong to libuv while an operation is
 * pending; the completion callback frees them, or the starting method does if the start fails.
 * Received bytes go to BaseReliableClient::UVReadCB, while finished writes come back here to
 * update the water marks.
 */
#include "TCPClient.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "NetworkUtil.h"
#include "UVUtils.h"
#include "WriteLog.h"

namespace {

CTCPClient* ownerOf(uv_handle_t* handle) {
    // The pointer was stored as a BaseReliableClient*, so it must be read back from void* as that
    // type before the downcast. The result is null once the client has been destroyed.
    auto* base = static_cast<BaseReliableClient*>(getCustomData(handle));
    return static_cast<CTCPClient*>(base);  // only CTCPClient binds TCP handles
}

}  // namespace

// Takes over the handle, which must already be initialized on the loop. The cast to the base class
// matches the type ownerOf reads back.
CTCPClient::CTCPClient(uv_loop_t* loop, uv_tcp_t* handle) : uvLoop(loop), uvHandle(handle) {
    uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(uvHandle),
                         static_cast<BaseReliableClient*>(this));
    readingEnabled = true;
}

CTCPClient::~CTCPClient() {
    // The handle is closed and not simply deleted, because libuv still delivers the callbacks of
    // pending connects and writes through it after this object is gone.
    uv_close_handle(reinterpret_cast<uv_handle_t*>(uvHandle));
}

int CTCPClient::BindUV(InetAddress const& local) {
    return uv_tcp_bind(uvHandle, local.getSockAddr(), 0);
}

int CTCPClient::ConnectUV(InetAddress const& remote) {
    auto* req = new uv_connect_t;
    const int rc = uv_tcp_connect(req, uvHandle, remote.getSockAddr(), &CTCPClient::ConnectCB);
    if (rc != 0) {
        WriteLog(2, "Cannot connect to %s, error = %d", remote.printIPAddress(), rc);
        // A failed start brings no ConnectCB, so the request is freed here. After a successful
        // start, ConnectCB frees it.
        delete req;
        return rc;
    }
    int fd = -1;
    // Done after uv_tcp_connect because a handle from createNewTCPClientRaw may have no socket
    // descriptor before then.
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(uvHandle), &fd) == 0) {
        NetworkUtil::PreferBbr(fd);
    }
    return rc;
}

void CTCPClient::ConnectCB(uv_connect_t* req, int status) {
    // The owner is looked up through the handle, never kept in the request: a client destroyed
    // while connecting gets status UV_ECANCELED here and no owner.
    CTCPClient* self = ownerOf(reinterpret_cast<uv_handle_t*>(req->handle));
    delete req;
    if (status < 0) {
        WriteLog(2, "Connect  error = %d", status);
        return;
    }
    if (self == nullptr) {
        return;
    }
    self->connectionEstablished = true;
    // A copy of the token outlives the client, so *token can be tested even if EnableReading led
    // to the client's destruction.
    auto token = self->alive;
    self->EnableReading();
    if (*token && self->connectedCallback) {
        // The callback may destroy the client and with it the stored function, so a local copy is
        // run. Nothing touches self after the call.
        auto callback = self->connectedCallback;
        callback(self);
    }
}

void CTCPClient::AllocCB(uv_handle_t*, size_t, uv_buf_t* buf) {
    // libuv reads one stream at a time on a loop thread and the read callback is done with the
    // bytes when it returns (BaseReliableClient::UVReadCB copies what it keeps), so every stream
    // of the thread shares one read buffer instead of allocating one per read. It is large, so
    // that a fast local service's bytes cross the tunnel in few writes: one read of 512 KiB
    // leaves as eight packets of 64 KiB, encrypted side by side, in one write.
    constexpr unsigned int kReadBufferSize = 512 * 1024;
    // If the allocation fails, the buffer handed to libuv has length 0, and libuv reports that to
    // the read callback as UV_ENOBUFS instead of reading.
    thread_local std::unique_ptr<char[]> memory(new (std::nothrow) char[kReadBufferSize]);
    *buf = uv_buf_init(memory.get(), memory ? kReadBufferSize : 0);
}

int CTCPClient::EnableReadingImpl() {
    return uv_read_start(reinterpret_cast<uv_stream_t*>(uvHandle), &CTCPClient::AllocCB,
                         &BaseReliableClient::UVReadCB);
}

int CTCPClient::DisableReadingImpl() {
    return uv_read_stop(reinterpret_cast<uv_stream_t*>(uvHandle));
}

void CTCPClient::SendUVImpl(char* data, int length) {
    if (data == nullptr || length <= 0) {
        return;
    }
    // The bytes are copied, so the caller may reuse data as soon as this returns. libuv needs the
    // copy until WriteCB.
    WriteBuffer* buffer = uv_alloc_write_buf(data, static_cast<size_t>(length));
    sentBytes += static_cast<uint64_t>(length);
    auto* req = new uv_write_t;
    req->data = buffer;
    const uv_buf_t buf = uv_buf_init(buffer->payloadCopy, static_cast<unsigned int>(length));
    const int rc =
        marks.write(reinterpret_cast<uv_stream_t*>(uvHandle), req, &buf, 1, &CTCPClient::WriteCB);
    // When the write cannot be started WriteCB does not run, so the buffer and the request are
    // released here.
    if (rc != 0) {
        uv_free_write_buf(buffer);
        delete req;
    }
}

void CTCPClient::WriteCB(uv_write_t* req, int) {
    // Taken out before the request is deleted, as the stream is still needed to find the client.
    uv_stream_t* stream = req->handle;
    uv_free_write_buf(static_cast<WriteBuffer*>(req->data));
    delete req;
    CTCPClient* self = ownerOf(reinterpret_cast<uv_handle_t*>(stream));
    // A write cancelled by the client's destruction still gets here to free its memory, but then
    // there are no marks left to update.
    if (self != nullptr) {
        self->marks.afterWrite(stream);
    }
}

int CTCPClient::getSendBufferSize() {
    // Zero asks uv_send_buffer_size to report the current size; any other value would set it.
    int value = 0;
    if (uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(uvHandle), &value) != 0) {
        return 0;
    }
    return value;
}

void CTCPClient::EnableFlowControl(int size) {
    // Widened to 64 bits so that n * 3 cannot overflow an int. A size of 65536 puts the high mark
    // at 49152 and the low mark at 16384; the gap keeps the two callbacks from alternating on
    // small changes. Zero or negative sizes give 0 for both.
    const int64_t n = size > 0 ? size : 0;
    marks.set(static_cast<uint64_t>(n * 3 / 4), &BaseReliableClient::dealWithHighWaterMark,
              static_cast<uint64_t>(n / 4), &BaseReliableClient::dealWitLowWaterMark);
}

InetAddress CTCPClient::getPeerAddress() const {
    sockaddr_storage addr{};
    int length = sizeof addr;
    const int rc = uv_tcp_getpeername(uvHandle, reinterpret_cast<sockaddr*>(&addr), &length);
    return InetAddress::fromQuery(rc, addr);
}

InetAddress CTCPClient::getLocalAddress() const {
    // sockaddr_storage has room for an IPv4 or an IPv6 address, whichever the socket uses.
    sockaddr_storage addr{};
    int length = sizeof addr;
    const int rc = uv_tcp_getsockname(uvHandle, reinterpret_cast<sockaddr*>(&addr), &length);
    return InetAddress::fromQuery(rc, addr);
}

size_t CTCPClient::getWriteQueueSize() const {
    return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(uvHandle));
}

bool CTCPClient::atHighWaterMark() const {
    return marks.atHighMark(reinterpret_cast<const uv_stream_t*>(uvHandle));
}

CTCPClient* createNewTCPClientRaw(uv_loop_t* loop) {
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE, which ends the
    // process by default.
    NetworkUtil::IgnoreSigPipe();
    auto* handle = uv_alloc_handle<uv_tcp_t>();
    if (handle == nullptr) {
        return nullptr;
    }
    if (uv_tcp_init(loop, handle) != 0) {
        // A handle whose init failed was never registered with the loop, so it is freed directly
        // and not through a close.
        uv_free_unused_handle(handle);
        return nullptr;
    }
    return new CTCPClient(loop, handle);
}

// Makes the socket itself instead of leaving that to libuv, so options can be set before any bind.
// The socket is IPv4 only. The caller owns the returned client; null means that nothing was left
// open.
CTCPClient* createNewTCPClient(uv_loop_t* loop, bool reuseAddress) {
    NetworkUtil::IgnoreSigPipe();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    // Until uv_tcp_open succeeds the descriptor belongs to this function, so each failure path has
    // to close it.
    auto fail = [fd]() -> CTCPClient* {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return nullptr;
    };
    if (reuseAddress) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            return fail();
        }
    }
    int nonBlocking = 1;
    int rc = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        rc = ::ioctl(fd, FIONBIO, &nonBlocking);
        // Only an interrupted call is repeated, up to 16 times; any other error ends the loop at
        // once and is handled below.
        if (rc == 0 || errno != EINTR) {
            break;
        }
    }
    if (rc != 0) {
        return fail();
    }
    CTCPClient* client = createNewTCPClientRaw(loop);
    if (client == nullptr) {
        return fail();
    }
    if (uv_tcp_open(client->handle(), fd) != 0) {
        // The handle did not take over the descriptor, so client and descriptor are released
        // separately. After success the descriptor is closed along with the handle.
        delete client;
        return fail();
    }
    return client;
}
