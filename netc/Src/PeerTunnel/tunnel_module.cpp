// The PeerTunnel module's shared half: state, slots, the dispatcher of tunnel messages, the
// per-session local reader, the process-wide sender, slot ageing, status reports and the
// common initialisation and teardown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"
#include "netc/Src/RDX/RdxRoom.h"

namespace ptnl {

namespace {

Io gRdxIo{RDX_Read,
          RDX_Write,
          RDX_Write_UrgentData,
          RDX_Status_Check,
          RDX_Private_Status_Check,
          rdx::waitForRoom,
          rdx::waitForData};
Io gIo = gRdxIo;

// SocketBuffer's first allocation for a slot's bytes to the local socket; it grows as needed.
constexpr uint32_t kLocalBufferStart = 16384;
// The reader's wait for its local sockets in one pass, and its wait when it watches none.
constexpr int kReaderPollMs = 100;
// The read throttle keeps the channel's queue of unsent and unacknowledged bytes bounded when the
// network is slower than the local application. On LAN and P2P paths: below about a hundred
// full DATA messages (8,196 bytes each), or two of the channel's windows when they hold more.
constexpr uint64_t kDirectQueueLimit = 824000;
constexpr int kLanThrottleStepMs = 10;
constexpr int kP2PThrottleStepMs = 5;
// On relays: no more than ten packets (of 1,280 bytes) beyond the channel's send limit in
// packets. Either bound is looked at again when acknowledgements make room (on relays, room for
// an eighth of the bound; see below), and at the latest every 10 ms (LAN and relays) or 5 ms
// (P2P).
constexpr uint64_t kRelayQueueSlack = 12800;
constexpr uint64_t kRdxPacketPayload = 1280;
constexpr int kRelayThrottleStepMs = 10;
// A reader throttled on a relay goes on once the queue is an eighth of its bound below it: there
// the bound is about the channel's window, so an acknowledgement (every few packets) makes room
// for no more than one read, and waking at each cost the sending end more than the reads did.
constexpr uint64_t kRelayResumeDivisor = 8;
// The sender runs at least this often, and sooner when DATA wakes it.
constexpr auto kSenderPass = std::chrono::milliseconds(20);
// A paused slot gets one CREDIT per this many bytes flushed to its local socket (one full DATA
// message and a little more), while its bytes stay above the low-water mark.
constexpr uint64_t kCreditEvery = 8197;
// Slot ageing: one step a second.
constexpr auto kAgeingStep = std::chrono::seconds(1);

// The channel's bytes received that the application could read now but has not. Bytes held
// behind a lost packet are not counted: they wait for its repair, not for the application, and on
// a long path one round trip of them passes the high-water mark at every loss, so the sender
// would be paused for a round trip each time.
uint64_t unreadBytes(int rdx) {
    RDXPrivateStatus st{};
    if (io().privateStatus(RDX_PRIVATE_MAGIC, rdx, &st) < 0) {
        return 0;
    }
    return st.unreadBytes - std::min(st.heldBytes, st.unreadBytes);
}

}  // namespace

Io& io() {
    return gIo;
}

void setIo(const Io& r) {
    gIo.read = r.read ? r.read : gRdxIo.read;
    gIo.write = r.write ? r.write : gRdxIo.write;
    gIo.urgent = r.urgent ? r.urgent : gRdxIo.urgent;
    gIo.status = r.status ? r.status : gRdxIo.status;
    gIo.privateStatus = r.privateStatus ? r.privateStatus : gRdxIo.privateStatus;
    // RDX's wait only goes with RDX's status: a replaced status keeps the fixed steps.
    gIo.waitRoom = r.waitRoom ? r.waitRoom : r.privateStatus == nullptr ? gRdxIo.waitRoom : nullptr;
    gIo.waitData = r.waitData ? r.waitData : r.read == nullptr ? gRdxIo.waitData : nullptr;
}

Module& M() {
    static Module* m = new Module();  // lives for the process: threads may outlast main's end
    return *m;
}

Timings& timings() {
    static Timings t;
    return t;
}

bool validSid(int sid) {
    return sid >= 0 && sid < M().sessions && M().table != nullptr;
}

Session* session(int sid) {
    return validSid(sid) ? &M().table[sid] : nullptr;
}

uint32_t nowSeconds() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_sec);
}

int setNonBlock(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return -1;
    }
    return flags;
}

void stampIo(Session& s) {
    s.lastIo = nowSeconds();
}

SlotState agedOnce(SlotState s) {
    switch (s) {
        case SlotState::Closed:
            return SlotState::Aged1;
        case SlotState::Aged1:
            return SlotState::Aged2;
        case SlotState::Aged2:
            return SlotState::Aged3;
        case SlotState::Aged3:
            return SlotState::Free;
        default:
            return s;
    }
}

ReadGate gateAfterRead(ReadGate g) {
    switch (g) {
        case ReadGate::Fresh:
            return ReadGate::Reading;
        case ReadGate::OneMore:
            return ReadGate::Held;
        default:
            return g;
    }
}

ReadGate gateAfterPause(ReadGate g) {
    return g == ReadGate::Fresh ? ReadGate::OneMore : ReadGate::Held;
}

void openSlot(int sid, Connection& c, uint8_t index, int socket) {
    if (c.bufferReady) {
        SocketBuffer_Deinitialize(&c.toLocal);
        c.bufferReady = false;
    }
    c.readFinished = false;
    c.writeFinished = false;
    c.pauseSent = false;
    c.gate = ReadGate::Fresh;
    c.peerEof = false;
    c.pairActive = c.pendingToDevice = c.localWriteIdle = c.pendingToLocal = false;
    c.deviceWriteIdle = c.localEnded = c.deviceEnded = false;
    c.pairLocal = c.pairDevice = -1;
    c.toLocalRest.clear();
    c.toDeviceRest.clear();
    c.toLocalOffset = c.toDeviceOffset = 0;
    c.mappingIndex = 0;
    c.index = index;
    c.bufferReady = SocketBuffer_Initialize(&c.toLocal, kLocalBufferStart) == 1;
    c.localSocket = socket;
    c.state = SlotState::Open;
    // The reader watches the new connection from its next poll on, not a pass later.
    wakeSession(sid);
}

void closeSlot(Connection& c) {
    if (c.state != SlotState::Open) {
        return;
    }
    const int fd = c.localSocket.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RD);
        close(fd);
    }
    c.readFinished = true;
    c.writeFinished = true;
    c.state = SlotState::Closed;
    if (c.bufferReady) {
        SocketBuffer_Deinitialize(&c.toLocal);
        c.bufferReady = false;
    }
}

int freeSlot(Session& s) {
    for (int i = 0; i < kSlots; ++i) {
        Connection& c = s.conns[i];
        if (c.state == SlotState::Free) {
            c.state = SlotState::Open;
            c.index = static_cast<uint8_t>(i);
            c.localSocket = -1;
            c.pairLocal = c.pairDevice = -1;
            return i;
        }
    }
    return -1;
}

void releaseSlot(Connection& c) {
    c.state = SlotState::Free;
    M().slotFreed.notify_all();
}

void resetSessionLocked(Session& s) {
    for (int i = 0; i < kSlots; ++i) {
        Connection& c = s.conns[i];
        closeSlot(c);
        closePair(s, c);
        c.state = SlotState::Free;
        c.localSocket = -1;
    }
    M().slotFreed.notify_all();
    s.inUse = false;
    s.rdx = -1;
    s.lastIo = 0;
    s.low = kDefaultLow;
    s.high = kDefaultHigh;
    s.directLan = false;
    s.lanMappings = 0;
    s.deviceAddress = 0;
    s.closed = false;
    s.mode = 0;
    s.device = false;
}

void resetSession(Session& s) {
    std::lock_guard lock(M().gLock);
    resetSessionLocked(s);
}

int sendBare(Session& s, uint8_t type, uint8_t slot) {
    const auto m = bare(type, slot);
    const int r =
        io().write(s.rdx, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()));
    return r < 0 ? r : 0;
}

int sendUrgent(Session& s, const std::vector<uint8_t>& m) {
    return io().urgent(RDX_PRIVATE_MAGIC, s.rdx, m.data(), static_cast<int>(m.size()));
}

void sendPause(Session& s, Connection& c) {
    if (!c.pauseSent) {
        sendUrgent(s, bare(kPause, c.index));
        c.pauseSent = true;
    }
}

void sendResume(Session& s, Connection& c) {
    if (c.pauseSent) {
        sendUrgent(s, bare(kResume, c.index));
        c.pauseSent = false;
    }
}

// PAUSE when more than the high-water mark waits for a slot's local socket (in its buffer and
// unread in the channel), RESUME below the low-water mark.
void gateOnWaiting(Session& s, Connection& c, uint64_t waiting) {
    if (waiting > s.high) {
        sendPause(s, c);
    } else if (waiting < s.low) {
        sendResume(s, c);
    }
}

void wakeSender() {
    M().senderCv.notify_one();
}

void wakeSession(int sid) {
    if (sid < 0 || sid >= PTNL_MAX_SESSIONS) {
        return;
    }
    SessionThreads& t = M().threads[sid];
    {
        // A waiter between its check and its wait holds the mutex: it sees the change or the
        // notification.
        std::lock_guard lock(t.stopMu);
    }
    t.stopCv.notify_all();
    if (t.wake) {
        t.wake->signal();
    }
}

bool waitForStop(int sid, int ms) {
    SessionThreads& t = M().threads[sid];
    Session* s = session(sid);
    auto told = [&] { return !t.running || s == nullptr || !s->inUse || s->closed; };
    std::unique_lock lock(t.stopMu);
    return t.stopCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), told);
}

// ---- Reading the channel ---------------------------------------------------------------------

namespace {
// The channel is read in steps of this length, so that a stop is seen between them.
constexpr int kReadStepMs = 100;
}  // namespace

int readFull(int sid, uint8_t* buf, size_t n) {
    Session& s = M().table[sid];
    SessionThreads& t = M().threads[sid];
    size_t got = 0;
    while (got < n) {
        if (!t.running) {
            return -2;  // asked to stop: the dispatcher ends
        }
        if (s.closed) {
            return -1;
        }
        // Sleep until the rest is there: one wake per message, not one per packet of it.
        if (io().waitData && io().waitData(s.rdx, n - got, kReadStepMs) == RDX_ER_TIMEOUT) {
            t.alive = true;
            continue;
        }
        const int r = io().read(s.rdx, reinterpret_cast<char*>(buf + got),
                                static_cast<int>(n - got), kReadStepMs);
        t.alive = true;
        if (r == RDX_ER_TIMEOUT) {
            continue;
        }
        if (r < 0) {
            return r;
        }
        if (r == 0) {
            continue;
        }
        got += static_cast<size_t>(r);
    }
    return 0;
}

namespace {

// The device connects tunnel connections only to its own loopback address.
bool deviceTargetAllowed(const sockaddr_in& a) {
    return a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// The device role's port map (see ptnl_device_set_port_map).
std::mutex gPortMapLock;
std::vector<std::pair<uint16_t, uint16_t>> gPortMap;  // guarded by gPortMapLock

uint16_t devicePort(uint16_t asked) {
    std::lock_guard lock(gPortMapLock);
    for (const auto& [from, to] : gPortMap) {
        if (from == asked) {
            return to;
        }
    }
    return asked;
}

void onOpen(int sid, Session& s, uint8_t slot, const uint8_t* payload, size_t len) {
    if (!s.device || len < kOpenPayload) {
        // An agent opens nothing its peer asks for; a short OPEN is refused the same way.
        sendBare(s, kClose, slot);
        return;
    }
    sockaddr_in target = openTarget(payload);
    target.sin_port = htons(devicePort(ntohs(target.sin_port)));
    {
        std::lock_guard lock(M().gLock);
        Connection& c = s.conns[slot];
        if (c.state == SlotState::Open) {
            const int fd = c.localSocket;
            if (fd >= 0) {
                shutdown(fd, SHUT_WR);
            }
            closeSlot(c);
        }
    }
    int fd = -1;
    if (deviceTargetAllowed(target)) {
        // The connect does not wait: one service slow to take a connection (a full listen queue
        // drops the handshake, and the kernel tries again a second later) must not hold up the
        // messages of the session's other connections. Bytes for the slot wait in its buffer
        // until the connection is up; one that fails to come up ends the slot with a CLOSE (the
        // local reader sees its error).
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        sendBare(s, kClose, slot);
        return;
    }
    std::lock_guard lock(M().gLock);
    openSlot(sid, s.conns[slot], slot, fd);
    stampIo(s);
}

// What a flush of a slot's buffer came to.
enum class Flushed {
    Skipped,  // the slot takes no bytes now (closing, not set up) or its socket took none
    Partly,   // some bytes are left in the buffer
    Done,     // the buffer is empty, or the socket failed and the slot no longer writes
    Closed,   // the slot closed: its CLOSE is to be sent, without the locks
};

// Writes what a slot's buffer holds to its local socket and decides PAUSE, RESUME and CREDIT
// from what is left. The caller holds pauseLock.
Flushed flushSlot(Session& s, Connection& c) {
    Module& m = M();
    std::unique_lock lock(m.gLock);
    const int fd = c.localSocket;
    if (c.state != SlotState::Open || c.writeFinished || fd < 0 || !c.bufferReady) {
        return Flushed::Skipped;
    }
    const int64_t n = SocketBuffer_Send(&c.toLocal, fd);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return Flushed::Skipped;
        }
        if (c.readFinished) {
            closeSlot(c);
            return Flushed::Closed;
        }
        c.writeFinished = true;
        return Flushed::Done;
    }
    if (n > 0) {
        stampIo(s);
    }
    m.flushedSinceCredit += static_cast<uint64_t>(n);
    const uint64_t left = SocketBuffer_Size(&c.toLocal);
    lock.unlock();
    const uint64_t total = left + unreadBytes(s.rdx);
    lock.lock();
    if (c.state != SlotState::Open) {
        return Flushed::Done;
    }
    if (left == 0 && c.peerEof) {
        if (c.readFinished) {
            closeSlot(c);
        } else {
            c.writeFinished = true;
            shutdown(fd, SHUT_WR);
        }
    } else {
        gateOnWaiting(s, c, total);
    }
    if (m.flushedSinceCredit >= kCreditEvery && total > s.low) {
        m.flushedSinceCredit = 0;
        if (c.pauseSent) {
            sendUrgent(s, bare(kCredit, c.index));
        }
    }
    return left > 0 ? Flushed::Partly : Flushed::Done;
}

// DATA goes to the local socket at once, on the thread that read it from the channel, when the
// socket takes it; what it does not take waits in the slot's buffer for the sender. Handing every
// message to the sender cost a wake of two threads per message, more than the write.
void onData(Session& s, uint8_t slot, const uint8_t* payload, size_t len) {
    Module& m = M();
    Connection& c = s.conns[slot];
    Flushed outcome;
    {
        std::lock_guard pause(m.pauseLock);
        uint64_t size = 0;
        {
            std::lock_guard lock(m.gLock);
            if (c.state != SlotState::Open || c.localSocket < 0 || c.writeFinished ||
                !c.bufferReady) {
                return;
            }
            if (len > 0) {
                SocketBuffer_Push(&c.toLocal, payload, len);
            }
            size = SocketBuffer_Size(&c.toLocal);
        }
        outcome = flushSlot(s, c);
        if (outcome == Flushed::Skipped) {
            // The socket took nothing: PAUSE or RESUME from what waits, as the sender will.
            gateOnWaiting(s, c, size + unreadBytes(s.rdx));
        }
    }
    if (outcome == Flushed::Closed) {
        sendBare(s, kClose, c.index);
    } else if (outcome != Flushed::Done) {
        wakeSender();
    }
}

// EOF, CLOSE and the gate messages change an open slot only.
void onEof(Connection& c) {
    std::lock_guard lock(M().gLock);
    if (c.state == SlotState::Open) {
        c.peerEof = true;
    }
    wakeSender();
}

void onClose(Connection& c) {
    std::lock_guard lock(M().gLock);
    if (c.state == SlotState::Open) {
        const int fd = c.localSocket;
        if (fd >= 0) {
            shutdown(fd, SHUT_WR);
        }
        closeSlot(c);
    }
}

void onGate(int sid, Connection& c, uint8_t type) {
    {
        std::lock_guard lock(M().gLock);
        if (c.state != SlotState::Open) {
            return;
        }
        switch (type) {
            case kPause:
                c.gate = gateAfterPause(c.gate);
                return;
            case kResume:
                c.gate = ReadGate::Fresh;
                break;
            default:  // CREDIT
                c.gate = ReadGate::OneMore;
                break;
        }
    }
    wakeSession(sid);  // the reader watches the socket again
}

void onProbe(int sid, Session& s, const uint8_t* payload, size_t len);

}  // namespace

void dispatch(int sid) {
    Session& s = M().table[sid];
    SessionThreads& t = M().threads[sid];
    std::vector<uint8_t> payload(kPayloadBuffer);
    uint8_t head[kHeaderSize];
    while (s.inUse && t.running) {
        if (readFull(sid, head, kHeaderSize) < 0) {
            break;
        }
        const Header h = getHeader(head);
        size_t len = h.length;
        if (len > payload.size()) {
            // Longer than any peer sends: read it and drop it.
            bool ok = true;
            while (len > 0 && ok) {
                const size_t part = len < payload.size() ? len : payload.size();
                ok = readFull(sid, payload.data(), part) == 0;
                len -= part;
            }
            if (!ok) {
                break;
            }
            continue;
        }
        if (len > 0 && readFull(sid, payload.data(), len) < 0) {
            break;
        }
        Connection& c = s.conns[h.slot];
        switch (h.type) {
            case kOpen:
                onOpen(sid, s, h.slot, payload.data(), len);
                break;
            case kData:
                onData(s, h.slot, payload.data(), len);
                break;
            case kEof:
                onEof(c);
                break;
            case kClose:
                onClose(c);
                break;
            case kPause:
            case kResume:
            case kCredit:
                onGate(sid, c, h.type);
                break;
            case kProbe:
                onProbe(sid, s, payload.data(), len);
                break;
            default:
                // An unknown type costs a pause; a stop ends it at once.
                waitForStop(sid, timings().unknownTypePauseMs);
                break;
        }
    }
}

// Device-side probe answers; the testing seam may break them.
std::atomic<int> gBreakProbe{0};

namespace {

void onProbe(int sid, Session& s, const uint8_t* payload, size_t len) {
    if (len < kProbePayload || getU16(payload + 4) != getU16(payload + 6)) {
        return;
    }
    const uint32_t t1 = chain(getU32(payload));
    {
        std::lock_guard lock(M().probeLock);
        for (ProbeToken& p : M().probeTokens) {
            if (!p.inUse) {
                p.inUse = true;
                p.expected = chain(t1);
                p.sid = sid;
                break;
            }
        }
    }
    sendUrgent(s, probeReply(gBreakProbe ? t1 + 1 : t1, M().probePort));
}

}  // namespace

// ---- Local reader ----------------------------------------------------------------------------

namespace {

// Errors of a connection that failed to come up (the device's connects do not wait).
bool connectFailed(int err) {
    return err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH || err == ENETUNREACH;
}

// Waits on the session's wake event for at most ms (a stop, a new slot, a reopened gate end the
// wait early) and drains it.
void waitOnWake(SessionThreads& t, int ms) {
    pollfd p{t.wake->fd(), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        t.wake->drain();
    }
}

// True while the channel holds more unsent and unacknowledged bytes than the session's path
// allows; the bound (reading goes on below it), the mark below which a throttled reader is woken
// and the longest wait before looking again are set.
bool throttled(uint8_t mode, const RDXPrivateStatus& q, uint64_t* bound, uint64_t* resumeBelow,
               int* stepMs) {
    // What the channel's window holds (its send limit in packets, ten to spare). On a path whose
    // product of rate and round trip is large, the fixed bounds would leave the pipe empty, so
    // they are floors.
    const uint64_t window = kRelayQueueSlack + kRdxPacketPayload * uint64_t{q.sendLimit};
    if (mode == NETC_MODE_LAN || mode == NETC_MODE_P2P) {
        *stepMs = mode == NETC_MODE_LAN ? kLanThrottleStepMs : kP2PThrottleStepMs;
        *bound = std::max<uint64_t>(kDirectQueueLimit, 2 * window);
        *resumeBelow = *bound;
    } else {
        *stepMs = kRelayThrottleStepMs;
        *bound = window;
        *resumeBelow = window - window / kRelayResumeDivisor;
    }
    return q.unackedBytes >= *bound;
}

}  // namespace

void readerLoop(int sid) {
    rado_platform_set_thread_name("tnl_read_socket");
    Module& m = M();
    Session& s = m.table[sid];
    SessionThreads& t = m.threads[sid];
    if (s.directLan) {
        return;
    }
    const uint8_t mode = s.mode;
    std::vector<uint8_t> buf(kHeaderSize + kMaxData);
    std::vector<pollfd> fds;
    std::vector<int> slots;  // slots[k] is the slot of fds[k + 1]
    bool endSession = false;
    while (s.inUse && t.running && !endSession) {
        t.alive = true;
        fds.clear();
        slots.clear();
        fds.push_back(pollfd{t.wake->fd(), POLLIN, 0});
        {
            std::lock_guard lock(m.gLock);
            for (int i = 0; i < kSlots; ++i) {
                Connection& c = s.conns[i];
                const int fd = c.localSocket;
                if (c.state == SlotState::Open && !c.readFinished && fd >= 0 &&
                    c.gate != ReadGate::Held) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                    slots.push_back(i);
                }
            }
        }
        int ready = poll(fds.data(), fds.size(), kReaderPollMs);
        if (ready < 0) {
            if (errno != EINTR) {
                waitForStop(sid, kReaderPollMs);
            }
            continue;
        }
        if (fds[0].revents != 0) {
            t.wake->drain();
            --ready;
        }
        if (slots.empty()) {
            continue;
        }
        RDXPrivateStatus st{};
        if (io().privateStatus(RDX_PRIVATE_MAGIC, s.rdx, &st) < 0) {
            break;
        }
        for (size_t k = 0; k < slots.size() && ready > 0; ++k) {
            const pollfd& p = fds[k + 1];
            if (p.revents == 0) {
                continue;
            }
            --ready;
            Connection& c = s.conns[slots[k]];
            ssize_t n = 0;
            int err = 0;
            {
                std::lock_guard lock(m.gLock);
                // The slot may have been closed (and its number reused) since the poll.
                if (c.state != SlotState::Open || c.localSocket != p.fd || c.readFinished ||
                    c.gate == ReadGate::Held) {
                    continue;
                }
                n = recv(p.fd, buf.data() + kHeaderSize, kMaxData, MSG_DONTWAIT);
                err = errno;
                if (n > 0) {
                    c.gate = gateAfterRead(c.gate);
                }
            }
            if (n > 0) {
                stampIo(s);
                putHeader(buf.data(), Header{kData, c.index, static_cast<uint16_t>(n)});
                if (io().write(s.rdx, reinterpret_cast<const char*>(buf.data()),
                               static_cast<int>(n + kHeaderSize)) < 0) {
                    break;
                }
                continue;
            }
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
                continue;
            }
            bool closeNow = false;
            {
                std::lock_guard lock(m.gLock);
                if (c.state != SlotState::Open) {
                    continue;
                }
                c.readFinished = true;
                // A connection that never came up carried nothing either way: it ends at once.
                closeNow = c.writeFinished || (n < 0 && connectFailed(err));
            }
            const int r = sendBare(s, closeNow ? kClose : kEof, c.index);
            if (closeNow || r < 0) {
                std::lock_guard lock(m.gLock);
                closeSlot(c);
            }
            if (r < 0) {
                endSession = true;
                break;
            }
        }
        // Throttle: keep the channel's send queue bounded.
        while (s.inUse && t.running && !endSession) {
            RDXPrivateStatus q{};
            uint64_t bound = 0;
            uint64_t resumeBelow = 0;
            int stepMs = 0;
            if (io().privateStatus(RDX_PRIVATE_MAGIC, s.rdx, &q) < 0 ||
                !throttled(mode, q, &bound, &resumeBelow, &stepMs)) {
                break;
            }
            // The acknowledgement that makes room ends the wait; a stop is seen within the step,
            // and the bound is looked at again after it, whatever room there is.
            const int r = io().waitRoom ? io().waitRoom(s.rdx, resumeBelow, stepMs) : -1;
            if (r != 0 && r != RDX_ER_TIMEOUT) {
                waitOnWake(t, stepMs);
            }
        }
    }
    std::lock_guard lock(m.gLock);
    for (Connection& c : s.conns) {
        closeSlot(c);
    }
    s.inUse = false;
    wakeSession(sid);
}

// ---- Sender ----------------------------------------------------------------------------------

namespace {

void senderLoop() {
    rado_platform_set_thread_name("tnl_sender");
    Module& m = M();
    std::unique_lock wait(m.senderMu);
    while (m.senderRunning) {
        m.senderCv.wait_for(wait, kSenderPass);
        if (!m.senderRunning) {
            break;
        }
        for (int sid = 0; sid < m.sessions; ++sid) {
            Session& s = m.table[sid];
            if (!s.inUse || s.directLan) {
                continue;
            }
            for (Connection& c : s.conns) {
                if (c.state != SlotState::Open || c.writeFinished) {
                    continue;
                }
                Flushed outcome;
                {
                    std::lock_guard pause(m.pauseLock);
                    outcome = flushSlot(s, c);
                }
                if (outcome == Flushed::Closed) {
                    sendBare(s, kClose, c.index);
                }
            }
        }
    }
}

void delayLoop() {
    rado_platform_set_thread_name("tnl_delaychnl");
    Module& m = M();
    while (m.senderRunning) {
        {
            std::unique_lock wait(m.ageMu);
            if (m.ageCv.wait_for(wait, kAgeingStep, [&] { return !m.senderRunning; })) {
                break;
            }
        }
        std::lock_guard lock(m.gLock);
        bool freed = false;
        for (int sid = 0; sid < m.sessions; ++sid) {
            Session& s = m.table[sid];
            if (!s.inUse) {
                continue;
            }
            for (Connection& c : s.conns) {
                const SlotState st = c.state;
                if (st != SlotState::Free && st != SlotState::Open) {
                    c.state = agedOnce(st);
                    freed = freed || c.state == SlotState::Free;
                }
            }
        }
        if (freed) {
            m.slotFreed.notify_all();
        }
    }
}

void statThread(int sid) {
    rado_platform_set_thread_name("tnl_sessionstat");
    Module& m = M();
    if (Session* s = session(sid)) {
        s->closed = true;
        wakeSession(sid);
    }
    PeerTunnelStatusCallback cb = nullptr;
    void* arg = nullptr;
    {
        std::lock_guard lock(m.callbackLock);
        cb = m.statusCb;
        arg = m.statusArg;
    }
    if (cb) {
        cb(PTNL_ER_SESSION_LOST, sid, arg);
    }
}

}  // namespace

void joinThread(std::thread& t) {
    if (!t.joinable()) {
        return;
    }
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

void sessionStatus(int32_t sid, int32_t error) {
    (void)error;
    Module& m = M();
    Session* s = session(sid);
    if (!s || !m.initialised) {
        return;
    }
    s->closed = true;
    wakeSession(sid);
    bool hasCb = false;
    {
        std::lock_guard lock(m.callbackLock);
        hasCb = m.statusCb != nullptr;
    }
    if (m.noTimeout || !hasCb) {
        return;
    }
    std::vector<Module::StatThread> finished;
    {
        std::lock_guard lock(m.statThreadsLock);
        auto& all = m.statThreads;
        const auto split = std::stable_partition(all.begin(), all.end(),
                                                 [](const auto& t) { return !t.done->load(); });
        std::move(split, all.end(), std::back_inserter(finished));
        all.erase(split, all.end());
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([sid, done] {
                statThread(sid);
                done->store(true);
            });
            all.push_back({std::move(thread), std::move(done)});
        } catch (const std::system_error&) {
        }
    }
    for (Module::StatThread& t : finished) {
        joinThread(t.thread);
    }
}

bool startSessionThreads(int sid, bool agent) {
    Module& m = M();
    SessionThreads& t = m.threads[sid];
    try {
        if (agent) {
            t.handler = std::thread([sid] {
                rado_platform_set_thread_name("tnl_agt_tnlhdlr");
                dispatch(sid);
                M().threads[sid].running = false;
                wakeSession(sid);
            });
        }
        t.reader = std::thread(readerLoop, sid);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void stopSessionThreads(int sid) {
    SessionThreads& t = M().threads[sid];
    t.running = false;
    wakeSession(sid);
    joinThread(t.handler);
    joinThread(t.reader);
}

// Closes every open tunnel session (agent sessions and device sessions alike) and joins their
// threads.
void closeAllSessions() {
    Module& m = M();
    if (!m.table) {
        return;
    }
    for (int sid = 0; sid < m.sessions; ++sid) {
        Session& s = m.table[sid];
        SessionThreads& t = m.threads[sid];
        const bool had = s.inUse || t.running || t.handler.joinable() || t.reader.joinable();
        if (!had) {
            continue;
        }
        NETC_Session_Check_ByCallBackFn(sid, nullptr);
        s.inUse = false;
        t.running = false;
        wakeSession(sid);
        const bool device = s.device;
        const int rdx = s.rdx;
        if (rdx >= 0 && !device) {
            RDX_Abort(rdx);
        }
        if (device) {
            RDX_Create_Exit(sid, 0);  // a handler still waiting for the channel
        }
        stopSessionThreads(sid);
        closeLanOfSession(sid);
        resetSession(s);
        if (!device) {
            NETC_Session_Close(sid);
        }
    }
}

int commonInitialize(int n) {
    Module& m = M();
    // Each session's reader waits on a wake event; they are kept for the process once made.
    for (int sid = 0; sid < n; ++sid) {
        SessionThreads& t = m.threads[sid];
        if (!t.wake) {
            t.wake = std::make_unique<netc::WakeEvent>();
        }
        if (!t.wake->valid()) {
            t.wake.reset();
            return PTNL_ER_SOCKET;
        }
    }
    if (!m.mapAcceptWake.valid() || !m.proxyWake.valid() || !m.deviceWake.valid()) {
        return PTNL_ER_SOCKET;
    }
    {
        std::lock_guard lock(m.connectingLock);
        for (ConnectingInfo& c : m.connecting) {
            c = ConnectingInfo{};
        }
    }
    NETC_Set_Max_Session_Number(n);
    int r = m.useFirstInitialiser ? NETC_Initialize(0, nullptr, nullptr, nullptr, nullptr)
                                  : NETC_Initialize2(0);
    if (r < 0) {
        return r;
    }
    r = RDX_Initialize();
    if (r < 0) {
        NETC_DeInitialize();
        return r;
    }
    if (FILE* f = std::fopen("notimeout", "r")) {
        std::fclose(f);
        m.noTimeout = true;
    } else {
        m.noTimeout = false;
    }
    m.sessions = n;
    m.table.reset(new Session[static_cast<size_t>(n)]);
    for (int i = 0; i < kMappings; ++i) {
        m.lanMappings[i] = LanMapping{};
    }
    {
        std::lock_guard lock(m.probeLock);
        for (ProbeToken& p : m.probeTokens) {
            p = ProbeToken{};
        }
    }
    for (SessionThreads& t : m.threads) {
        t.sid = -1;
        t.running = false;
        t.alive = false;
    }
    m.initialised = true;
    m.senderRunning = true;
    try {
        m.sender = std::thread(senderLoop);
        m.delay = std::thread(delayLoop);
    } catch (const std::system_error&) {
        return PTNL_ER_THREAD;
    }
    return 0;
}

void commonTeardown() {
    Module& m = M();
    m.senderRunning = false;
    { std::lock_guard lock(m.ageMu); }
    m.ageCv.notify_all();
    wakeSender();
    joinThread(m.sender);
    joinThread(m.delay);
    std::vector<Module::StatThread> stats;
    {
        std::lock_guard lock(m.statThreadsLock);
        stats.swap(m.statThreads);
    }
    for (Module::StatThread& t : stats) {
        joinThread(t.thread);
    }
    m.table.reset();
    RDX_DeInitialize();
    NETC_DeInitialize();
    m.initialised = false;
}

}  // namespace ptnl

using namespace ptnl;

extern "C" {

void PeerTunnelServer_GetStatus(PeerTunnelStatusCallback callback, void* userArg) {
    std::lock_guard lock(M().callbackLock);
    M().statusCb = callback;
    M().statusArg = userArg;
}

void PeerTunnelAgent_GetStatus(PeerTunnelStatusCallback callback, void* userArg) {
    PeerTunnelServer_GetStatus(callback, userArg);
}

int PeerTunnel_SetBufSize(int sessionId, int size) {
    Session* s = session(sessionId);
    if (!s || size <= 0) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (!s->inUse) {
        return PTNL_ER_SESSION_NOT_IN_USE;
    }
    s->high = static_cast<uint64_t>(size);
    s->low = static_cast<uint32_t>(static_cast<uint64_t>(size) * 4 / 5);
    return 0;
}

int PeerTunnel_LastIOTime(int sessionId) {
    Session* s = session(sessionId);
    if (!s) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (!s->inUse) {
        return PTNL_ER_SESSION_NOT_IN_USE;
    }
    return static_cast<int>(s->lastIo.load());
}

unsigned PeerTunnel_Version(void) {
    return PTNL_VERSION_WORD;
}

int PeerTunnel_SetMaster(int value, unsigned magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return -1;
    }
    M().useFirstInitialiser = value != 0;
    return 0;
}

unsigned PeerTunnel_GetTickCount(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

// The SDK's exported sleep for its callers; nothing in the module calls it.
void p2p_mSecSleep(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void PeerTunnelAgent_Set_Log_Path(const char*) {}

void ptnl_device_set_port_map(const uint16_t* from, const uint16_t* to, int count) {
    std::lock_guard lock(gPortMapLock);
    gPortMap.clear();
    for (int i = 0; from && to && i < count; ++i) {
        gPortMap.emplace_back(from[i], to[i]);
    }
}

}  // extern "C"
