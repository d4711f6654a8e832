// The agent (client) role: initialisation and teardown, connect (plain and parallel), stopping a
// connect, port mappings of both kinds, closing a session and the LAN probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"

namespace ptnl {

namespace {

// The LAN probe's wait for the device's reply over the channel: 100 attempts of 100 ms, each
// followed by 10 ms, in the device's original timing.
constexpr auto kProbeReplyWait = std::chrono::milliseconds(11000);
// Upper bound of one channel read while the probe waits; the last read is cut to what is left of
// the whole wait.
constexpr int kProbeReadStepMs = 100;
// The probe's TCP exchange with the device (connect, token, answer).
constexpr auto kProbeExchangeWait = std::chrono::milliseconds(1000);
// A local accept that finds all 256 slots taken looks again this often (and at once when a slot
// frees).
constexpr auto kSlotRecheck = std::chrono::milliseconds(500);
// The local accept's wait for a connection in one pass.
constexpr int kAcceptPollMs = 500;
// Listen backlogs of the two mapping kinds.
constexpr int kRdxMappingBacklog = 20;
constexpr int kLanMappingBacklog = 128;

// Milliseconds left until the deadline, never negative. The cast drops fractions, so 0.6 ms left
// counts as 0, which the callers take as expired.
int msUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Compares at most 20 characters, the size of ConnectingInfo::uid, since a UID that fills the
// field has no terminator there. Longer UIDs with the same first 20 characters therefore match.
bool sameUid(const char* a, const char* b) {
    return std::strncmp(a, b, 20) == 0;
}

// Records a connect in the connecting table: its ticket, 0 when the table is full (the connect
// then cannot be stopped by UID).
uint64_t recordConnect(const char* uid) {
    Module& m = M();
    std::lock_guard lock(m.connectingLock);
    for (ConnectingInfo& c : m.connecting) {
        if (!c.inUse) {
            c = ConnectingInfo{};
            c.inUse = true;
            // Copies at most the field's 20 bytes; the rest is already zero from the reset above.
            const size_t n = strnlen(uid, sizeof c.uid);
            std::memcpy(c.uid, uid, n);
            // Tickets start at 1, which leaves 0 free to mean that no entry was made.
            c.ticket = m.nextTicket++;
            return c.ticket;
        }
    }
    return 0;
}

// Needs connectingLock, and the pointer is good only while it is held. The search goes by ticket,
// not by UID or table position, because a stopped connect's entry may already belong to another
// connect.
ConnectingInfo* entryOf(uint64_t ticket) {
    for (ConnectingInfo& c : M().connecting) {
        if (c.inUse && c.ticket == ticket) {
            return &c;
        }
    }
    return nullptr;
}

// False when a stop removed the connect's entry meanwhile. Otherwise stores the ids reached.
bool stillConnecting(uint64_t ticket, int sid, int rdx) {
    // A connect that found the table full has no entry to lose, so it carries on.
    if (ticket == 0) {
        return true;
    }
    std::lock_guard lock(M().connectingLock);
    ConnectingInfo* c = entryOf(ticket);
    if (!c) {
        return false;
    }
    c->sid = sid;
    c->rdx = rdx;
    return true;
}

// Clears the connect's own entry. It does nothing when a stop has already removed it, even if the
// position has been taken again, because the new entry has another ticket.
void forget(uint64_t ticket) {
    if (ticket == 0) {
        return;
    }
    std::lock_guard lock(M().connectingLock);
    if (ConnectingInfo* c = entryOf(ticket)) {
        *c = ConnectingInfo{};
    }
}

// Turns the NETC codes listed here into the module's own; a code not listed reaches the caller
// unchanged.
int mapNetcError(int r, bool parallelCodes) {
    (void)parallelCodes;
    switch (r) {
        case -40:
            return PTNL_ER_REFUSED;
        case -18:
            return PTNL_ER_NO_FREE_SESSION;
        case -10:
            return PTNL_ER_INVALID_UID;
        case -8:
        case -7:
        case -6:
            return PTNL_ER_SOCKET;
        default:
            return r;
    }
}

int lanProbe(int rdx, const NETCSessionInfoShort& info);

// The connect of both kinds; reservedSid < 0 for the plain connect.
int connectImpl(const char* uid, int reservedSid, const void* authData, int authLen,
                uint32_t* deviceResult) {
    // The steps run in a fixed order: NETC session, RDX channel, login and its reply, session
    // record, LAN probe, threads. After each step that can block for long, stillConnecting tells
    // whether a stop came meanwhile. Every failure undoes what has been opened so far, and success
    // returns the session id.
    Module& m = M();
    if (!m.initialised || !m.table) {
        return PTNL_ER_NOT_INITIALISED;
    }
    // The unsigned cast also rejects a negative length, since -1 becomes 4294967295. Data and
    // length must be given together or both left out.
    if (uid == nullptr || static_cast<unsigned>(authLen) > PTNL_MAX_LOGIN_DATA ||
        (authData != nullptr && authLen == 0) || (authData == nullptr && authLen > 0)) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    const bool parallel = reservedSid >= 0;
    const uint64_t ticket = recordConnect(uid);
    int sid = parallel ? NETC_Connect_ByUID_Parallel(uid, reservedSid) : NETC_Connect_ByUID(uid);
    if (sid < 0) {
        forget(ticket);
        return mapNetcError(sid, parallel);
    }
    // The id indexes the module's session table below, so one outside its range is closed at once.
    if (!validSid(sid)) {
        NETC_Session_Close(sid);
        forget(ticket);
        return PTNL_ER_SESSION_NOT_IN_USE;
    }
    // A parallel caller goes on to use the id it reserved, so a session under another id is of no
    // use to it.
    if (parallel && sid != reservedSid) {
        NETC_Session_Close(sid);
        forget(ticket);
        return PTNL_ER_SESSION_NOT_IN_USE;
    }
    // Stores the session id, so that from here a stop ends the channel's creation instead of the
    // NETC connect. When the stop came first the entry is already gone and there is nothing to
    // forget.
    if (!stillConnecting(ticket, sid, -1)) {
        NETC_Session_Close(sid);
        return PTNL_ER_STOPPED;
    }
    NETCSessionInfoShort info{};
    NETC_Session_Check(sid, &info);
    const int rdx = RDX_Create(sid, timings().rdxCreateMs, 0);
    if (rdx < 0) {
        NETC_Session_Close(sid);
        forget(ticket);
        return rdx;
    }
    // Undo for the stage where the channel exists but the session record is untouched: the channel
    // goes first, then the session that carries it.
    auto fail = [&](int code) {
        RDX_Abort(rdx);
        NETC_Session_Close(sid);
        forget(ticket);
        return code;
    };
    // From here a stop aborts the channel, which is what ends a login wait in progress.
    if (!stillConnecting(ticket, sid, rdx)) {
        return fail(PTNL_ER_STOPPED);
    }
    const auto loginMessage = login(PTNL_VERSION_WORD, authData, static_cast<uint32_t>(authLen));
    if (io().urgent(RDX_PRIVATE_MAGIC, rdx, loginMessage.data(),
                    static_cast<int>(loginMessage.size())) < 0) {
        return fail(PTNL_ER_SESSION_LOST);
    }
    uint8_t reply[16];
    std::memset(reply, 0, sizeof reply);
    int got = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timings().loginReplyMs);
    // The reply is 4 or 8 bytes in one urgent packet; read until its header's length is in.
    while (true) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        if (left <= 0) {
            break;
        }
        // Each read appends behind the bytes already received and may take only the time left, so
        // a reply in pieces does not extend the whole wait.
        const int r = io().read(rdx, reinterpret_cast<char*>(reply + got),
                                static_cast<int>(sizeof reply) - got, left);
        if (r < 0) {
            if (r == RDX_ER_TIMEOUT) {
                break;
            }
            got = -1;
            break;
        }
        got += r;
        // The header counts only the payload: length 0 completes the reply at 4 bytes, length 4 at
        // 8.
        if (got >= 4 && got >= 4 + getU16(reply + 2)) {
            break;
        }
        if (got >= static_cast<int>(sizeof reply)) {
            break;
        }
    }
    if (got < 4) {
        // A stop aborts the channel and so looks like a failed read here; the missing entry tells
        // the two apart.
        return fail(stillConnecting(ticket, sid, rdx) ? PTNL_ER_SESSION_LOST : PTNL_ER_STOPPED);
    }
    // Filled in before the type is checked, so a refused login also hands its result word to the
    // caller. The buffer was zeroed, so a reply without payload gives 0.
    if (deviceResult) {
        *deviceResult = getU32(reply + 4);
    }
    if (reply[0] != kLoginOk) {
        return fail(PTNL_ER_LOGIN_REFUSED);
    }
    Session& s = m.table[sid];
    // Threads of an earlier session under this id end before the record is reused.
    s.inUse = false;
    stopSessionThreads(sid);
    {
        // The record is cleared and filled under gLock, with inUse set last, so a thread that
        // tests inUse without the lock finds the channel and mode already in place.
        std::lock_guard lock(m.gLock);
        resetSessionLocked(s);
        s.rdx = rdx;
        s.mode = info.mode;
        s.device = false;
        s.inUse = true;
    }
    SessionThreads& t = m.threads[sid];
    t.sid = sid;
    // Set before the threads start, because they stop once it is cleared.
    t.running = true;
    t.alive = false;
    NETC_Session_Check_ByCallBackFn(sid, sessionStatus);
    // Undo for the stage where the record is live: the status callback is taken off first and
    // inUse cleared, then the channel is aborted and the threads are stopped before the record
    // they use is reset.
    auto failOpen = [&](int code) {
        NETC_Session_Check_ByCallBackFn(sid, nullptr);
        s.inUse = false;
        RDX_Abort(rdx);
        stopSessionThreads(sid);
        resetSession(s);
        NETC_Session_Close(sid);
        forget(ticket);
        return code;
    };
    // The probe reads its answer straight from the channel, so it has to finish before the
    // dispatcher starts reading there. Its failure does not fail the connect: directLan stays
    // false and port mappings go through the channel.
    if (info.mode == NETC_MODE_LAN && (parallel || NETC_Get_Remote_ProtocolVersion(sid) >= 7)) {
        if (lanProbe(rdx, info) == 0) {
            s.deviceAddress = inet_addr(info.remoteAddress);
            s.directLan = true;
        }
    }
    // The probe can take about twelve seconds, so a stop may have arrived since the last check.
    if (!stillConnecting(ticket, sid, rdx)) {
        return failOpen(PTNL_ER_STOPPED);
    }
    if (!startSessionThreads(sid, true)) {
        return failOpen(PTNL_ER_THREAD);
    }
    // The entry is kept until the threads run, so a stop by UID can reach the connect up to this
    // point; later the session is ended by its id.
    forget(ticket);
    return sid;
}

// Checks that the device can be reached directly, and that the host answering is the one at the
// far end of the channel. The token goes out over the channel, and two further chain values are
// exchanged over TCP. With token 500 the channel reply must carry 490, this side sends 480 on the
// socket and expects 470 back. Returns 0 on success and a negative value otherwise; the caller
// tests only for 0.
int lanProbe(int rdx, const NETCSessionInfoShort& info) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (setNonBlock(fd) < 0) {
        close(fd);
        return -1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t alen = sizeof any;
    // Port 0 lets the kernel choose a free local port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&any), &alen) != 0) {
        close(fd);
        return -8;
    }
    uint32_t token = static_cast<uint32_t>(std::rand());
    // Lifts small tokens to at least 40: 7 becomes 47.
    if (token < 40) {
        token += 40;
    }
    const auto msg = probe(token);
    int r = io().urgent(RDX_PRIVATE_MAGIC, rdx, msg.data(), static_cast<int>(msg.size()));
    if (r < 0) {
        close(fd);
        return r;
    }
    uint8_t reply[kProbeReplySize] = {};
    int got = 0;
    const auto replyDeadline = std::chrono::steady_clock::now() + kProbeReplyWait;
    while (got < static_cast<int>(kProbeReplySize)) {
        const int left = msUntil(replyDeadline);
        if (left <= 0) {
            close(fd);
            return RDX_ER_TIMEOUT;
        }
        // Asks for no more than the reply still lacks, so bytes of a later message stay in the
        // channel.
        r = io().read(rdx, reinterpret_cast<char*>(reply + got),
                      static_cast<int>(kProbeReplySize) - got, std::min(left, kProbeReadStepMs));
        // An empty or timed-out step is not a failure; the deadline at the top of the loop decides
        // when to give up.
        if (r == RDX_ER_TIMEOUT || r == 0) {
            continue;
        }
        if (r < 0) {
            close(fd);
            return r;
        }
        got += r;
    }
    if (reply[0] != kProbeReply || getU32(reply + 4) != chain(token)) {
        close(fd);
        return PTNL_ER_INVALID_UID;
    }
    sockaddr_in dev{};
    dev.sin_family = AF_INET;
    dev.sin_addr.s_addr = inet_addr(info.remoteAddress);
    // The reply carries the port as a little-endian number in host order, hence the conversion for
    // the socket address.
    dev.sin_port = htons(getU16(reply + 10));
    // The socket is non-blocking, so EINPROGRESS is the normal result; the loop below learns how
    // the connect ended.
    if (connect(fd, reinterpret_cast<sockaddr*>(&dev), sizeof dev) != 0 && errno != EINPROGRESS) {
        close(fd);
        return PTNL_ER_PROBE_CONNECT;
    }
    const uint32_t second = chain(chain(token));
    const uint32_t third = chain(second);
    bool sent = false;
    uint8_t in[4];
    int have = 0;
    const auto exchangeDeadline = std::chrono::steady_clock::now() + kProbeExchangeWait;
    while (true) {
        const int left = msUntil(exchangeDeadline);
        if (left <= 0) {
            break;
        }
        // Waits for writability until the token is out, which also signals that the connect has
        // ended, and for input after that.
        pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, left) <= 0) {
            continue;
        }
        if (!sent) {
            // A socket becomes writable after a failed connect as well, so SO_ERROR has to be read
            // before anything is sent.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
                close(fd);
                return PTNL_ER_PROBE_CONNECT;
            }
            uint8_t out[4];
            putU32(out, second);
            if (send(fd, out, 4, MSG_NOSIGNAL) == 4) {
                sent = true;
            }
            continue;
        }
        // TCP may deliver the four bytes in pieces; they are collected in the array until it is
        // full.
        const ssize_t n = recv(fd, in + have, static_cast<size_t>(4 - have), 0);
        if (n == 0) {
            break;  // closed without an answer
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        have += static_cast<int>(n);
        if (have == 4) {
            close(fd);
            return getU32(in) == third ? 0 : PTNL_ER_PROBE_CONNECT;
        }
    }
    close(fd);
    return PTNL_ER_PROBE_CONNECT;
}

// Body of the thread that serves one port mapping over the channel. Each accepted local connection
// gets a slot, an OPEN tells the device where to connect, and from then on the session's other
// threads move the data. The channel id and the listener are read once at the start, so both must
// be set before the thread is created.
void listenLoop(int sid, int index) {
    rado_platform_set_thread_name("tnl_agtlisten");
    Module& m = M();
    PortMapping& map = m.mappings[index];
    Session& s = m.table[sid];
    const int rdx = s.rdx;
    const int lfd = map.listenSocket;
    // OPEN carries port and address in network order; the target is the loopback address as seen
    // on the device's side.
    const uint16_t targetPort = htons(map.remotePort);
    const uint32_t targetAddress = htonl(INADDR_LOOPBACK);
    while (!map.stop) {
        pollfd p{lfd, POLLIN, 0};
        // The time limit makes the loop look at the stop flag regularly even when nobody connects.
        const int r = poll(&p, 1, kAcceptPollMs);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r <= 0 || map.stop) {
            continue;
        }
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINVAL) {
                break;  // shut down by the stop
            }
            continue;
        }
        // Without a live session the connection is accepted and closed, so the local client sees
        // it end instead of waiting in the backlog.
        if (rdx < 0 || !s.inUse) {
            close(fd);
            continue;
        }
        int slot = -1;
        {
            // freeSlot reserves the slot under gLock, so two listeners cannot pick the same one.
            // With all slots taken, the wait releases the lock until a slot frees, the recheck
            // time passes, or the mapping or session ends; in the last case slot stays -1 and the
            // connection is closed.
            std::unique_lock lock(m.gLock);
            while (!map.stop && s.inUse) {
                slot = freeSlot(s);
                if (slot >= 0) {
                    break;
                }
                m.slotFreed.wait_for(lock, kSlotRecheck);
            }
        }
        if (slot < 0) {
            close(fd);
            continue;
        }
        setNonBlock(fd);
        const auto msg = openMessage(static_cast<uint8_t>(slot), targetAddress, targetPort);
        // The OPEN is written and the slot set up in one hold of gLock, so no thread that takes
        // the lock finds the slot announced to the device but still without its socket. Between
        // the two holds the reservation keeps the slot taken.
        std::lock_guard lock(m.gLock);
        if (io().write(rdx, reinterpret_cast<const char*>(msg.data()),
                       static_cast<int>(msg.size())) < 0) {
            // The slot does not own the socket yet, so it is closed here, and the reservation is
            // dropped without ageing.
            close(fd);
            releaseSlot(s.conns[slot]);
            continue;
        }
        openSlot(sid, s.conns[slot], static_cast<uint8_t>(slot), fd);
        stampIo(s);
    }
}

// Adds a direct-LAN mapping: a loopback listener whose connections go to the device's own address
// instead of the channel. No thread is started per mapping, since "tnl_map_accept" watches these
// listeners. The table entry is reserved under gLock first and filled in once the listener works.
int lanMapping(int sid, Session& s, int localPort, int remotePort) {
    Module& m = M();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int index = -1;
    {
        std::lock_guard lock(m.gLock);
        if (s.lanMappings < kMappings) {
            for (int i = 0; i < kMappings; ++i) {
                if (!m.lanMappings[i].inUse) {
                    index = i;
                    m.lanMappings[i].inUse = true;  // reserved
                    m.lanMappings[i].listenSocket = -1;
                    // With no session id or listener, the reserved entry is not taken for one of a
                    // session's mappings while the socket is being set up.
                    m.lanMappings[i].sid = -1;
                    break;
                }
            }
        }
    }
    // Undoes whichever of the two exists, the socket or the reservation. It takes gLock itself, so
    // it must not be called with the lock held.
    auto release = [&](int code) {
        if (fd >= 0) {
            close(fd);
        }
        if (index >= 0) {
            std::lock_guard lock(m.gLock);
            m.lanMappings[index] = LanMapping{};
        }
        return code;
    };
    if (index < 0) {
        return release(PTNL_ER_NO_FREE_MAPPING);
    }
    if (fd < 0 || setNonBlock(fd) < 0) {
        return release(PTNL_ER_SOCKET);
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(localPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, kLanMappingBacklog) != 0) {
        return release(PTNL_ER_BIND);
    }
    // Entry and both counters change in one hold of gLock, after the listener is ready.
    std::lock_guard lock(m.gLock);
    LanMapping& lm = m.lanMappings[index];
    lm.listenSocket = fd;
    lm.sid = sid;
    lm.deviceAddress = s.deviceAddress;
    lm.devicePort = static_cast<uint16_t>(remotePort);
    s.lanMappings++;
    m.totalMappings++;
    m.mapAcceptWake.signal();  // "tnl_map_accept" watches the new listener at once
    // The base sets these indexes apart from those of channel mappings, so the stop call can tell
    // from the number which table to use: entry 3 is returned as the base plus 3.
    return PTNL_LAN_MAPPING_BASE + index;
}

// Stops a channel mapping and waits for its thread. Must be called without gLock, which the thread
// may need in order to finish.
void stopRdxMapping(int index) {
    Module& m = M();
    PortMapping& map = m.mappings[index];
    {
        std::lock_guard lock(m.gLock);
        // Set under gLock, so a listener that has just tested the flag and is about to wait for a
        // slot cannot miss the wake-up.
        map.stop = true;
        m.slotFreed.notify_all();  // an accept waiting for a slot gives up
    }
    if (map.listenSocket >= 0) {
        // Wakes the thread from its poll. The descriptor is closed only after the join, as its
        // number could otherwise be reused while the thread still polls it.
        shutdown(map.listenSocket, SHUT_RDWR);
    }
    joinThread(map.thread);
    if (map.listenSocket >= 0) {
        close(map.listenSocket);
        m.totalMappings--;
    }
    // The entry counts as free only with port 0, no listener and no thread to join, so it is
    // cleared after the join.
    std::lock_guard lock(m.gLock);
    map.listenSocket = -1;
    map.localPort = 0;
    map.remotePort = 0;
    map.sid = -1;
}

void stopLanMapping(int index) {
    Module& m = M();
    std::lock_guard lock(m.gLock);
    LanMapping& lm = m.lanMappings[index];
    if (!lm.inUse) {
        return;
    }
    if (lm.listenSocket >= 0) {
        close(lm.listenSocket);
    }
    if (Session* s = session(lm.sid)) {
        for (Connection& c : s->conns) {
            if (c.pairActive || c.pairLocal >= 0 || c.pairDevice >= 0) {
                // Ends the connections made through this mapping; pairs of the session's other
                // mappings carry on.
                if (c.mappingIndex == static_cast<uint32_t>(index)) {
                    closePair(*s, c);
                }
            }
        }
        if (s->lanMappings > 0) {
            s->lanMappings--;
        }
    }
    m.totalMappings--;
    // Cleared last, because the session id and the listener are read from the entry above.
    lm = LanMapping{};
    m.mapAcceptWake.signal();
}

// Ends a session for both Disconnect and Abort, which differ only in how the channel ends. Calling
// it again for a closed session returns 0. Channel mappings are not stopped here: their listeners
// stay open and close what they accept while the session is not in use.
int closeSession(int sid, bool orderly) {
    Module& m = M();
    if (!m.initialised || !m.table) {
        return PTNL_ER_NOT_INITIALISED;
    }
    Session* s = session(sid);
    if (!s) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    SessionThreads& t = m.threads[sid];
    if (!s->inUse && !t.handler.joinable() && !t.reader.joinable() && s->rdx < 0) {
        return 0;  // nothing open under this id (it may be another connect's)
    }
    // Taken off first, so that this teardown is not reported as a lost session.
    NETC_Session_Check_ByCallBackFn(sid, nullptr);
    // Cleared before the wake, so the threads find the session ended when they look.
    s->inUse = false;
    wakeSession(sid);
    const int rdx = s->rdx;
    if (rdx >= 0) {
        // The channel ends before the threads are waited for, and the record is reset only after
        // they have gone, since they read it.
        orderly ? RDX_Destroy(rdx) : RDX_Abort(rdx);
    }
    stopSessionThreads(sid);
    closeLanOfSession(sid);
    resetSession(*s);
    NETC_Session_Close(sid);
    return 0;
}

}  // namespace

void closeLanOfSession(int sid) {
    Module& m = M();
    std::lock_guard lock(m.gLock);
    // Works from the table rather than from the session's counter, so entries are released and
    // totalMappings is lowered once for each.
    for (int i = 0; i < kMappings; ++i) {
        LanMapping& lm = m.lanMappings[i];
        if (lm.inUse && lm.sid == sid) {
            if (lm.listenSocket >= 0) {
                close(lm.listenSocket);
            }
            m.totalMappings--;
            lm = LanMapping{};
        }
    }
    if (Session* s = session(sid)) {
        // Goes through every slot of the session, whichever mapping its pair came from.
        for (Connection& c : s->conns) {
            closePair(*s, c);
        }
        s->lanMappings = 0;
    }
}

// Stops everything of both roles: mappings, device threads, sessions, agent threads.
void stopEverything() {
    Module& m = M();
    // Listeners go first, so that no new local connection asks for a slot while the sessions are
    // being closed.
    for (int i = 0; i < kMappings; ++i) {
        if (m.mappings[i].listenSocket >= 0 || m.mappings[i].thread.joinable()) {
            stopRdxMapping(i);
        }
    }
    stopDeviceRole();
    // The flag is cleared before the signals, so the two agent threads see it when they wake. They
    // are joined before the sessions close, because they work on the sessions' pairs.
    m.agentRunning = false;
    m.mapAcceptWake.signal();
    m.proxyWake.signal();
    joinThread(m.mapAccept);
    joinThread(m.tcpProxy);
    closeAllSessions();
    // Takes the direct-LAN entries that are still in use after the sessions have closed.
    for (int i = 0; i < kMappings; ++i) {
        if (m.lanMappings[i].inUse) {
            stopLanMapping(i);
        }
    }
    m.totalMappings = 0;
}

}  // namespace ptnl

using namespace ptnl;

extern "C" {

// Starts the agent role: the tables and shared threads through commonInitialize, then the two
// direct-LAN threads. The session count is fixed here until the next teardown.
int PeerTunnelAgentInitialize(int sessions) {
    Module& m = M();
    if (m.initialised) {
        return PTNL_ER_ALREADY_INITIALISED;
    }
    if (sessions < 1 || sessions > PTNL_MAX_SESSIONS) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    // Set before the agent threads are created, since clearing it is what tells them to stop.
    m.agentRunning = true;
    for (PortMapping& map : m.mappings) {
        map.localPort = 0;
        map.listenSocket = -1;
        map.stop = false;
    }
    const int r = commonInitialize(sessions);
    // Only a failure that leaves the module uninitialised ends the start; with any other result
    // the threads start and r is returned as it is.
    if (r < 0 && !m.initialised) {
        m.agentRunning = false;
        return r;
    }
    try {
        m.mapAccept = std::thread(mapAcceptLoop);
        m.tcpProxy = std::thread(tcpProxyLoop);
    } catch (const std::system_error&) {
        return PTNL_ER_THREAD;
    }
    return r;
}

static int deinitialize() {
    Module& m = M();
    // The exchange lets one caller through; a second one arriving during the teardown gets the
    // same answer as on a module that is not initialised.
    if (m.teardownBusy.exchange(true)) {
        return PTNL_ER_NOT_INITIALISED;
    }
    if (!m.initialised) {
        m.teardownBusy = false;
        return PTNL_ER_NOT_INITIALISED;
    }
    PeerTunnelServer_GetStatus(nullptr, nullptr);
    stopEverything();
    commonTeardown();
    m.teardownBusy = false;
    return 0;
}

int PeerTunnelAgentDeInitialize(void) {
    return deinitialize();
}

int PeerTunnelServerDeInitialize(void) {
    return deinitialize();
}

int PeerTunnelAgent_Connect(const char* uid, const void* authData, int authLen,
                            unsigned* deviceResult) {
    return connectImpl(uid, -1, authData, authLen, deviceResult);
}

int PeerTunnelAgent_GetFreeSession(void) {
    if (!M().initialised) {
        return PTNL_ER_NOT_INITIALISED;
    }
    const int sid = NETC_Get_SessionID();
    // Any NETC failure becomes the one code. The id is meant for the parallel connect, which
    // insists on getting this same id.
    return sid < 0 ? PTNL_ER_NO_SESSION_ID : sid;
}

int PeerTunnelAgent_Connect_Parallel(const char* uid, int sessionId, const void* authData,
                                     int authLen, int* deviceResult) {
    // connectImpl takes a negative id as the sign of a plain connect, so it has to be refused
    // here.
    if (sessionId < 0) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    return connectImpl(uid, sessionId, authData, authLen,
                       reinterpret_cast<uint32_t*>(deviceResult));
}

// Stops a connect from another thread. What is interrupted depends on the ids its table entry
// holds: none means the NETC connect, a session id the channel's creation, and a channel id the
// channel itself.
static int stopConnect(const char* uid, int sessionId, bool parallel) {
    Module& m = M();
    if (uid == nullptr || !m.initialised) {
        return PTNL_ER_NOT_CONNECTING;
    }
    // Held throughout, so the connecting thread cannot move on to its next stage between the look
    // at the entry and the call that interrupts it.
    std::lock_guard lock(m.connectingLock);
    ConnectingInfo* e = nullptr;
    for (ConnectingInfo& c : m.connecting) {
        if (c.inUse && sameUid(c.uid, uid)) {
            e = &c;
            // With several connects to one UID, the first in table order is stopped; each further
            // one needs another call.
            break;
        }
    }
    if (!e) {
        return PTNL_ER_NOT_CONNECTING;
    }
    int r = 0;
    if (e->sid < 0) {
        if (parallel) {
            NETC_Connect_Stop_BySID(sessionId);
        } else {
            NETC_Connect_Stop();
        }
    } else if (e->rdx < 0) {
        // The channel may not be bound yet (its creation is about to start): that refusal does
        // not undo the stop, since the connecting thread finds its entry gone once the creation
        // returns.
        RDX_Create_Exit(e->sid, 0);
    } else {
        r = RDX_Abort(e->rdx);
    }
    // The connecting thread finds its entry gone and closes what it opened.
    *e = ConnectingInfo{};
    // Only a failed abort counts as an error, since the results of the earlier stages' calls are
    // not kept.
    return r < 0 ? PTNL_ER_NOT_CONNECTING : 0;
}

int PeerTunnelAgent_Connect_Stop(const char* uid) {
    return stopConnect(uid, -1, false);
}

int PeerTunnelAgent_Connect_Stop_Parallel(const char* uid, int sessionId) {
    return stopConnect(uid, sessionId, true);
}

// Maps a local loopback port to a port of the device and returns the index used to stop it.
// Whether the LAN probe succeeded at connect decides between a direct listener and one that
// tunnels through the channel.
int PeerTunnelAgent_PortMapping(int sessionId, int localPort, int remotePort) {
    Module& m = M();
    Session* s = session(sessionId);
    if (!m.initialised || !s || localPort <= 0 || localPort > 65535 || remotePort <= 0 ||
        remotePort > 65535) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (s->directLan) {
        return lanMapping(sessionId, *s, localPort, remotePort);
    }
    int index = -1;
    {
        std::lock_guard lock(m.gLock);
        if (m.totalMappings > kMappings) {
            return PTNL_ER_NO_FREE_MAPPING;
        }
        for (int i = 0; i < kMappings; ++i) {
            // All three must hold: the port marks a reservation, while listener and thread show a
            // mapping still in use or being stopped.
            if (m.mappings[i].localPort == 0 && m.mappings[i].listenSocket < 0 &&
                !m.mappings[i].thread.joinable()) {
                index = i;
                // The nonzero port reserves the entry, so the socket work below can be done
                // without the lock.
                m.mappings[i].localPort = static_cast<uint16_t>(localPort);
                m.mappings[i].remotePort = static_cast<uint16_t>(remotePort);
                m.mappings[i].sid = sessionId;
                break;
            }
        }
    }
    if (index < 0) {
        return PTNL_ER_NO_FREE_MAPPING;
    }
    PortMapping& map = m.mappings[index];
    auto release = [&](int fd, int code) {
        if (fd >= 0) {
            close(fd);
        }
        std::lock_guard lock(m.gLock);
        map.listenSocket = -1;
        map.localPort = 0;
        map.remotePort = 0;
        map.sid = -1;
        return code;
    };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return release(-1, PTNL_ER_SOCKET);
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(localPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return release(fd, PTNL_ER_BIND);
    }
    if (listen(fd, kRdxMappingBacklog) != 0) {
        return release(fd, PTNL_ER_LISTEN);
    }
    // Listener and stop flag are set before the thread exists, as listenLoop reads both at its
    // start.
    map.listenSocket = fd;
    map.stop = false;
    try {
        map.thread = std::thread(listenLoop, sessionId, index);
    } catch (const std::system_error&) {
        return release(fd, PTNL_ER_THREAD);
    }
    // Counted once the thread runs, so the failure paths above have nothing to take back.
    m.totalMappings++;
    return index;
}

// Stops several mappings of either kind and writes to the caller's array: a direct-LAN index is
// replaced by its table position, and a channel index without a listener by -1. Out-of-range
// values are passed over and the call still returns 0.
int PeerTunnelAgent_StopPortMapping_byIndexArray(unsigned* indexes, unsigned count) {
    if (indexes == nullptr) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (!M().initialised) {
        return 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        unsigned v = indexes[i];
        if (v >= PTNL_LAN_MAPPING_BASE) {
            v -= PTNL_LAN_MAPPING_BASE;
            indexes[i] = v;
            if (v < kMappings) {
                stopLanMapping(static_cast<int>(v));
            }
            continue;
        }
        if (v >= kMappings) {
            continue;
        }
        if (M().mappings[v].listenSocket < 0) {
            indexes[i] = static_cast<unsigned>(-1);
            continue;
        }
        stopRdxMapping(static_cast<int>(v));
    }
    return 0;
}

int PeerTunnelAgent_StopPortMapping(int mappingIndex) {
    if (mappingIndex < 0) {
        return 0;
    }
    // Works on a copy, so the rewriting of indexes does not reach the caller.
    unsigned v = static_cast<unsigned>(mappingIndex);
    PeerTunnelAgent_StopPortMapping_byIndexArray(&v, 1);
    return 0;
}

int PeerTunnelAgent_Disconnect(int sessionId) {
    return closeSession(sessionId, true);
}

int PeerTunnelAgent_Abort(int sessionId) {
    return closeSession(sessionId, false);
}

}  // extern "C"
