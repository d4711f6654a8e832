// The dispatcher of a session's tunnel messages: it reads them from the channel and handles OPEN
// (the device role connects to its own services), DATA, EOF, CLOSE, the gate messages and the
// LAN probe. Also the device role's port map.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"

namespace ptnl {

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

}  // namespace ptnl

using namespace ptnl;

extern "C" {

void ptnl_device_set_port_map(const uint16_t* from, const uint16_t* to, int count) {
    std::lock_guard lock(gPortMapLock);
    gPortMap.clear();
    for (int i = 0; from && to && i < count; ++i) {
        gPortMap.emplace_back(from[i], to[i]);
    }
}

}  // extern "C"
