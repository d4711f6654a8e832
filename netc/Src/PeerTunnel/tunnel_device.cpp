// The device (server) role: registers the UID at the masters, accepts tunnel sessions, checks
// each agent's login through the host program's callback, serves the session with the shared
// dispatcher and reader, and answers the agents' LAN probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"
#include "netc/Src/RDX/RdxPacket.h"

namespace ptnl {

extern std::atomic<int> gBreakProbe;

namespace {

// Nonzero makes sessionHandler read the login and then leave the agent without a reply, holding
// the session until it is stopped. Atomic because the switch is set from a caller's thread while
// handler threads test it.
std::atomic<int> gIgnoreLogins{0};
std::mutex gBindMu;  // leaf
// Read only when PeerTunnelServer_Start creates the probe listener, so a change has no effect on a
// listener that already exists.
std::string gProbeBind = "0.0.0.0";

// After the device aborts a channel, the agent answers the ABORT (ABORT_ACK, and QUIT as its
// channel ends) and the NETC session is closed only then, so that the agent hears of the abort
// before the session's close; an agent that never answers is given this long.
constexpr auto kAbortAnswerWait = std::chrono::milliseconds(1000);
// "tnl_netc_listen": the wait for a client session in one call, the pause when no session slot
// is free, and the pause after another error.
constexpr int kListenWaitMs = 500;
constexpr auto kNoFreeSessionPause = std::chrono::milliseconds(2000);
constexpr auto kListenErrorPause = std::chrono::milliseconds(100);
// "tnl_dev_accept": a probe connection that sends no token within this time is dropped; at most
// this many are kept at once.
constexpr auto kProbeSilence = std::chrono::milliseconds(1000);
constexpr size_t kMaxProbeConnections = 256;
constexpr int kProbeListenBacklog = 64;

// Clamped at 0 because a negative timeout would make poll wait forever, and devAcceptLoop uses a
// negative value for "no deadline yet". Fractions are cut off: 0.6 ms left gives 0.
int msUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the device role stops or the time passes; true when it stopped.
bool waitDeviceStop(std::chrono::milliseconds time) {
    Module& m = M();
    std::unique_lock lock(m.deviceMu);
    // The condition is tested before sleeping, so a stop that came earlier returns at once.
    // stopDeviceRole clears the flag under the same mutex, so its notify cannot fall between the
    // test and the sleep.
    return m.deviceCv.wait_for(lock, time, [&] { return !m.listenRunning; });
}

// Reads the session's channel 0 (its RDX channel is gone) until the agent answers an abort:
// true when an ABORT_ACK or a QUIT arrived in time.
bool agentAnsweredAbort(int sid) {
    // Fixed once for the whole wait, so a stream of other packets cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + kAbortAnswerWait;
    uint8_t packet[kRdxMaxPacket];
    for (int left = msUntil(deadline); left > 0; left = msUntil(deadline)) {
        const int n = NETC_Session_Read(sid, packet, sizeof packet, left, 0);
        if (n < 0) {
            return false;  // timed out, or the session is gone: nobody left to wait for
        }
        // Too short to hold a header, so it must not be decoded; the wait goes on for the time
        // that is left.
        if (static_cast<size_t>(n) < kRdxHeaderSize) {
            continue;
        }
        const RdxHeader h = rdxDecodeHeader(packet);
        if (h.magic == kRdxMagic && (h.type == RDX_MSG_ABORT_ACK || h.type == RDX_MSG_QUIT)) {
            return true;
        }
    }
    return false;
}

// Reads the login message whole: header, version, length and the data, within timeoutMs.
// The message (header included), or empty when it is missing or malformed.
std::vector<uint8_t> readLogin(int sid, int rdx, int timeoutMs) {
    SessionThreads& t = M().threads[sid];
    std::vector<uint8_t> msg(kHeaderSize + 8 + PTNL_MAX_LOGIN_DATA);
    size_t got = 0;
    // The target grows in two steps: first the header alone, then, once its length field is known,
    // the whole message. Asking for no more than want - got leaves any bytes after the login in
    // the channel for the reader.
    size_t want = kHeaderSize;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !t.running) {
            return {};
        }
        // Reads in slices of at most 100 ms, so that a cleared t.running is noticed soon even when
        // the timeout is long.
        const int r =
            io().read(rdx, reinterpret_cast<char*>(msg.data() + got), static_cast<int>(want - got),
                      left < 100 ? static_cast<int>(left) : 100);
        if (r == RDX_ER_TIMEOUT) {
            continue;
        }
        if (r < 0) {
            return {};
        }
        got += static_cast<size_t>(r);
        if (want == kHeaderSize && got >= kHeaderSize) {
            const Header h = getHeader(msg.data());
            // The length is bounded before it becomes the new target, which keeps the reads inside
            // msg, sized for the largest login. The minimum of 8 covers version and data length,
            // and also makes want exceed kHeaderSize, so this step runs only once.
            if (h.type != kLogin || h.length < 8 || h.length > 8 + PTNL_MAX_LOGIN_DATA) {
                return {};
            }
            want = kHeaderSize + h.length;
        }
    }
    // The data length inside the message is checked separately from the header's length. With a
    // header length of 28, 20 bytes of data fit and 21 are rejected. Testing the maximum first
    // keeps the sum from wrapping around.
    const uint32_t length = getU32(msg.data() + 8);
    if (length > PTNL_MAX_LOGIN_DATA || kHeaderSize + 8 + length > got) {
        return {};
    }
    msg.resize(got);
    return msg;
}

// Runs on the session's own handler thread, so it joins the reader but never the handler;
// netcListenLoop does that before the id is reused. Pass rdx as -1 when the channel is already
// destroyed: then there is no abort and no wait for an answer.
void endDeviceSession(int sid, int rdx) {
    Module& m = M();
    Session& s = m.table[sid];
    SessionThreads& t = m.threads[sid];
    s.inUse = false;
    t.running = false;
    wakeSession(sid);
    // The reader has to be finished before the slots are closed and the channel is aborted, or it
    // could still be working on them.
    joinThread(t.reader);
    {
        std::lock_guard lock(m.gLock);
        for (Connection& c : s.conns) {
            closeSlot(c);
        }
    }
    // 0: this side sent the ABORT (the agent had not aborted first).
    const int aborted = rdx >= 0 ? RDX_Abort(rdx) : -1;
    NETC_Session_Check_ByCallBackFn(sid, nullptr);
    if (aborted == 0) {
        // The result does not matter: answered or timed out, the session is closed next.
        agentAnsweredAbort(sid);
    }
    NETC_Session_Close(sid);
    s.rdx = -1;
    s.lastIo = 0;
    s.low = kDefaultLow;
    s.high = kDefaultHigh;
}

// Thread body for one accepted session: create the channel, read the login, ask the host, reply,
// then dispatch until the end. Once the channel exists, every exit goes through endDeviceSession.
void sessionHandler(int sid) {
    rado_platform_set_thread_name("tnl_sessionhdlr");
    Module& m = M();
    Session& s = m.table[sid];
    SessionThreads& t = m.threads[sid];
    const int rdx = RDX_Create(sid, timings().rdxCreateMs, 0);
    // Without a channel there is no reader, slot or abort to undo, so clearing the flags and
    // closing the session is enough.
    if (rdx < 0) {
        s.inUse = false;
        t.running = false;
        NETC_Session_Close(sid);
        return;
    }
    s.rdx = rdx;
    NETC_Session_Check_ByCallBackFn(sid, sessionStatus);
    const std::vector<uint8_t> msg = readLogin(sid, rdx, timings().deviceLoginReadMs);
    NETCSessionInfoShort info{};
    // A missing or malformed login, a session that no longer checks out, or a stop request ends
    // the session without a login reply.
    if (msg.empty() || NETC_Session_Check(sid, &info) != 0 || !t.running) {
        endDeviceSession(sid, rdx);
        return;
    }
    if (gIgnoreLogins) {
        while (!waitForStop(sid, timings().deviceLoginReadMs)) {
        }
        endDeviceSession(sid, rdx);
        return;
    }
    const uint32_t version = getU32(msg.data() + 4);
    const uint32_t length = getU32(msg.data() + 8);
    PeerTunnelSessionInfoCallback cb = nullptr;
    void* arg = nullptr;
    {
        // Callback and argument are copied together so that they always match. The lock is
        // released before the call, so the callback may itself call
        // PeerTunnelServer_GetSessionInfo without deadlock.
        std::lock_guard lock(m.callbackLock);
        cb = m.infoCb;
        arg = m.infoArg;
    }
    std::vector<uint8_t> reply;
    bool refused = false;
    // With no login data or no callback there is nobody to ask: the reply says so, refused stays
    // false and the session is served.
    if (length == 0 || cb == nullptr) {
        reply = loginReply(false, 0);
    } else {
        PeerTunnelSessionInfo pi{};
        pi.sessionId = sid;
        pi.mode = info.mode;
        pi.remoteNatType = info.remoteNatType;
        std::memcpy(pi.remoteAddress, info.remoteAddress, strnlen(info.remoteAddress, 15));
        pi.remotePort = info.remotePort;
        pi.version = version;
        pi.loginLength = static_cast<int32_t>(length);
        // The data starts at 12: 4 bytes of header, 4 of version, 4 of length. readLogin has
        // checked that this range lies within msg. The copy lives only until the callback returns,
        // so the host must not keep the pointer.
        std::vector<uint8_t> copy(msg.begin() + 12, msg.begin() + 12 + length);
        pi.loginData = copy.data();
        const int result = cb(&pi, arg);
        // Only a negative result refuses. The agent is sent the result either way, before the
        // session is ended or served.
        refused = result < 0;
        reply = loginReply(true, result);
    }
    sendUrgent(s, reply);
    if (refused) {
        // A refused agent gets nothing more: the session ends here.
        RDX_Destroy(rdx);
        // The channel is already gone, hence -1.
        endDeviceSession(sid, -1);
        return;
    }
    {
        std::lock_guard lock(m.gLock);
        s.mode = info.mode;
    }
    try {
        // Started only after the login is read and answered, so readLogin and the reader never
        // compete for bytes of the same channel.
        t.reader = std::thread(readerLoop, sid);
    } catch (const std::system_error&) {
        endDeviceSession(sid, rdx);
        return;
    }
    // Occupies this thread for the life of the session; teardown follows when it returns.
    dispatch(sid);
    endDeviceSession(sid, rdx);
}

void netcListenLoop() {
    rado_platform_set_thread_name("tnl_netc_listen");
    Module& m = M();
    while (m.listenRunning) {
        const int sid = NETC_Listen(kListenWaitMs);
        if (sid == NETC_ER_NO_FREE_SESSION) {
            waitDeviceStop(kNoFreeSessionPause);
            continue;
        }
        if (sid < 0) {
            // A timeout just means no client came in this round, and a listen exit comes from
            // stopDeviceRole; neither needs a pause, since the loop condition decides. Other
            // errors pause so that a lasting one does not spin.
            if (sid != NETC_ER_TIMEOUT && sid != NETC_ER_LISTEN_EXIT) {
                waitDeviceStop(kListenErrorPause);
            }
            continue;
        }
        // Tested before the id is used as an index into the session and thread tables.
        if (!validSid(sid)) {
            NETC_Session_Close(sid);
            continue;
        }
        Session& s = m.table[sid];
        SessionThreads& t = m.threads[sid];
        // The previous handler may still be in its teardown, so it is told to stop, woken and
        // joined. Only then may the slot be reset, and assigning to a std::thread that is still
        // joinable would terminate the process.
        t.running = false;
        wakeSession(sid);
        joinThread(t.handler);  // an earlier session under this id has ended
        joinThread(t.reader);
        resetSession(s);
        s.device = true;
        s.inUse = true;
        t.sid = sid;
        // Set before the thread starts, because readLogin gives up as soon as it sees running
        // false.
        t.running = true;
        try {
            t.handler = std::thread(sessionHandler, sid);
        } catch (const std::system_error&) {
            s.inUse = false;
            t.running = false;
            NETC_Session_Close(sid);
        }
    }
}

// One thread serves all probe connections with poll. An agent sends a 4-byte token; if it is one
// the device expects, the answer is chain(token), and the connection is closed in either case.
void devAcceptLoop() {
    rado_platform_set_thread_name("tnl_dev_accept");
    Module& m = M();
    using Clock = std::chrono::steady_clock;
    struct Kept {
        int fd;
        Clock::time_point until;  // dropped when no token arrived by then
        uint8_t bytes[4];
        int have;
    };
    std::vector<Kept> kept;
    std::vector<pollfd> fds;
    // Only marks the entry. Erasing it here would shift the others and break the match between
    // kept[i] and fds[i + 2].
    auto drop = [&](Kept& k) {
        close(k.fd);
        k.fd = -1;
    };
    while (m.listenRunning) {
        fds.clear();
        // Fixed positions: 0 is the wake descriptor, 1 the listener, and kept[i] sits at i + 2.
        fds.push_back(pollfd{m.deviceWake.fd(), POLLIN, 0});
        fds.push_back(pollfd{m.probeListener, POLLIN, 0});
        int timeoutMs = -1;  // nothing kept: until a connection or the stop
        for (const Kept& k : kept) {
            fds.push_back(pollfd{k.fd, POLLIN, 0});
            const int left = msUntil(k.until);
            // Ends at the nearest deadline: with 700 ms and 300 ms left, -1 becomes 700 and then
            // 300.
            timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
        }
        const int r = poll(fds.data(), fds.size(), timeoutMs);
        if (r < 0) {
            if (errno != EINTR) {
                waitDeviceStop(kListenErrorPause);
            }
            continue;
        }
        if (fds[0].revents != 0) {
            // Drained so that the next poll does not return at once for the same signal; whether
            // to stop is decided by listenRunning.
            m.deviceWake.drain();
        }
        const auto now = Clock::now();
        for (size_t i = 0; i < kept.size(); ++i) {
            Kept& k = kept[i];
            const short ev = fds[i + 2].revents;
            // The deadline counts only when nothing happened on the socket, so a token arriving at
            // the last moment is still read. A partial token does not extend the deadline.
            if (ev == 0) {
                if (now >= k.until) {
                    drop(k);  // silent too long
                }
                continue;
            }
            // A token may come in pieces: after 3 bytes, the next call asks for just 1. Error and
            // hang-up events also end up here and show as a failure or 0.
            const ssize_t n =
                recv(k.fd, k.bytes + k.have, static_cast<size_t>(4 - k.have), MSG_DONTWAIT);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(k);
                }
                continue;
            }
            if (n == 0) {
                drop(k);
                continue;
            }
            k.have += static_cast<int>(n);
            if (k.have < 4) {
                continue;
            }
            const uint32_t token = getU32(k.bytes);
            bool known = false;
            {
                std::lock_guard lock(m.probeLock);
                for (ProbeToken& p : m.probeTokens) {
                    if (p.inUse && p.expected == token) {
                        // A token is good for one answer: clearing its entry under the lock means
                        // a second connection with the same value gets none.
                        p = ProbeToken{};
                        known = true;
                        break;
                    }
                }
            }
            if (known) {
                uint8_t out[4];
                putU32(out, chain(token));
                // MSG_NOSIGNAL turns a connection the agent has already closed into an error
                // return instead of a SIGPIPE that would kill the process.
                send(k.fd, out, 4, MSG_NOSIGNAL);
            }
            drop(k);
        }
        // Safe to shift entries now that fds is no longer matched by index. New connections are
        // added after this, since they have no entry in this round's fds.
        std::erase_if(kept, [](const Kept& k) { return k.fd < 0; });
        if (fds[1].revents & POLLIN) {
            // The listener is non-blocking, so a client that vanished since poll gives an error
            // instead of a hang. One connection is taken per round; others still queued make the
            // next poll return at once.
            const int fd = accept4(m.probeListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Accepted and closed instead of left queued, because a waiting connection would
                // keep the listener readable and the loop spinning.
                if (kept.size() >= kMaxProbeConnections) {
                    close(fd);
                } else {
                    setNonBlock(fd);
                    kept.push_back(Kept{fd, Clock::now() + kProbeSilence, {}, 0});
                }
            }
        }
    }
    for (Kept& k : kept) {
        close(k.fd);
    }
    // This thread closes the listener; the exchange leaves -1 behind, so the old descriptor number
    // is not used again after the close.
    const int l = m.probeListener.exchange(-1);
    if (l >= 0) {
        close(l);
    }
}

}  // namespace

// Each place the two threads may sleep has its own wake: the condition variable for pauses,
// deviceWake for the poll without timeout, NETC_Listen_Exit for the listen call. All come after
// the flag is cleared and before the joins. Also used to undo a start that failed halfway.
void stopDeviceRole() {
    Module& m = M();
    {
        std::lock_guard lock(m.deviceMu);
        m.listenRunning = false;
    }
    m.deviceCv.notify_all();
    m.deviceWake.signal();
    NETC_Listen_Exit();
    joinThread(m.netcListen);
    joinThread(m.devAccept);
    m.deviceStarted = false;
}

}  // namespace ptnl

using namespace ptnl;

extern "C" {

void ptnl_testing_set_io(const ptnl::Io* replacement) {
    setIo(replacement ? *replacement : Io{nullptr, nullptr, nullptr, nullptr, nullptr});
}

// Zero or a negative value restores that timeout's default: (0, 5000, -1) gives 30000, 5000 and
// 90000 ms.
void ptnl_testing_set_timeouts(int loginReplyMs, int rdxCreateMs, int deviceLoginReadMs) {
    timings().loginReplyMs = loginReplyMs > 0 ? loginReplyMs : 30000;
    timings().rdxCreateMs = rdxCreateMs > 0 ? rdxCreateMs : 30000;
    timings().deviceLoginReadMs = deviceLoginReadMs > 0 ? deviceLoginReadMs : 90000;
}

// Null or an empty string selects all interfaces. The text is copied but not checked here; call it
// before PeerTunnelServer_Start for it to count.
void ptnl_device_set_probe_address(const char* address) {
    std::lock_guard lock(gBindMu);
    gProbeBind = address && *address ? address : "0.0.0.0";
}

void ptnl_device_set_switches(int ignoreLogins, int breakProbe) {
    gIgnoreLogins = ignoreLogins;
    gBreakProbe = breakProbe;
}

int PeerTunnelServerInitialize(int sessions) {
    Module& m = M();
    if (m.initialised) {
        return PTNL_ER_ALREADY_INITIALISED;
    }
    if (sessions < 1 || sessions > PTNL_MAX_SESSIONS) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    return commonInitialize(sessions);
}

// The listener and the threads are created once; a later call while the role is started only
// repeats the login with the given UID. A failed login leaves them running, so the caller can
// simply call again.
int PeerTunnelServer_Start(const char* uid) {
    Module& m = M();
    if (!m.initialised) {
        return PTNL_ER_NOT_INITIALISED;
    }
    if (uid == nullptr) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (!m.deviceStarted) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || setNonBlock(fd) < 0) {
            if (fd >= 0) {
                close(fd);
            }
            return PTNL_ER_SOCKET;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        {
            std::lock_guard lock(gBindMu);
            a.sin_addr.s_addr = inet_addr(gProbeBind.c_str());
        }
        socklen_t len = sizeof a;
        // The port in a is still 0, so bind picks a free one and getsockname writes it back into
        // a, from where probePort is taken.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            listen(fd, kProbeListenBacklog) != 0) {
            close(fd);
            return PTNL_ER_BIND;
        }
        // Listener, port and flag are set before the threads start, because both loops leave at
        // once when listenRunning is false and devAcceptLoop polls the listener.
        m.probeListener = fd;
        m.probePort = ntohs(a.sin_port);
        m.listenRunning = true;
        try {
            m.netcListen = std::thread(netcListenLoop);
            m.devAccept = std::thread(devAcceptLoop);
        } catch (const std::system_error&) {
            stopDeviceRole();
            return PTNL_ER_THREAD;
        }
        m.deviceStarted = true;
    }
    // Two results are translated to this API's codes; other negative ones are passed on unchanged,
    // and anything from 0 up becomes 0.
    const int r = NETC_Device_Login(uid, nullptr, nullptr);
    if (r == -40) {
        return PTNL_ER_REFUSED;
    }
    if (r == -10) {
        return PTNL_ER_INVALID_UID;
    }
    return r < 0 ? r : 0;
}

void PeerTunnelServer_Stop(void) {
    if (!M().initialised) {
        return;
    }
    stopDeviceRole();
}

// Only requests the end: the flags are cleared and the session woken, then its handler thread does
// the teardown. The session may therefore still be open when this returns.
int PeerTunnelServer_Disconnect(int sessionId) {
    Module& m = M();
    if (!m.listenRunning) {
        return PTNL_ER_DEVICE_NOT_STARTED;
    }
    Session* s = session(sessionId);
    if (!s) {
        return PTNL_ER_BAD_ARGUMENT;
    }
    if (!s->inUse) {
        return PTNL_ER_SESSION_NOT_IN_USE;
    }
    s->inUse = false;
    m.threads[sessionId].running = false;
    wakeSession(sessionId);
    // The stop has been requested by now in any case; the error only tells the caller that NETC
    // already reports the session as failed.
    return NETC_Check_Session_Status(sessionId) < 0 ? PTNL_ER_SESSION_NOT_IN_USE : 0;
}

// Applies to logins handled from now on; a handler that has already copied the old pair still uses
// it. The old argument must therefore outlive a callback in progress. Null removes the callback.
int PeerTunnelServer_GetSessionInfo(PeerTunnelSessionInfoCallback callback, void* userArg) {
    std::lock_guard lock(M().callbackLock);
    M().infoCb = callback;
    M().infoArg = userArg;
    return 0;
}

}  // extern "C"
