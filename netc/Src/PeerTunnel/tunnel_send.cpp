// Sending on a session's channel (bare messages and the urgent PAUSE, RESUME and CREDIT), and
// the bytes of DATA to the slots' local sockets: at once by the thread that read them from the
// channel, what a socket did not take by the process-wide sender ("tnl_sender").
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"

namespace ptnl {

namespace {

// The sender runs at least this often, and sooner when DATA wakes it.
constexpr auto kSenderPass = std::chrono::milliseconds(20);
// A paused slot gets one CREDIT per this many bytes flushed to its local socket (one full DATA
// message and a little more), while its bytes stay above the low-water mark.
constexpr uint64_t kCreditEvery = 8197;

}  // namespace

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

// ---- Sender ----------------------------------------------------------------------------------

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

}  // namespace ptnl
