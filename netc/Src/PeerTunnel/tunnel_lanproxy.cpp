// Direct-LAN proxy: on a LAN session whose probe succeeded, connections accepted on a mapped
// port are paired with plain TCP connections to the device; "tnl_map_accept" accepts and
// connects, "tnl_tcp_proxy" copies both directions.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"

namespace ptnl {

namespace {

// Both threads re-check their sets at least this often (changes also wake them at once).
constexpr int kProxyPollMs = 200;
// Bytes one copy step moves from one side to the other.
constexpr size_t kCopyStep = 8196;
// Direct-LAN connects still in progress, at most.
constexpr size_t kMaxPendingConnects = 256;

// The entry owns both sockets until activate() hands them to the slot, whose number freeSlot() has
// already reserved; from then on closePair() closes them.
struct Pending {
    int sid;
    int device;
    int local;
    int slot;
};

// Both callers hold gLock, under which the proxy thread reads these fields. The write sides start
// idle, so POLLOUT is not asked for until a send falls short; a socket with room would otherwise
// end every poll at once.
void activate(Connection& c, int local, int device) {
    c.pairLocal = local;
    c.pairDevice = device;
    c.state = SlotState::Open;
    c.pairActive = true;
    c.localWriteIdle = true;
    c.deviceWriteIdle = true;
    M().proxyWake.signal();  // "tnl_tcp_proxy" copies for the new pair at once
}

// Waits on a wake event for at most ms and drains it.
void waitOn(netc::WakeEvent& wake, int ms) {
    pollfd p{wake.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        wake.drain();
    }
}

// Errors after which the pair lives on: the bytes are kept and tried again. ENOBUFS and EINTR
// count too, since neither says that the connection is lost.
bool wouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR;
}

}  // namespace

void closePair(Session& s, Connection& c) {
    (void)s;
    // Leaves a slot that carries no pair as it is. Without this return, the end of the method
    // would free the slot of a closed tunnel connection that still has to age.
    if (c.pairLocal < 0 && c.pairDevice < 0 && !c.pairActive) {
        return;
    }
    if (c.pairLocal >= 0) {
        close(c.pairLocal);
    }
    if (c.pairDevice >= 0) {
        close(c.pairDevice);
    }
    c.pairLocal = c.pairDevice = -1;
    c.pairActive = false;
    c.pendingToDevice = c.pendingToLocal = false;
    c.localWriteIdle = c.deviceWriteIdle = false;
    c.localEnded = c.deviceEnded = false;
    c.toLocalRest.clear();
    c.toDeviceRest.clear();
    c.toLocalOffset = c.toDeviceOffset = 0;
    c.mappingIndex = 0;
    if (c.localSocket < 0) {
        releaseSlot(c);  // a pair's slot is reusable at once
    }
}

void mapAcceptLoop() {
    rado_platform_set_thread_name("tnl_map_accept");
    Module& m = M();
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    std::vector<int> owners;  // mapping index (>= 0) or -(pending index + 1)
    while (m.agentRunning) {
        fds.clear();
        owners.clear();
        fds.push_back(pollfd{m.mapAcceptWake.fd(), POLLIN, 0});
        owners.push_back(0);  // not read
        {
            // The lock covers only the building of the set. poll runs without it, so a mapping can
            // go or change before its event is handled, and it is looked up again below.
            std::lock_guard lock(m.gLock);
            for (int i = 0; i < kMappings; ++i) {
                if (m.lanMappings[i].inUse && m.lanMappings[i].listenSocket >= 0) {
                    fds.push_back(pollfd{m.lanMappings[i].listenSocket, POLLIN, 0});
                    owners.push_back(i);
                }
            }
        }
        for (size_t k = 0; k < pending.size(); ++k) {
            fds.push_back(pollfd{pending[k].device, POLLOUT, 0});
            // Pending entries count from -1 because 0 is a valid mapping index: entry 2 is stored
            // as -3 and read back as -(-3) - 1 = 2.
            owners.push_back(-static_cast<int>(k) - 1);
        }
        const int r = poll(fds.data(), fds.size(), kProxyPollMs);
        if (r <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            m.mapAcceptWake.drain();
        }
        std::vector<size_t> donePending;
        for (size_t k = 1; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            // Any event on a pending connect counts, also the error of a failed one. Such a pair
            // is activated like the others; the first recv or send on its device socket then
            // reports the error, and the pair is closed.
            if (owners[k] < 0) {
                const size_t pi = static_cast<size_t>(-owners[k] - 1);
                Pending& p = pending[pi];
                std::lock_guard lock(m.gLock);
                if (Session* s = session(p.sid); s && s->inUse) {
                    activate(s->conns[p.slot], p.local, p.device);
                } else {
                    close(p.local);
                    close(p.device);
                }
                donePending.push_back(pi);
                continue;
            }
            const int index = owners[k];
            const int fd = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::unique_lock lock(m.gLock);
            LanMapping& lm = m.lanMappings[index];
            Session* s = session(lm.sid);
            if (!lm.inUse || !s || !s->inUse) {
                close(fd);
                continue;
            }
            // The slot is taken before the lock is released, so that no other thread can reserve
            // it during the connect.
            const int slot = freeSlot(*s);
            if (slot < 0) {
                close(fd);
                continue;
            }
            Connection& c = s->conns[slot];
            c.mappingIndex = static_cast<uint32_t>(index);
            sockaddr_in dev{};
            dev.sin_family = AF_INET;
            dev.sin_addr.s_addr = lm.deviceAddress;
            dev.sin_port = htons(lm.devicePort);
            // Copied while locked, because the mapping may change once the lock is open.
            const int sid = lm.sid;
            lock.unlock();
            const int device = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Both sockets must be non-blocking: connect() then returns at once, and the sends in
            // pump() and flush(), which pass no MSG_DONTWAIT, cannot hold up the other pairs.
            bool ok = device >= 0 && setNonBlock(fd) >= 0 && setNonBlock(device) >= 0;
            int rc = ok ? connect(device, reinterpret_cast<sockaddr*>(&dev), sizeof dev) : -1;
            lock.lock();
            if (ok && rc == 0) {
                activate(c, fd, device);
            } else if (ok && errno == EINPROGRESS && pending.size() < kMaxPendingConnects) {
                // The usual result of a non-blocking connect: the pair waits here for POLLOUT.
                // With 256 already waiting, or on another error, the reserved slot is freed again
                // and the accepted connection closed.
                pending.push_back(Pending{sid, device, fd, slot});
            } else {
                releaseSlot(c);
                close(fd);
                if (device >= 0) {
                    close(device);
                }
            }
        }
        // The indices were collected in rising order, so erasing from the back keeps the remaining
        // ones right: with 0 and 2 done, erasing 0 first would move entry 2 to 1. Entries added in
        // this pass lie behind them and do not disturb this.
        for (auto it = donePending.rbegin(); it != donePending.rend(); ++it) {
            pending.erase(pending.begin() + static_cast<long>(*it));
        }
    }
    // Only unfinished connects are closed here; activated pairs belong to their slots.
    for (Pending& p : pending) {
        close(p.local);
        close(p.device);
    }
}

namespace {

// Moves what one side has to the other; false when the pair must close.
bool pump(int from, int to, std::vector<uint8_t>& rest, size_t& offset, bool& pending,
          bool& writeIdle, bool& fromEnded, bool otherEnded, std::vector<uint8_t>& buf) {
    // The loop calls this only while the direction has nothing waiting, so new bytes cannot
    // overtake an earlier rest.
    const ssize_t n = recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
        const ssize_t w = send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && !wouldBlock(errno)) {
            return false;
        }
        const size_t taken = w < 0 ? 0 : static_cast<size_t>(w);
        if (taken < static_cast<size_t>(n)) {
            // With 8,196 bytes read and 5,000 taken, 3,196 go to rest. pending then stops the
            // reading of this side, and a false writeIdle asks for POLLOUT on the other, so no
            // more than one copy step is held per direction.
            rest.assign(buf.begin() + static_cast<long>(taken), buf.begin() + n);
            offset = 0;
            pending = true;
            writeIdle = false;
        }
        return true;
    }
    if (n == 0) {
        // The end of input is passed on as a half-close, and the opposite direction goes on. No
        // bytes are cut off, as this direction has no rest when pump() runs. Once the other side
        // has ended too, the pair is finished.
        if (!fromEnded) {
            shutdown(to, SHUT_WR);
            fromEnded = true;
        }
        return !otherEnded;
    }
    return wouldBlock(errno);
}

// Sends the rest from where the last send stopped: if 1,000 of 3,196 bytes were taken, the next
// call starts at offset 1,000. Only when all is gone do pending and writeIdle flip back, which
// lets the loop read the source again. False means a broken connection, and the caller closes the
// pair.
bool flush(int to, std::vector<uint8_t>& rest, size_t& offset, bool& pending, bool& writeIdle) {
    const ssize_t w = send(to, rest.data() + offset, rest.size() - offset, MSG_NOSIGNAL);
    if (w < 0) {
        if (wouldBlock(errno)) {
            return true;
        }
        rest.clear();
        pending = false;
        writeIdle = true;
        return false;
    }
    offset += static_cast<size_t>(w);
    if (offset >= rest.size()) {
        rest.clear();
        offset = 0;
        pending = false;
        writeIdle = true;
    }
    return true;
}

}  // namespace

// Each pass builds the poll set under gLock, polls without it, then takes the lock once per pair
// to move bytes. One buffer serves all pairs, because what a send leaves over is copied into the
// pair's own rest.
void tcpProxyLoop() {
    rado_platform_set_thread_name("tnl_tcp_proxy");
    Module& m = M();
    std::vector<uint8_t> buf(kCopyStep);
    std::vector<pollfd> fds;
    struct Ref {
        int sid;
        int slot;
        size_t local;  // index into fds or SIZE_MAX
        size_t device;
    };
    std::vector<Ref> refs;
    while (m.agentRunning) {
        fds.clear();
        refs.clear();
        {
            std::lock_guard lock(m.gLock);
            for (int sid = 0; sid < m.sessions && m.table; ++sid) {
                Session& s = m.table[sid];
                if (!s.inUse || !s.directLan) {
                    continue;
                }
                for (int i = 0; i < kSlots; ++i) {
                    Connection& c = s.conns[i];
                    if (c.state != SlotState::Open || !c.pairActive) {
                        continue;
                    }
                    short le = 0, de = 0;
                    if (!c.pendingToDevice && !c.localEnded)
                        le |= POLLIN;
                    if (!c.localWriteIdle)
                        le |= POLLOUT;
                    if (!c.pendingToLocal && !c.deviceEnded)
                        de |= POLLIN;
                    if (!c.deviceWriteIdle)
                        de |= POLLOUT;
                    Ref r{sid, i, SIZE_MAX, SIZE_MAX};
                    // A socket with no interest is left out altogether: poll reports POLLHUP and
                    // POLLERR even for an empty event mask, and a side that has ended could wake
                    // the loop without pause.
                    if (le) {
                        r.local = fds.size();
                        fds.push_back(pollfd{c.pairLocal, le, 0});
                    }
                    if (de) {
                        r.device = fds.size();
                        fds.push_back(pollfd{c.pairDevice, de, 0});
                    }
                    refs.push_back(r);
                }
            }
        }
        if (fds.empty()) {
            waitOn(m.proxyWake, kProxyPollMs);
            continue;
        }
        // Goes in after the empty check and behind the pairs, so that the indices in refs hold and
        // fds.back() finds it.
        fds.push_back(pollfd{m.proxyWake.fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), kProxyPollMs) <= 0) {
            continue;
        }
        if (fds.back().revents != 0) {
            m.proxyWake.drain();
        }
        for (const Ref& r : refs) {
            std::lock_guard lock(m.gLock);
            Session* s = session(r.sid);
            if (!s) {
                continue;
            }
            Connection& c = s->conns[r.slot];
            // The pair may have been closed while poll ran without the lock.
            if (c.state != SlotState::Open || !c.pairActive) {
                continue;
            }
            const short lr = r.local == SIZE_MAX ? 0 : fds[r.local].revents;
            const short dr = r.device == SIZE_MAX ? 0 : fds[r.device].revents;
            bool ok = true;
            if (lr & (POLLIN | POLLHUP | POLLERR)) {
                if (!c.pendingToDevice && !c.localEnded) {
                    ok = pump(c.pairLocal, c.pairDevice, c.toDeviceRest, c.toDeviceOffset,
                              c.pendingToDevice, c.deviceWriteIdle, c.localEnded, c.deviceEnded,
                              buf);
                    stampIo(*s);
                }
            } else if (ok && (dr & POLLOUT) && c.pendingToDevice) {
                ok = flush(c.pairDevice, c.toDeviceRest, c.toDeviceOffset, c.pendingToDevice,
                           c.deviceWriteIdle);
                stampIo(*s);
            }
            // Waiting bytes are part of this condition, so a hang-up of the device while the local
            // side is still owed bytes leaves the way open to the flush below.
            if (ok && (dr & (POLLIN | POLLHUP | POLLERR)) && !c.pendingToLocal && !c.deviceEnded) {
                ok = pump(c.pairDevice, c.pairLocal, c.toLocalRest, c.toLocalOffset,
                          c.pendingToLocal, c.localWriteIdle, c.deviceEnded, c.localEnded, buf);
                stampIo(*s);
            } else if (ok && (lr & POLLOUT) && c.pendingToLocal) {
                ok = flush(c.pairLocal, c.toLocalRest, c.toLocalOffset, c.pendingToLocal,
                           c.localWriteIdle);
                stampIo(*s);
            }
            // One ended side alone does not close the pair, since the other may still be sending
            // its answer.
            if (!ok || (c.localEnded && c.deviceEnded && !c.pendingToLocal && !c.pendingToDevice)) {
                closePair(*s, c);
            }
        }
    }
}

}  // namespace ptnl
