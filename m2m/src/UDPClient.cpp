/*
 * Sends and receives IPv4 datagrams over one libuv UDP handle. Datagrams arrive by two routes,
 * RecvCB driven by the loop and ReadWaiting called by the owner, and both pass them to
 * preReceiveCallback, then receiveCallback, with batchEndCallback closing a batch. Both routes
 * share the thread's receive buffer, so the bytes are good only during the callback. Because a
 * callback may destroy the socket, each route holds a copy of the alive flag and tests it after a
 * callback before touching the object again.
 */
#include "UDPClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "UVUtils.h"

namespace {

// 65,536 bytes times 16 datagrams, 1,048,576 bytes in all.
constexpr size_t kReceiveBytes = CUDPClient::kReceiveBufferBytes * CUDPClient::kReceiveBatch;

// One receive buffer per loop thread, made on first use: a loop hands it to one read at a time
// (libuv gives each datagram of a read its own 64 KiB of it), and threads that never receive
// carry no buffer. It is not cleared: only the pages datagrams were written to are ever touched,
// so it costs little more memory than the datagrams themselves.
char* receiveBuffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) {
        buffer.reset(new char[kReceiveBytes]);
    }
    return buffer.get();
}

}  // namespace

// A failed bind does not stop construction; the owner has to look at bindResult().
CUDPClient::CUDPClient(uv_loop_t* loop, InetAddress const& local)
    : localAddress(local), alive(std::make_shared<bool>(true)) {
    uvHandle = uv_alloc_handle<uv_udp_t>();
    // Cannot fail for a valid loop and AF_UNSPEC; recvmmsg is used where the system has it.
    uv_udp_init_ex(loop, uvHandle, AF_UNSPEC | UV_UDP_RECVMMSG);
    uv_alloc_custom_data(reinterpret_cast<uv_handle_t*>(uvHandle), this);
    bindStatus = uv_udp_bind(uvHandle, localAddress.getSockAddr(), 0);
    // A non-zero value asks libuv to set the size, while 0 would only query it. The results are
    // ignored, so a refused size leaves the socket working with the system's own.
    int size = kSocketBufferBytes;
    uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(uvHandle), &size);
    size = kSocketBufferBytes;
    uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(uvHandle), &size);
    uv_udp_recv_start(uvHandle, &CUDPClient::AllocCB, &CUDPClient::RecvCB);
}

// Clearing the flag tells a receive loop further up the stack, whose callback is destroying this
// object, to return without using it.
CUDPClient::~CUDPClient() {
    *alive = false;
    uv_close_handle(reinterpret_cast<uv_handle_t*>(uvHandle));
}

int CUDPClient::SendUV(InetAddress const& to, char* data, unsigned long length) {
    // uv_udp_send may finish after this call returns, so both the bytes and the request live on
    // the heap until SendCB frees them.
    WriteBuffer* buffer = uv_alloc_write_buf(data, length);
    auto* req = new uv_udp_send_t;
    req->data = buffer;
    const uv_buf_t buf = uv_buf_init(buffer->payloadCopy, static_cast<unsigned int>(length));
    const int rc = uv_udp_send(req, uvHandle, &buf, 1, to.getSockAddr(), &CUDPClient::SendCB);
    // A refused send never reaches SendCB, so both are released here.
    if (rc != 0) {
        uv_free_write_buf(buffer);
        delete req;
    }
    return rc;
}

void CUDPClient::SendCB(uv_udp_send_t* req, int) {
    uv_free_write_buf(static_cast<WriteBuffer*>(req->data));
    delete req;
}

// Needed only after DisableReading, as the constructor already starts receiving.
int CUDPClient::EnableReading() {
    return uv_udp_recv_start(uvHandle, &CUDPClient::AllocCB, &CUDPClient::RecvCB);
}

int CUDPClient::DisableReading() {
    return uv_udp_recv_stop(uvHandle);
}

size_t CUDPClient::ReadWaiting(size_t most) {
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(uvHandle), &fd) != 0) {
        return 0;
    }
    char* buffer = receiveBuffer();
    // A shared copy of the flag stays readable after the object is gone; the member itself would
    // not.
    auto token = alive;
    size_t read = 0;
    bool any = false;
    while (read < most) {
        mmsghdr messages[kReceiveBatch];
        iovec pieces[kReceiveBatch];
        sockaddr_storage senders[kReceiveBatch];
        // With most = 20 and a full socket the first pass asks for 16 and the second for 4, so the
        // limit is never exceeded.
        const size_t want = std::min(kReceiveBatch, most - read);
        for (size_t i = 0; i < want; ++i) {
            // Each datagram gets its own slice of the buffer: number 3 starts at byte 196,608.
            pieces[i] = {buffer + i * kReceiveBufferBytes, kReceiveBufferBytes};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_DONTWAIT makes an empty socket return an error at once instead of blocking the loop
        // thread.
        const int n = ::recvmmsg(fd, messages, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Counts every datagram taken from the socket, including those skipped below, so the
        // result can be higher than the number of callbacks.
        read += static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            const msghdr& h = messages[i].msg_hdr;
            const auto* from = reinterpret_cast<const sockaddr*>(h.msg_name);
            // Empty datagrams, ones cut off at 65,536 bytes and senders that are not IPv4 are
            // dropped; the InetAddress built below reads the sender as a sockaddr_in.
            if (messages[i].msg_len == 0 || (h.msg_flags & MSG_TRUNC) != 0 ||
                from->sa_family != AF_INET) {
                continue;
            }
            any = true;
            inBatch_ = true;
            if (preReceiveCallback) {
                // Calling a copy keeps the function alive if the callback destroys this object or
                // replaces its own member.
                auto callback = preReceiveCallback;
                callback(this, InetAddress(localAddress.ipString, localAddress.hostPort),
                         InetAddress(*reinterpret_cast<const sockaddr_in*>(from)));
                if (!*token) {
                    return read;
                }
            }
            if (receiveCallback) {
                auto callback = receiveCallback;
                callback(static_cast<const char*>(pieces[i].iov_base), messages[i].msg_len, from);
                if (!*token) {
                    return read;
                }
            }
        }
        // Fewer than asked for means the socket was drained, which saves a further system call.
        if (static_cast<size_t>(n) < want) {
            break;
        }
    }
    inBatch_ = false;
    // If all datagrams were skipped there is no batch to close, so the callback does not run.
    if (any && batchEndCallback) {
        auto callback = batchEndCallback;
        callback();
    }
    return read;
}

InetAddress CUDPClient::getLocalAddress() const {
    sockaddr_storage addr{};
    int length = sizeof addr;
    const int rc = uv_udp_getsockname(uvHandle, reinterpret_cast<sockaddr*>(&addr), &length);
    return InetAddress::fromQuery(rc, addr);
}

// The suggested size is ignored: with recvmmsg libuv cuts the buffer into 64 KiB pieces, so the
// full size allows 16 datagrams per read.
void CUDPClient::AllocCB(uv_handle_t*, size_t, uv_buf_t* buf) {
    *buf = uv_buf_init(receiveBuffer(), static_cast<unsigned int>(kReceiveBytes));
}

void CUDPClient::RecvCB(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                        unsigned flags) {
    auto* self = static_cast<CUDPClient*>(getCustomData(reinterpret_cast<uv_handle_t*>(handle)));
    if (self == nullptr) {
        return;
    }
    // Has to be tested first: this closing call carries no data and no address, so the check below
    // would discard it and the batch would never end.
    if ((flags & UV_UDP_MMSG_FREE) != 0) {
        // The read's datagrams were all handed over (those of a destroyed socket went nowhere).
        self->inBatch_ = false;
        if (self->batchEndCallback) {
            auto callback = self->batchEndCallback;
            callback();
        }
        return;
    }
    // libuv also calls with 0 and no address when nothing is left to read, and with a negative
    // number on an error.
    if (nread <= 0 || addr == nullptr || addr->sa_family != AF_INET) {
        return;
    }
    // Set before the callbacks so they can ask inBatch(). A datagram read singly lacks the flag,
    // and no batchEndCallback follows it.
    self->inBatch_ = (flags & UV_UDP_MMSG_CHUNK) != 0;
    const auto length = static_cast<unsigned long>(nread);
    auto token = self->alive;
    if (self->preReceiveCallback) {
        auto callback = self->preReceiveCallback;
        callback(self, InetAddress(self->localAddress.ipString, self->localAddress.hostPort),
                 InetAddress(*reinterpret_cast<const sockaddr_in*>(addr)));
        if (!*token) {
            return;
        }
    }
    if (self->receiveCallback) {
        auto callback = self->receiveCallback;
        callback(buf->base, length, addr);
    }
}
