// A session's local reader ("tnl_read_socket"): it reads the local sockets of the session's open
// slots into DATA on the channel, ends them with EOF or CLOSE, and keeps the channel's send queue
// bounded (the read throttle).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"

namespace ptnl {

namespace {

// The reader's wait for its local sockets in one pass, and its wait when it watches none.
constexpr int kReaderPollMs = 100;
// The read throttle keeps the channel's queue of unsent and unacknowledged bytes bounded when the
// network is slower than the local application. On LAN and P2P paths: below about a hundred
// full DATA messages (8,196 bytes each), or two of the channel's windows when they hold more.
constexpr uint64_t kDirectQueueLimit = 824000;
constexpr int kLanThrottleStepMs = 10;
constexpr int kP2PThrottleStepMs = 50;
// On relays: no more than ten packets (of 1,280 bytes) beyond the channel's send limit in
// packets. Either bound is looked at again when acknowledgements make room (on relays, room for
// an eighth of the bound; on LAN and P2P paths, room for a whole batch of reads; see below) and
// when the channel's window grows (the bounds follow it), and at the latest every 10 ms (LAN) or
// 50 ms (P2P and relays): a throttled reader that looked every few milliseconds was woken several
// times for each batch it read, each wake costing more than the batch's reads.
constexpr uint64_t kRelayQueueSlack = 12800;
constexpr uint64_t kRdxPacketPayload = 1280;
constexpr int kRelayThrottleStepMs = 50;
// A reader throttled on a relay goes on once the queue is an eighth of its bound below it: there
// the bound is about the channel's window, so an acknowledgement (every few packets) makes room
// for no more than one read, and waking at each cost the sending end more than the reads did.
constexpr uint64_t kRelayResumeDivisor = 8;
// The reader reads a socket again at once after a read that filled its message, and writes what
// one pass read to the channel in one go: up to this many DATA messages.
constexpr size_t kBatchMessages = 16;
constexpr size_t kMessageSize = kHeaderSize + kMaxData;
// Passes that read again without polling before the reader polls all its sockets (and its wake
// event) once more.
constexpr int kMaxPassesWithoutPoll = 16;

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
        // Room for a whole batch of reads, not one message at each acknowledgement.
        *resumeBelow = *bound - kBatchMessages * kMessageSize;
    } else {
        *stepMs = kRelayThrottleStepMs;
        *bound = window;
        *resumeBelow = window - window / kRelayResumeDivisor;
    }
    return q.unackedBytes >= *bound;
}

// How many DATA messages one read of a slot's socket may fill: one while the peer lets the slot
// read only once more, else as many as fit the batch's free bytes and the room the read throttle
// leaves (one at least, as a read of a single message always went).
size_t readMessages(ReadGate gate, size_t batchFree, uint64_t room) {
    if (gate == ReadGate::OneMore) {
        return 1;
    }
    const uint64_t fit = std::min<size_t>(batchFree / kMessageSize, kBatchMessages);
    return static_cast<size_t>(std::max<uint64_t>(1, std::min(room / kMaxData, fit)));
}

}  // namespace

size_t frameRead(uint8_t slot, uint8_t* at, size_t n) {
    size_t used = 0;
    while (n > 0) {
        const size_t take = std::min(n, kMaxData);
        putHeader(at + used, Header{kData, slot, static_cast<uint16_t>(take)});
        used += kHeaderSize + take;
        n -= take;
    }
    return used;
}

void readerLoop(int sid) {
    rado_platform_set_thread_name("tnl_read_socket");
    Module& m = M();
    Session& s = m.table[sid];
    SessionThreads& t = m.threads[sid];
    if (s.directLan) {
        return;
    }
    const uint8_t mode = s.mode;
    // DATA messages read in one pass, written to the channel together.
    std::vector<uint8_t> batch(kBatchMessages * kMessageSize);
    size_t used = 0;
    std::vector<pollfd> fds;
    std::vector<int> slots;  // slots[k] is the slot of fds[k + 1]
    std::vector<char> more;  // more[k]: the last read of slots[k] filled its messages
    iovec vectors[kBatchMessages];
    bool endSession = false;
    bool writeFailed = false;
    int passesWithoutPoll = 0;
    bool haveStatus = false;  // st below is the throttle's last look at the channel
    RDXPrivateStatus st{};
    // Writes the DATA read so far to the channel; false when the channel refused it.
    auto flush = [&]() {
        if (used == 0) {
            return true;
        }
        const int r =
            io().write(s.rdx, reinterpret_cast<const char*>(batch.data()), static_cast<int>(used));
        used = 0;
        return r >= 0;
    };
    while (s.inUse && t.running && !endSession) {
        t.alive = true;
        int ready = 0;
        const bool anyMore = std::find(more.begin(), more.end(), char{1}) != more.end();
        if (anyMore && passesWithoutPoll < kMaxPassesWithoutPoll) {
            // A slot's socket most likely holds more: read it again without polling. New slots,
            // reopened gates and the other sockets are seen at the latest after a few passes.
            ++passesWithoutPoll;
            fds[0].revents = 0;
            for (size_t k = 0; k < slots.size(); ++k) {
                fds[k + 1].revents = more[k] != 0 ? POLLIN : 0;
                ready += more[k] != 0 ? 1 : 0;
            }
        } else {
            passesWithoutPoll = 0;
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
            more.assign(slots.size(), 0);
            ready = poll(fds.data(), fds.size(), kReaderPollMs);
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
        }
        std::fill(more.begin(), more.end(), 0);
        if (slots.empty()) {
            continue;
        }
        if (!haveStatus && io().privateStatus(RDX_PRIVATE_MAGIC, s.rdx, &st) < 0) {
            break;
        }
        haveStatus = false;
        // What this pass may read beyond one message per ready slot: the room the read throttle
        // leaves in the channel's queue.
        uint64_t bound = 0;
        uint64_t resumeBelow = 0;
        int stepMs = 0;
        throttled(mode, st, &bound, &resumeBelow, &stepMs);
        uint64_t room = bound > st.unackedBytes ? bound - st.unackedBytes : 0;
        bool readAny = false;
        for (size_t k = 0; k < slots.size() && ready > 0; ++k) {
            const pollfd& p = fds[k + 1];
            if (p.revents == 0) {
                continue;
            }
            --ready;
            Connection& c = s.conns[slots[k]];
            if (used + kMessageSize > batch.size() && !flush()) {
                writeFailed = true;
                break;
            }
            ssize_t n = 0;
            int err = 0;
            bool firstRead = true;
            {
                std::lock_guard lock(m.gLock);
                // The slot may have been closed (and its number reused) since the poll. One read
                // fills as many DATA messages as the gate, the batch and the room allow, each
                // message's bytes behind its header; a read that filled them all is followed by
                // another at once (while they still allow one), a shorter one means the socket is
                // most likely empty.
                while (c.state == SlotState::Open && c.localSocket == p.fd && !c.readFinished &&
                       c.gate != ReadGate::Held) {
                    const size_t messages = readMessages(c.gate, batch.size() - used, room);
                    for (size_t i = 0; i < messages; ++i) {
                        vectors[i] = iovec{batch.data() + used + i * kMessageSize + kHeaderSize,
                                           kMaxData};
                    }
                    msghdr msg{};
                    msg.msg_iov = vectors;
                    msg.msg_iovlen = messages;
                    n = recvmsg(p.fd, &msg, MSG_DONTWAIT);
                    err = errno;
                    firstRead = false;
                    if (n <= 0) {
                        break;
                    }
                    c.gate = gateAfterRead(c.gate);
                    used += frameRead(c.index, batch.data() + used, static_cast<size_t>(n));
                    room -= std::min<uint64_t>(room, static_cast<uint64_t>(n));
                    readAny = true;
                    more[k] = static_cast<size_t>(n) == messages * kMaxData ? 1 : 0;
                    if (more[k] == 0 || used + kMessageSize > batch.size() || room < kMaxData) {
                        break;
                    }
                }
            }
            if (n > 0 || firstRead) {
                continue;
            }
            more[k] = 0;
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
            // The slot's DATA goes before its EOF or CLOSE.
            if (!flush()) {
                writeFailed = true;
                break;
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
        if (readAny) {
            stampIo(s);
        }
        if (!writeFailed && !endSession && !flush()) {
            writeFailed = true;
        }
        if (writeFailed) {
            // The channel refused DATA: the status below ends the reader when the channel is
            // gone.
            writeFailed = false;
            std::fill(more.begin(), more.end(), 0);
        }
        // Throttle: keep the channel's send queue bounded. Once throttled, the reader goes on
        // only when the queue fell below the mark that leaves room for a batch of reads (on a
        // relay, an eighth of the bound), also after a step that ended without an
        // acknowledgement: reading whatever little room a step found costs a read and a write for
        // a message or two each time.
        bool waited = false;
        while (s.inUse && t.running && !endSession) {
            RDXPrivateStatus q{};
            if (io().privateStatus(RDX_PRIVATE_MAGIC, s.rdx, &q) < 0) {
                break;
            }
            const bool held = throttled(mode, q, &bound, &resumeBelow, &stepMs);
            if (!held && (!waited || q.unackedBytes < resumeBelow)) {
                st = q;
                haveStatus = true;
                break;
            }
            waited = true;
            // The acknowledgement that makes room, or one that grows the window (which the bound
            // and the mark follow), ends the wait; a stop is seen within the step.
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

}  // namespace ptnl
