// The PeerTunnel module's shared state: the RDX calls it makes, the module record and its
// sessions, the connection slots (opened, closed, reserved, freed, and aged one step a second by
// "tnl_delaychnl"), the wakes of a session's threads, and the module's exported settings and
// status calls.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/RDX/RdxRoom.h"

namespace ptnl {

namespace {

// Holds the state that the session threads share and moves connection slots through their states.
// A slot goes from Free to Open, through openSlot() or a reservation by freeSlot(), then by
// closeSlot() to Closed, and delayLoop() ages it back to Free; releaseSlot() and a session reset
// skip the ageing. gLock guards these changes, and the callers of the slot functions hold it.
// Channel calls go through a replaceable table that starts out with RDX's own functions. The
// exported calls at the end set or report single values of a session or of the module.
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
// Slot ageing: one step a second.
constexpr auto kAgeingStep = std::chrono::seconds(1);

}  // namespace

Io& io() {
    return gIo;
}

// A null member selects RDX's function, so an empty Io restores the defaults. gIo is read without
// a lock, so the table has to be set before the session threads run.
void setIo(const Io& r) {
    gIo.read = r.read ? r.read : gRdxIo.read;
    gIo.write = r.write ? r.write : gRdxIo.write;
    gIo.urgent = r.urgent ? r.urgent : gRdxIo.urgent;
    gIo.status = r.status ? r.status : gRdxIo.status;
    gIo.privateStatus = r.privateStatus ? r.privateStatus : gRdxIo.privateStatus;
    // RDX's wait only goes with RDX's status: a replaced status keeps the fixed steps.
    gIo.waitRoom = r.waitRoom ? r.waitRoom : r.privateStatus == nullptr ? gRdxIo.waitRoom : nullptr;
    // The same rule for reading: with a replaced read and no wait of its own, waitData is null and
    // readFull() goes straight to read with its time limit.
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

// Says only that the table has this entry; whether the session is in use is a separate check for
// the caller.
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

// Returns the flags from before the change, not 0, so callers test for a result below zero.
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

// Four steps lead from Closed to Free. At one step a second, a slot closed just before a step is
// free about three seconds later, one closed just after it about four; until then freeSlot()
// passes it over.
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

// OneMore is used up by a single read, and the reader leaves a Held slot unwatched until RESUME or
// CREDIT. Reading stays as it is, so an unpaused slot reads on freely.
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

// A PAUSE that meets a Fresh slot still grants one read: Fresh becomes OneMore, and
// gateAfterRead() turns that into Held. In the other states the slot is held at once.
ReadGate gateAfterPause(ReadGate g) {
    return g == ReadGate::Fresh ? ReadGate::OneMore : ReadGate::Held;
}

// Takes over the socket, which closeSlot() later closes. The fields are cleared one by one because
// a reused slot still carries those of its last connection.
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
    // exchange() takes the descriptor out of the slot before it is closed, so a later look at the
    // slot cannot find a number that the system may have given to another socket.
    const int fd = c.localSocket.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RD);
        close(fd);
    }
    c.readFinished = true;
    c.writeFinished = true;
    c.state = SlotState::Closed;
    // Bytes still waiting for the local socket are dropped with the buffer.
    if (c.bufferReady) {
        SocketBuffer_Deinitialize(&c.toLocal);
        c.bufferReady = false;
    }
}

// Reserves a slot by marking it Open with no sockets: the reader and the proxy pass it over until
// a socket or an active pair is set. Returns -1 when none is Free; ageing slots count as taken.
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
        // closeSlot() deals with the tunnel socket, closePair() with the two sockets of a direct
        // pair. The slot is then set Free directly, without ageing.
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

// Reaches both kinds of waiter: waitForStop() through the condition variable, and threads in poll
// through the wake event. Some callers hold gLock, so code that holds stopMu must not take gLock.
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

// True when a stop ended the wait, false when the time ran out. The condition is tested first, so
// with ms of 0 or less this is a plain check.
bool waitForStop(int sid, int ms) {
    SessionThreads& t = M().threads[sid];
    Session* s = session(sid);
    auto told = [&] { return !t.running || s == nullptr || !s->inUse || s->closed; };
    std::unique_lock lock(t.stopMu);
    return t.stopCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), told);
}

// ---- Slot ageing -----------------------------------------------------------------------------

void delayLoop() {
    rado_platform_set_thread_name("tnl_delaychnl");
    Module& m = M();
    while (m.senderRunning) {
        {
            std::unique_lock wait(m.ageMu);
            // True only for a stop, which ends the thread without waiting out the second; a
            // timeout gives false and lets one ageing step run.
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

}  // namespace ptnl

using namespace ptnl;

extern "C" {

void PeerTunnelServer_GetStatus(PeerTunnelStatusCallback callback, void* userArg) {
    // Callback and argument change under one lock so that they stay a matching pair.
    std::lock_guard lock(M().callbackLock);
    M().statusCb = callback;
    M().statusArg = userArg;
}

void PeerTunnelAgent_GetStatus(PeerTunnelStatusCallback callback, void* userArg) {
    // Both roles share one callback: a later registration by either replaces the earlier.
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
    // The low mark is four fifths of the high one: 1,000 gives 800. The product is taken in 64
    // bits because four times a size above about 536 million overflows an int. A session reset
    // puts both marks back to their defaults.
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
    // 5 s and 250,000 µs give 5,250. The sum is made in 64 bits and cut to 32, so it wraps after
    // 2^32 ms, about 49.7 days: compare ticks by unsigned difference. It follows the wall clock
    // and jumps when that is set.
    return static_cast<unsigned>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

// The SDK's exported sleep for its callers; nothing in the module calls it.
void p2p_mSecSleep(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Accepts a path and ignores it.
void PeerTunnelAgent_Set_Log_Path(const char*) {}

}  // extern "C"
