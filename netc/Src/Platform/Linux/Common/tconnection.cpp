// The operations of one TConnection: set-up, sends on the caller's thread, and the handlers the
// manager's thread runs when the connection's sockets are ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DatagramBatch.h"
#include "tconn_internal.h"

namespace netc {
namespace {

constexpr int kUdpKernelBuffer = 1024000;
constexpr int kListenBacklog = 64;

LinuxTConnection* impl(TConnection* c) {
    return static_cast<LinuxTConnection*>(c);
}

// The failure kind of a system error, for the setup-failure callback.
int32_t convertErrorToConnErr(int e) {
    switch (e) {
        case ENETUNREACH:
            return TCONN_FAIL_UNREACHABLE;
        case ETIMEDOUT:
            return TCONN_FAIL_TIMED_OUT;
        case ECONNREFUSED:
            return TCONN_FAIL_REFUSED;
        default:
            return TCONN_FAIL_OTHER;
    }
}

bool transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ENOBUFS;
}

socklen_t lengthOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The destination in the socket's family: IPv4 destinations of a dual-stack IPv6 socket become
// IPv4-mapped, IPv4-mapped destinations of an IPv4 socket become plain IPv4.
sockaddr_storage forSocket(const sockaddr_storage& to, int family) {
    sockaddr_storage out = to;
    if (family == AF_INET6 && to.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(to);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        std::memset(&out, 0, sizeof out);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = in.sin_port;
        in6.sin6_addr.s6_addr[10] = 0xff;
        in6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
    } else if (family == AF_INET && to.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(to);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            auto& in = reinterpret_cast<sockaddr_in&>(out);
            std::memset(&out, 0, sizeof out);
            in.sin_family = AF_INET;
            in.sin_port = in6.sin6_port;
            std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
        }
    }
    return out;
}

uint16_t portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) {
        return reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
    }
    return reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

void setPortOf(sockaddr_storage& a, uint16_t port) {
    if (a.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = port;
    } else {
        reinterpret_cast<sockaddr_in&>(a).sin_port = port;
    }
}

int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Socket options of step 4 and 5 of the set-up; the failing call's errno, or 0.
int configure(LinuxTConnection* c, int fd) {
    if ((c->options & TCONN_OPTION_NO_REUSEADDR) == 0 &&
        setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        return errno;
    }
    if (c->type != TCONN_TYPE_UDP) {
        // A TCP connection carries a relayed session across the internet: small messages (a
        // channel's acknowledgements) leave at once, so that a lost segment is followed by others
        // and repaired fast; and BBR where the system has it, which random loss does not slow
        // down (best effort: the system's default otherwise).
        setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        static const char kBbr[] = "bbr";
        setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
        return 0;
    }
    if (setInt(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0) {
        return errno;
    }
    if (c->family == AF_INET6) {
        // Best effort: LAN discovery over IPv6 link-local multicast.
        int scope = pfm_sockaddr_get_scope_id();
        if (scope > 0) {
            setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, scope);
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::1", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = static_cast<unsigned>(scope);
            setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group);
        }
        setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    }
    if (setInt(fd, SOL_SOCKET, SO_RCVBUF, kUdpKernelBuffer) != 0 ||
        setInt(fd, SOL_SOCKET, SO_SNDBUF, kUdpKernelBuffer) != 0) {
        return errno;
    }
    return 0;
}

// Records the local address of a connected socket.
void recordLocal(LinuxTConnection* c, int fd) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    std::lock_guard<std::mutex> guard(c->fieldLock);
    c->local = local;
}

// Formats the peer and calls the receive callback with the bytes held.
void deliver(LinuxTConnection* c) {
    TConnRecvCallback callback;
    void* user;
    sockaddr_storage peer;
    {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        callback = c->recvCallback;
        user = c->recvUser;
        peer = c->peer;
    }
    if (callback == nullptr || c->held <= 0) {
        return;
    }
    if (peer.ss_family == AF_UNSPEC) {
        char unnamed[] = "?ipaddr?";
        callback(c, unnamed, 0, c->buffer, static_cast<int32_t>(c->held), user);
        return;
    }
    const socklen_t length = lengthOf(peer);
    if (c->namedPeer.ss_family == AF_UNSPEC || lengthOf(c->namedPeer) != length ||
        std::memcmp(&c->namedPeer, &peer, length) != 0) {
        pfm_sockaddr_get_content(reinterpret_cast<const sockaddr*>(&peer), length,
                                 c->namedPeerText, &c->namedPeerPort);
        c->namedPeer = peer;
    }
    callback(c, c->namedPeerText, htons(c->namedPeerPort), c->buffer,
             static_cast<int32_t>(c->held), user);
}

// The TCP peer went away (orderly close or a hard error): state 4, the descriptor is no longer
// watched, queued sends are dropped; a client socket reports code 8.
void streamClosed(LinuxTConnection* c, bool client) {
    c->state.store(TCONN_STATE_PEER_CLOSED);
    underManagerLock(c->manager, [&] {
        if (client) {
            c->watchRead = false;
        } else {
            c->watchAccepted = false;
        }
    });
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        c->sendQueue.clear();
        c->sendQueueOffset = 0;
        c->sendPending.store(false);
    }
    if (!client) {
        return;
    }
    TConnErrorCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        callback = c->errorCallback;
        user = c->errorUser;
    }
    if (callback != nullptr) {
        callback(c, TCONN_ERROR_PEER_CLOSED, user);
    }
}

// What a read asks for: the receive size, within the buffer's room (after the bytes held when
// it appends to them).
size_t readSize(const LinuxTConnection* c, bool appends) {
    const size_t room = TCONN_BUFFER_SIZE - static_cast<size_t>(appends ? c->held : 0);
    return std::min(room, static_cast<size_t>(std::max(1, c->receiveSize.load())));
}

// Whether a read under this hold appends to the bytes held.
bool appendsUnder(const LinuxTConnection* c, int32_t hold) {
    return hold == 1 && c->held < TCONN_BUFFER_SIZE;
}

// Where the next stream read goes and how much it may take. A held read appends to the bytes
// kept; otherwise the buffer starts afresh. The hold is taken in one step: one asked for from
// another thread meanwhile is kept for the read after this one, not lost.
size_t prepareStreamRead(LinuxTConnection* c, bool& appended) {
    appended = appendsUnder(c, c->hold.exchange(0));
    if (!appended) {
        std::memset(c->buffer, 0, sizeof c->buffer);
        c->held = 0;
    }
    return readSize(c, appended);
}

// A stream is read kStreamReadAhead bytes to a system call; what the receive size did not ask
// for is served to the reads that follow. A relayed session's messages arrive back to back and
// are read a header, then a body, at a time: reading them one system call each cost more than
// the rest of their handling. At most kStreamFillsPerWake such reads per wake keep the thread's
// other sockets served.
constexpr size_t kStreamReadAhead = 16384;
constexpr int kStreamFillsPerWake = 4;
// A stream's reads count toward the connection thread's pause (tconn_manager.cpp) in datagrams of
// this size, about a full RDX packet, so that a relayed transfer pauses as a direct one does.
constexpr uint32_t kDatagramUnitBytes = 1400;
// What the receive callbacks of one wake may send before it goes out: their answers (a channel's
// acknowledgements, the data they let go) leave together instead of a segment each.
constexpr size_t kCorkBytes = 16384;
// The same for datagrams: one system call reads up to kDatagramReadsPerWake of them, the
// acknowledgements among them let data go, and the datagrams that sends leave in one system call
// (one segmented send where the kernel offers it) when the wake ends. A full queue leaves at once.
constexpr int kDatagramReadsPerWake = 32;
constexpr size_t kCorkDatagrams = 32;
constexpr size_t kMaxSegments = 64;  // what one segmented UDP send may carry
constexpr size_t kMaxSegmentedBytes = 65000;

// Whether the connection's stream is still watched: a receive callback may have closed or
// destroyed it.
bool streamWatched(LinuxTConnection* c, bool client) {
    bool watched = false;
    underManagerLock(c->manager, [&] {
        watched = c->entryState == EntryState::Active && (client ? c->watchRead : c->watchAccepted);
    });
    return watched;
}

bool flushLocked(LinuxTConnection* c, int fd);
void flushDatagramsLocked(LinuxTConnection* c);

// The calling thread's send batch: how deep it is nested and the connections it holds sends on
// (each with a reference and counted in its `batches`).
struct ThreadBatch {
    int depth = 0;
    std::vector<LinuxTConnection*> connections;
};
thread_local ThreadBatch tBatch;

// Within a send batch of the calling thread, the connection's sends are held until it ends; the
// caller holds sendLock.
void holdForThreadBatch(LinuxTConnection* c) {
    if (tBatch.depth > 0 && std::find(tBatch.connections.begin(), tBatch.connections.end(), c) ==
                                tBatch.connections.end()) {
        TObject_incRef(c);
        tBatch.connections.push_back(c);
        ++c->batches;
    }
}

// Sends what the receive callbacks of this wake queued; the rest goes when the socket is writable.
void uncork(LinuxTConnection* c, int fd) {
    std::lock_guard<std::mutex> guard(c->sendLock);
    c->corked = false;
    if (c->sendQueueOffset == c->sendQueue.size()) {
        return;
    }
    if (flushLocked(c, fd) && c->sendQueueOffset < c->sendQueue.size()) {
        c->sendPending.store(true);
    }
}

// One read of the stream that yields the first of length bytes, as much as the receive size and
// the buffer take, and runs the receive callback on it. Returns the bytes taken (at least one
// when length is not 0).
size_t takeStreamBytes(LinuxTConnection* c, const uint8_t* data, size_t length) {
    bool appended = false;
    const size_t take = std::min(prepareStreamRead(c, appended), length);
    if (take == 0) {
        if (appended) {
            c->hold.store(1);  // nothing arrived: the bytes held stay held
        }
        return 0;
    }
    std::memcpy(c->buffer + c->held, data, take);
    c->held += static_cast<int64_t>(take);
    deliver(c);
    return take;
}

// Reads the stream's next bytes behind those still ahead (moved to the front). Returns how many
// came; closed is set when the stream ended or failed.
size_t fillStream(LinuxTConnection* c, int fd, bool& closed) {
    if (c->ahead.size() < kStreamReadAhead) {
        c->ahead.resize(kStreamReadAhead);
    }
    const size_t pending = c->aheadEnd - c->aheadBegin;
    std::memmove(c->ahead.data(), c->ahead.data() + c->aheadBegin, pending);
    c->aheadBegin = 0;
    c->aheadEnd = pending;
    const size_t room = kStreamReadAhead - pending;
    const ssize_t n = recv(fd, c->ahead.data() + pending, room, MSG_DONTWAIT);
    if (n > 0) {
        c->aheadEnd += static_cast<size_t>(n);
        c->manager->readsThisWake += 1 + static_cast<uint32_t>(n) / kDatagramUnitBytes;
        return static_cast<size_t>(n);
    }
    closed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    return 0;
}

void receiveStream(LinuxTConnection* c, int fd, bool client) {
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        c->corked = true;
    }
    bool closed = false;
    bool capped = false;     // the wake read the socket as often as it may: more may be waiting
    bool readsDone = false;  // the socket had no more (or ended), or the wake is capped
    int fills = 0;
    for (;;) {
        // A read is served from the bytes ahead when they hold all it asks for (or the socket
        // is not read again this wake); otherwise they are topped up first, as a read of the
        // socket would take whatever had arrived.
        if (c->aheadEnd - c->aheadBegin < readSize(c, appendsUnder(c, c->hold.load())) &&
            !readsDone) {
            if (fills == kStreamFillsPerWake) {
                capped = true;
                readsDone = true;  // serve what is ahead; the next wake reads on
            } else {
                // Read until the socket has no more: a short read may only be short because the
                // window the peer saw was, and reading opens it.
                ++fills;
                readsDone = fillStream(c, fd, closed) == 0;
            }
        }
        const size_t pending = c->aheadEnd - c->aheadBegin;
        if (pending == 0) {
            break;
        }
        const size_t taken = takeStreamBytes(c, c->ahead.data() + c->aheadBegin, pending);
        c->aheadBegin += taken;
        if (taken == 0 || !streamWatched(c, client)) {
            break;
        }
    }
    c->manager->readsCapped |= capped;
    uncork(c, fd);
    if (closed) {
        streamClosed(c, client);
    }
}

// Hands one datagram of length bytes from the given sender to the receive callback, cut to the
// receive size as a read of that size would cut it.
void deliverDatagram(LinuxTConnection* c, const uint8_t* data, size_t length,
                     const sockaddr_storage& from) {
    c->hold.store(0);
    std::memset(c->buffer, 0, sizeof c->buffer);
    const size_t want = static_cast<size_t>(std::max(1, c->receiveSize.load()));
    const size_t take = std::min({length, want, sizeof c->buffer});
    std::memcpy(c->buffer, data, take);
    {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        c->peer = from;
    }
    c->held = static_cast<int64_t>(take);
    ++c->manager->readsThisWake;
    deliver(c);
}

void receiveDatagram(LinuxTConnection* c, int fd) {
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        c->corked = true;
    }
    constexpr size_t kSlot = TCONN_BUFFER_SIZE;
    if (c->ahead.size() < kDatagramReadsPerWake * kSlot) {
        c->ahead.resize(kDatagramReadsPerWake * kSlot);
    }
    mmsghdr messages[kDatagramReadsPerWake];
    iovec vectors[kDatagramReadsPerWake];
    sockaddr_storage senders[kDatagramReadsPerWake] =
        {};  // one the kernel does not name: AF_UNSPEC
    std::memset(messages, 0, sizeof messages);
    for (int i = 0; i < kDatagramReadsPerWake; ++i) {
        vectors[i] = iovec{c->ahead.data() + i * kSlot, kSlot};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Fewer than asked for (or an error: nothing to read, or an ICMP error the next send will see
    // again) means the socket had no more for now.
    const int n = recvmmsg(fd, messages, kDatagramReadsPerWake, MSG_DONTWAIT, nullptr);
    bool capped = n == kDatagramReadsPerWake;  // more may be waiting
    for (int i = 0; i < n; ++i) {
        deliverDatagram(c, c->ahead.data() + i * kSlot, messages[i].msg_len, senders[i]);
        if (!streamWatched(c, true)) {
            capped = false;  // the rest are lost with the connection, as the network may lose them
            break;
        }
    }
    c->manager->readsCapped |= capped;
    std::lock_guard<std::mutex> guard(c->sendLock);
    c->corked = false;
    flushDatagramsLocked(c);
}

void acceptConnection(LinuxTConnection* c, int fd) {
    if (c->state.load() != TCONN_STATE_LISTENING) {
        return;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    int accepted =
        accept4(fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        c->peer = from;
    }
    recordLocal(c, accepted);
    c->acceptedFd.store(accepted);
    c->state.store(TCONN_STATE_CONNECTED);
    // One connection per listening TConnection: the listening socket is no longer watched, so a
    // further pending connection cannot keep the thread spinning.
    underManagerLock(c->manager, [&] {
        c->watchRead = false;
        c->watchAccepted = true;
    });
    connectionDeliver(c, PendingEvent::Connected, 0);
}

// Sends the queued bytes; the caller holds sendLock. False after a hard error (queue dropped).
bool flushLocked(LinuxTConnection* c, int fd) {
    while (c->sendQueueOffset < c->sendQueue.size()) {
        ssize_t n = send(fd, c->sendQueue.data() + c->sendQueueOffset,
                         c->sendQueue.size() - c->sendQueueOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->sendQueueOffset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && transient(errno)) {
            return true;
        }
        c->sendQueue.clear();
        c->sendQueueOffset = 0;
        c->sendPending.store(false);
        return false;
    }
    c->sendQueue.clear();
    c->sendQueueOffset = 0;
    c->sendPending.store(false);
    return true;
}

TERROR sendStream(LinuxTConnection* c, const uint8_t* data, uint32_t* length) {
    int fd = connectionDataFd(c);
    const size_t total = *length;
    std::lock_guard<std::mutex> guard(c->sendLock);
    holdForThreadBatch(c);
    size_t queued = c->sendQueue.size() - c->sendQueueOffset;
    if (c->corked || c->batches > 0) {
        // Held: the receiving thread sends it when its wake ends, a send batch when it ends. A
        // full cork goes now, and the message starts the next one.
        if (queued + total > kCorkBytes) {
            if (!flushLocked(c, fd)) {
                *length = 0;
                return tos_convert_error(errno);
            }
            queued = c->sendQueue.size() - c->sendQueueOffset;
        }
        if (queued + total <= kCorkBytes) {
            c->sendQueue.insert(c->sendQueue.end(), data, data + total);
            return TERROR_OK;
        }
    }
    size_t sent = 0;
    if (queued == 0) {
        ssize_t n = send(fd, data, total, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && !transient(errno)) {
            *length = 0;
            return tos_convert_error(errno);
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent == total) {
            return TERROR_OK;
        }
    }
    // Whatever the kernel did not take goes to the queue so that the message stays whole. A
    // message that has not started and does not fit is refused as a whole.
    if (sent == 0 && queued + total > TCONN_SEND_QUEUE_LIMIT) {
        *length = 0;
        return TERROR_OK;
    }
    if (c->sendQueueOffset > 0 && c->sendQueueOffset == c->sendQueue.size()) {
        c->sendQueue.clear();
        c->sendQueueOffset = 0;
    }
    c->sendQueue.insert(c->sendQueue.end(), data + sent, data + total);
    if (!c->sendPending.exchange(true)) {
        c->manager->wake.signal();
    }
    return TERROR_OK;
}

// Whether a datagram to `to` (in the socket's family) goes over IPv4, where the socket's IPv4
// time-to-live applies.
bool overIpv4(const sockaddr_storage& to) {
    return to.ss_family == AF_INET ||
           (to.ss_family == AF_INET6 &&
            IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(to).sin6_addr));
}

// The time-to-live a queued datagram's send must name because the socket's has changed since it
// was sent (setTTL); 0 when the socket's is the datagram's (or does not apply to it).
int ttlToName(const LinuxTConnection* c, const LinuxTConnection::QueuedDatagram& d) {
    if (d.ttl == c->ttl || !overIpv4(d.to)) {
        return 0;
    }
    const int ttl = d.ttl == kSocketTtl ? c->socketTtl : d.ttl;
    return ttl > 0 ? ttl : 0;
}

// Room for the control messages of one send: a segment size and a time-to-live.
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int));
struct alignas(cmsghdr) ControlRoom {
    char bytes[kControlRoom];
};

// Writes one control message at cm; the room it takes.
template <typename Value>
size_t putControl(cmsghdr* cm, int level, int type, Value value) {
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(cm), &value, sizeof value);
    return CMSG_SPACE(sizeof value);
}

// Writes the control messages of a send into room: the segment size when not 0, the
// time-to-live when not 0; sets msg's control to them (none when both are 0).
void setControl(msghdr& msg, ControlRoom& room, uint16_t segmentSize, int ttl) {
    std::memset(&room, 0, sizeof room);
    msg.msg_control = room.bytes;
    msg.msg_controllen = sizeof room.bytes;
    size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (segmentSize != 0) {
        used += putControl(cm, SOL_UDP, UDP_SEGMENT, segmentSize);
        cm = CMSG_NXTHDR(&msg, cm);
    }
    if (ttl != 0) {
        used += putControl(cm, IPPROTO_IP, IP_TTL, ttl);
    }
    msg.msg_controllen = used;
    if (used == 0) {
        msg.msg_control = nullptr;
    }
}

// The queued datagrams from `first`, `bytes` of them back to back from `offset`, to one
// destination, with one time-to-live and of one length but the last, in one segmented send.
// False when the socket refused segmentation (nothing was sent).
bool sendSegmented(LinuxTConnection* c, int fd, size_t first, size_t offset, size_t bytes) {
    const auto& head = c->datagrams[first];
    iovec iov{c->datagramBytes.data() + offset, bytes};
    ControlRoom control;
    msghdr msg{};
    sockaddr_storage to = head.to;
    msg.msg_name = &to;
    msg.msg_namelen = lengthOf(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    setControl(msg, control, static_cast<uint16_t>(head.length), ttlToName(c, head));
    if (sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        return true;
    }
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        c->segmentOff = true;  // no offload on this path: plain sends from now on
        return false;
    }
    return true;  // lost like any datagram the kernel drops
}

// Sends datagrams[first, first + count) with one sendmmsg per call's worth.
void sendEach(LinuxTConnection* c, int fd, size_t first, size_t count, size_t offset) {
    mmsghdr msgs[kCorkDatagrams];
    iovec iovs[kCorkDatagrams];
    sockaddr_storage tos[kCorkDatagrams];
    ControlRoom controls[kCorkDatagrams];
    while (count > 0) {
        const size_t n = std::min(count, kCorkDatagrams);
        for (size_t i = 0; i < n; ++i) {
            const auto& d = c->datagrams[first + i];
            tos[i] = d.to;
            iovs[i] = {c->datagramBytes.data() + offset, d.length};
            offset += d.length;
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &tos[i];
            msgs[i].msg_hdr.msg_namelen = lengthOf(tos[i]);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (const int ttl = ttlToName(c, d); ttl != 0) {
                setControl(msgs[i].msg_hdr, controls[i], 0, ttl);
            }
        }
        size_t done = 0;
        while (done < n) {
            int sent = sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            ++done;  // this datagram is lost (a full buffer or an error); the others still go
        }
        first += n;
        count -= n;
    }
}

// How many queued datagrams from `first` can go as one segmented send (1 when none can), and
// their bytes: one destination, one time-to-live, one length but the last (which may be
// shorter).
size_t segmentableRun(const LinuxTConnection* c, size_t first, size_t* bytes) {
    const auto& head = c->datagrams[first];
    size_t run = 1;
    *bytes = head.length;
    while (!c->segmentOff && head.length > 0 && first + run < c->datagrams.size() &&
           run < kMaxSegments) {
        const auto& d = c->datagrams[first + run];
        const auto& last = c->datagrams[first + run - 1];
        if (last.length != head.length || d.length == 0 || d.length > head.length ||
            *bytes + d.length > kMaxSegmentedBytes || d.ttl != head.ttl ||
            lengthOf(d.to) != lengthOf(head.to) ||
            std::memcmp(&d.to, &head.to, lengthOf(head.to)) != 0) {
            break;
        }
        *bytes += d.length;
        ++run;
    }
    return run;
}

// Sends the queued datagrams in order: each run that segmentableRun finds as one segmented send,
// the datagrams between runs together with sendmmsg. The caller holds sendLock. A queued
// datagram that fails here is lost as if the network had dropped it: its sender was told it
// went, and the channel above recovers it as any loss.
void flushDatagramsLocked(LinuxTConnection* c) {
    const size_t total = c->datagrams.size();
    const int fd = c->fd.load();
    size_t i = 0;
    size_t offset = 0;
    while (fd >= 0 && i < total) {
        size_t bytes = 0;
        const size_t run = segmentableRun(c, i, &bytes);
        if (run > 1 && sendSegmented(c, fd, i, offset, bytes)) {
            i += run;
            offset += bytes;
            continue;
        }
        // Up to the next run that can go segmented (after a refusal: all that is left).
        size_t end = i + 1;
        size_t endOffset = offset + c->datagrams[i].length;
        size_t ignored = 0;
        while (end < total && segmentableRun(c, end, &ignored) == 1) {
            endOffset += c->datagrams[end].length;
            ++end;
        }
        sendEach(c, fd, i, end - i, offset);
        i = end;
        offset = endOffset;
    }
    c->datagrams.clear();
    c->datagramBytes.clear();
}

// Sends one datagram to the stored destination, or queues it while the manager's thread reads
// (corked) or a thread's send batch holds the connection; the caller holds sendLock.
TERROR sendDatagramLocked(LinuxTConnection* c, const uint8_t* data, uint32_t* length) {
    sockaddr_storage to = forSocket(c->destination, c->family);
    holdForThreadBatch(c);
    if (c->corked || c->batches > 0) {
        if (c->datagrams.size() >= kCorkDatagrams) {
            flushDatagramsLocked(c);
        }
        c->datagrams.push_back({to, *length, c->ttl});
        c->datagramBytes.insert(c->datagramBytes.end(), data, data + *length);
        return TERROR_OK;
    }
    ssize_t n = sendto(c->fd.load(), data, *length, MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to), lengthOf(to));
    if (n < 0) {
        *length = 0;
        return tos_convert_error(errno);
    }
    *length = static_cast<uint32_t>(n);
    return TERROR_OK;
}

}  // namespace

void openDatagramBatch() {
    ++tBatch.depth;
}

void closeDatagramBatch() {
    if (--tBatch.depth > 0) {
        return;
    }
    // Walked in place (nothing below opens a batch or holds a connection for one), so that the
    // list keeps its room: every hold of the session lock that sends ends a batch.
    std::vector<LinuxTConnection*>& held = tBatch.connections;
    for (LinuxTConnection* c : held) {
        {
            std::lock_guard<std::mutex> guard(c->sendLock);
            --c->batches;
            // While the connection thread reads (corked), what the batch held waits for the end
            // of its wake, as a send then does, and leaves with the answers of the wake.
            if (c->type == TCONN_TYPE_UDP) {
                if (!c->corked) {
                    flushDatagramsLocked(c);
                }
            } else if (!c->corked && c->sendQueueOffset < c->sendQueue.size() &&
                       flushLocked(c, connectionDataFd(c)) &&
                       c->sendQueueOffset < c->sendQueue.size() && !c->sendPending.exchange(true)) {
                // The kernel took part of it: the connection thread sends the rest when the
                // socket is writable.
                c->manager->wake.signal();
            }
        }
        TObject_decRef(c);
    }
    held.clear();
}

namespace {

TERROR sendDatagram(LinuxTConnection* c, const uint8_t* data, uint32_t* length) {
    std::lock_guard<std::mutex> guard(c->sendLock);
    return sendDatagramLocked(c, data, length);
}

// The numeric destination the calling thread named last and its address: a sender's datagrams
// mostly go to one peer, whose text is parsed once.
struct ParsedDestination {
    char text[PFM_ADDRSTRLEN] = {};
    uint16_t port = 0;
    sockaddr_storage address{};
};
thread_local ParsedDestination tLastDestination;

// A numeric text (IPv4, or IPv6 without a scope) as an address; false when it is none.
bool parseNumeric(const char* host, uint16_t port, sockaddr_storage* out) {
    std::memset(out, 0, sizeof *out);
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    if (inet_pton(AF_INET, host, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = port;
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    if (std::strchr(host, '%') == nullptr && inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        return true;
    }
    return false;
}

// Resolves host for datagrams: numeric texts directly (the thread's last one from what it was
// parsed to), names through the resolver each time.
TERROR resolveDatagramHost(const char* host, uint16_t port, sockaddr_storage* out) {
    ParsedDestination& last = tLastDestination;
    if (last.port == port && last.text[0] != '\0' && std::strcmp(host, last.text) == 0) {
        *out = last.address;
        return TERROR_OK;
    }
    if (parseNumeric(host, port, out)) {
        if (const size_t length = std::strlen(host); length < sizeof last.text) {
            std::memcpy(last.text, host, length + 1);
            last.port = port;
            last.address = *out;
        }
        return TERROR_OK;
    }
    std::memset(out, 0, sizeof *out);
    return pfm_host_get_sockaddr(host, 1, port, out) == 0 ? TERROR_OK : TERROR_UNRESOLVED;
}

// Steps 2 to 9 of the set-up. Returns the result; *event tells the callback to deliver.
TERROR setupSocket(LinuxTConnection* c, const char* host, uint16_t* port, PendingEvent* event,
                   int32_t* kind) {
    const bool tcp = c->type == TCONN_TYPE_TCP;
    sockaddr_storage destination{};
    if (pfm_host_get_sockaddr(host, tcp ? 0 : 1, *port, &destination) != 0) {
        *event = PendingEvent::SetupFailed;
        *kind = TCONN_FAIL_UNRESOLVED;
        return TERROR_UNRESOLVED;
    }
    const int sockType = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    int fd = socket(destination.ss_family, sockType, protocol);
    if (fd < 0 && host == nullptr && destination.ss_family == AF_INET6 && errno == EAFNOSUPPORT) {
        // A host without IPv6: the any-address of IPv4 instead.
        uint16_t p = portOf(destination);
        std::memset(&destination, 0, sizeof destination);
        destination.ss_family = AF_INET;
        setPortOf(destination, p);
        fd = socket(AF_INET, sockType, protocol);
    }
    if (fd < 0) {
        return TERROR_NO_MEMORY;
    }
    c->family = destination.ss_family;
    c->fd.store(fd);
    {
        std::lock_guard<std::mutex> guard(c->sendLock);
        c->destination = destination;
    }
    if (int e = configure(c, fd); e != 0) {
        return tos_convert_error(e);
    }
    if (c->role == TCONN_ROLE_BIND) {
        if (host == nullptr && c->family == AF_INET6 &&
            setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0) {
            return tos_convert_error(errno);
        }
        if (bind(fd, reinterpret_cast<const sockaddr*>(&destination), lengthOf(destination)) != 0) {
            int e = errno;
            *event = PendingEvent::SetupFailed;
            *kind = convertErrorToConnErr(e);
            return tos_convert_error(e);
        }
        if (tcp) {
            if (listen(fd, kListenBacklog) != 0) {
                return tos_convert_error(errno);
            }
            c->state.store(TCONN_STATE_LISTENING);
        } else {
            c->state.store(TCONN_STATE_CONNECTED);
        }
        if (*port == 0) {
            sockaddr_storage bound{};
            socklen_t boundLength = sizeof bound;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
                int e = errno;
                *event = PendingEvent::SetupFailed;
                *kind = convertErrorToConnErr(e);
                return tos_convert_error(e);
            }
            *port = portOf(bound);
        }
    } else if (!tcp) {
        c->state.store(TCONN_STATE_CONNECTED);
    } else {
        {
            std::lock_guard<std::mutex> guard(c->fieldLock);
            c->peer = destination;
        }
        int rc =
            connect(fd, reinterpret_cast<const sockaddr*>(&destination), lengthOf(destination));
        if (rc == 0) {
            // Connected at once (loopback can do this): a completed connect.
            recordLocal(c, fd);
            c->state.store(TCONN_STATE_CONNECTED);
        } else if (errno == EINPROGRESS || errno == EINTR) {
            c->state.store(TCONN_STATE_CONNECTING);
        } else {
            int e = errno;
            c->state.store(TCONN_STATE_SETUP_FAILED);
            *event = PendingEvent::SetupFailed;
            *kind = convertErrorToConnErr(e);
            return tos_convert_error(e);
        }
    }
    if (c->state.load() == TCONN_STATE_CONNECTED) {
        *event = PendingEvent::Connected;
    }
    return TERROR_OK;
}

// Stores a callback and its user data under the connection's field lock.
template <typename Callback>
TERROR storeCallback(TConnection* connection, Callback LinuxTConnection::*callbackField,
                     void* LinuxTConnection::*userField, Callback callback, void* user) {
    if (connection == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    std::lock_guard<std::mutex> guard(c->fieldLock);
    c->*callbackField = callback;
    c->*userField = user;
    return TERROR_OK;
}

}  // namespace

int connectionDataFd(const LinuxTConnection* c) {
    return c->role == TCONN_ROLE_BIND ? c->acceptedFd.load() : c->fd.load();
}

LinuxTConnection* connectionNew(LinuxConnMgr* manager, int32_t type, int32_t role,
                                int32_t options) {
    auto* c = new (std::nothrow) LinuxTConnection();
    if (c == nullptr) {
        return nullptr;
    }
    c->object.ops = TConnection_ops(c);
    c->object.refCount = 0;
    c->object.release = [](TObject* self) {
        auto* conn = static_cast<LinuxTConnection*>(reinterpret_cast<TConnection*>(self));
        if (int fd = conn->fd.load(); fd >= 0) {
            close(fd);
        }
        if (int fd = conn->acceptedFd.load(); fd >= 0) {
            close(fd);
        }
        delete conn;
    };
    c->manager = manager;
    c->type = type;
    c->role = role;
    c->options = options;
    return c;
}

void connectionDeliver(LinuxTConnection* c, PendingEvent event, int32_t kind) {
    std::unique_lock<std::mutex> guard(c->fieldLock);
    if (event == PendingEvent::Connected) {
        TConnConnectedCallback callback = c->connectedCallback;
        void* user = c->connectedUser;
        guard.unlock();
        if (callback != nullptr) {
            callback(c, user);
        }
    } else if (event == PendingEvent::SetupFailed) {
        TConnSetupFailCallback callback = c->failedCallback;
        void* user = c->failedUser;
        guard.unlock();
        if (callback != nullptr) {
            callback(c, kind, user);
        }
    }
}

void connectionReadable(LinuxTConnection* c) {
    const int fd = c->fd.load();
    if (c->type == TCONN_TYPE_UDP) {
        receiveDatagram(c, fd);
    } else if (c->role == TCONN_ROLE_BIND) {
        acceptConnection(c, fd);
    } else {
        receiveStream(c, fd, true);
    }
}

void connectionAcceptedReadable(LinuxTConnection* c) {
    receiveStream(c, c->acceptedFd.load(), false);
}

void connectionConnectDone(LinuxTConnection* c) {
    const int fd = c->fd.load();
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
        error = errno;
    }
    bool connected = false;
    underManagerLock(c->manager, [&] {
        c->watchConnect = false;
        if (error == 0 && c->state.load() == TCONN_STATE_CONNECTING) {
            c->watchRead = true;
            connected = true;
        }
    });
    if (error != 0) {
        c->state.store(TCONN_STATE_SETUP_FAILED);
        connectionDeliver(c, PendingEvent::SetupFailed, convertErrorToConnErr(error));
        return;
    }
    if (!connected) {
        return;
    }
    recordLocal(c, fd);
    c->state.store(TCONN_STATE_CONNECTED);
    connectionDeliver(c, PendingEvent::Connected, 0);
}

void connectionFlush(LinuxTConnection* c) {
    std::lock_guard<std::mutex> guard(c->sendLock);
    flushLocked(c, connectionDataFd(c));
}

int32_t connectionInject(TConnection* connection, const uint8_t* data, int32_t length) {
    return static_cast<int32_t>(
        takeStreamBytes(impl(connection), data, static_cast<size_t>(std::max(0, length))));
}

}  // namespace netc

using netc::impl;
using netc::LinuxTConnection;

extern "C" {

TERROR LinuxTConnection_setup(TConnection* connection, const char* host, uint16_t* port,
                              void* /*ignored*/, TConnConnectedCallback connected,
                              void* connected_user, TConnSetupFailCallback failed,
                              void* failed_user) {
    if (connection == nullptr || port == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    if (c->type != TCONN_TYPE_TCP && c->type != TCONN_TYPE_UDP) {
        return TERROR_BAD_CONNECTION_TYPE;
    }
    if (c->fd.load() >= 0) {
        return TERROR_INVALID_ARGUMENT;  // set up once only
    }
    {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        c->connectedCallback = connected;
        c->connectedUser = connected_user;
        c->failedCallback = failed;
        c->failedUser = failed_user;
    }
    if (c->type == TCONN_TYPE_TCP && c->role == TCONN_ROLE_CLIENT && *port == 0) {
        return TERROR_INVALID_ARGUMENT;
    }
    netc::PendingEvent event = netc::PendingEvent::None;
    int32_t kind = 0;
    TERROR rc = netc::setupSocket(c, host, port, &event, &kind);
    // The socket enters the watched set together with its first event, so that the connected
    // callback always precedes the first received bytes.
    netc::underManagerLock(c->manager, [&] {
        const int32_t state = c->state.load();
        if (c->type == TCONN_TYPE_UDP) {
            c->watchRead = state == TCONN_STATE_CONNECTED;
        } else if (c->role == TCONN_ROLE_BIND) {
            c->watchRead = state == TCONN_STATE_LISTENING;
        } else {
            c->watchConnect = state == TCONN_STATE_CONNECTING;
            c->watchRead = state == TCONN_STATE_CONNECTED;
        }
    });
    if (event != netc::PendingEvent::None) {
        netc::managerPost(c->manager, c, event, kind);
    } else {
        c->manager->wake.signal();
    }
    return rc;
}

TERROR LinuxTConnection_send(TConnection* connection, const void* data, uint32_t* length) {
    // Without a host, a send-to keeps the destination: the same operation.
    return LinuxTConnection_sendTo(connection, nullptr, 0, data, length);
}

TERROR LinuxTConnection_sendTo(TConnection* connection, const char* host, uint16_t port,
                               const void* data, uint32_t* length) {
    if (connection == nullptr || data == nullptr || length == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    if (c->state.load() != TCONN_STATE_CONNECTED) {
        return TERROR_INVALID_ARGUMENT;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (c->type != TCONN_TYPE_UDP) {
        return netc::sendStream(c, bytes, length);
    }
    if (host != nullptr) {
        sockaddr_storage to;
        if (netc::resolveDatagramHost(host, port, &to) != TERROR_OK) {
            *length = 0;
            return TERROR_UNRESOLVED;
        }
        // Destination and send under one hold of the lock: senders to different hosts on one
        // socket must not swap destinations between the two steps.
        std::lock_guard<std::mutex> guard(c->sendLock);
        c->destination = to;
        return netc::sendDatagramLocked(c, bytes, length);
    }
    return netc::sendDatagram(c, bytes, length);
}

TERROR LinuxTConnection_setRecvCallback(TConnection* connection, TConnRecvCallback callback,
                                        void* user) {
    return netc::storeCallback(connection, &LinuxTConnection::recvCallback,
                               &LinuxTConnection::recvUser, callback, user);
}

TERROR LinuxTConnection_setErrorCallback(TConnection* connection, TConnErrorCallback callback,
                                         void* user) {
    return netc::storeCallback(connection, &LinuxTConnection::errorCallback,
                               &LinuxTConnection::errorUser, callback, user);
}

TERROR LinuxTConnection_getState(TConnection* connection, int32_t* state) {
    if (connection == nullptr || state == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    *state = impl(connection)->state.load();
    return TERROR_OK;
}

TERROR LinuxTConnection_getLocalAddress(TConnection* connection, char* text, uint16_t* port) {
    if (connection == nullptr || text == nullptr || port == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    sockaddr_storage local;
    if (c->type == TCONN_TYPE_UDP) {
        sockaddr_storage peer;
        {
            std::lock_guard<std::mutex> guard(c->fieldLock);
            peer = c->peer;
        }
        // The address the system picks to reach the last sender.
        int probe = socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            return tos_convert_error(errno);
        }
        socklen_t localLength = sizeof local;
        std::memset(&local, 0, sizeof local);
        if (connect(probe, reinterpret_cast<const sockaddr*>(&peer), netc::lengthOf(peer)) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            int e = errno;
            close(probe);
            return tos_convert_error(e);
        }
        close(probe);
        // The probe tells the address; the port is the one this connection's socket is bound to.
        sockaddr_storage own{};
        socklen_t ownLength = sizeof own;
        if (getsockname(c->fd.load(), reinterpret_cast<sockaddr*>(&own), &ownLength) == 0) {
            netc::setPortOf(local, netc::portOf(own));
        }
        std::lock_guard<std::mutex> guard(c->fieldLock);
        c->local = local;
    } else {
        std::lock_guard<std::mutex> guard(c->fieldLock);
        local = c->local;
    }
    uint16_t hostPort = 0;
    pfm_sockaddr_get_content(reinterpret_cast<const sockaddr*>(&local), netc::lengthOf(local), text,
                             &hostPort);
    *port = htons(hostPort);
    return TERROR_OK;
}

TERROR LinuxTConnection_setTTL(TConnection* connection, uint8_t ttl) {
    if (connection == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    const int fd = c->fd.load();
    // Under sendLock, so that a flush sees the socket's time-to-live as it is: the datagrams
    // queued before the change name theirs in their send (ttlToName).
    std::lock_guard<std::mutex> guard(c->sendLock);
    if (c->ttl == netc::kSocketTtl) {
        int own = 0;
        socklen_t ownLength = sizeof own;
        if (getsockopt(fd, IPPROTO_IP, IP_TTL, &own, &ownLength) == 0 && own > 0) {
            c->socketTtl = own;
        }
    }
    if (netc::setInt(fd, IPPROTO_IP, IP_TTL, ttl) != 0) {
        return tos_convert_error(errno);
    }
    c->ttl = ttl;
    return TERROR_OK;
}

TERROR LinuxTConnection_setOption(TConnection* connection, int32_t selector,
                                  const uint32_t* value) {
    if (connection == nullptr || value == nullptr || selector != TCONN_OPTION_RECEIVE_SIZE ||
        *value == 0 || *value > TCONN_BUFFER_SIZE) {
        return TERROR_INVALID_ARGUMENT;
    }
    impl(connection)->receiveSize.store(static_cast<int32_t>(*value));
    return TERROR_OK;
}

TERROR LinuxTConnection_getOption(TConnection* connection, int32_t selector, int32_t* value) {
    if (connection == nullptr || value == nullptr || selector != TCONN_OPTION_RECEIVE_SIZE) {
        return TERROR_INVALID_ARGUMENT;
    }
    *value = impl(connection)->receiveSize.load();
    return TERROR_OK;
}

TERROR LinuxTConnection_holdPartial(TConnection* connection) {
    if (connection == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    if (c->held >= TCONN_BUFFER_SIZE) {
        c->hold.store(0);
        return TERROR_NO_ROOM;
    }
    c->hold.store(1);
    return TERROR_OK;
}

TERROR LinuxTConnection_holdTail(TConnection* connection, int32_t tail) {
    if (connection == nullptr || tail < 0) {
        return TERROR_INVALID_ARGUMENT;
    }
    LinuxTConnection* c = impl(connection);
    if (tail >= TCONN_BUFFER_SIZE || tail > c->held) {
        c->hold.store(0);
        return TERROR_NO_ROOM;
    }
    std::memmove(c->buffer, c->buffer + (c->held - tail), static_cast<size_t>(tail));
    std::memset(c->buffer + tail, 0, sizeof c->buffer - static_cast<size_t>(tail));
    c->held = tail;
    c->hold.store(1);
    return TERROR_OK;
}

}  // extern "C"
