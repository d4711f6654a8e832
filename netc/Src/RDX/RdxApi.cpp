// The RDX entry points: the channel table, channel creation and closing, reads and writes, and
// the NETC receive and idle callbacks that feed each channel's protocol core. Every record is
// guarded by the NETC session lock; the waits release it while they sleep.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Src/RDX/RdxChannel.h"
#include "netc/Src/RDX/RdxClock.h"
#include "netc/Src/RDX/RdxLog.h"
#include "netc/Src/RDX/RdxRoom.h"
#include "netc/Src/RDX/RdxTestHooks.h"

namespace {

constexpr int kNetcInvalidSession = -14;
constexpr uint32_t kDefaultWriteWaitBytes = 1048577;  // writers wait at this many unacknowledged
constexpr uint64_t kCreateStepUs = 5000;
constexpr uint64_t kReadStepUs = 10000;
constexpr uint64_t kWriteStepUs = 100000;
constexpr uint64_t kWriterWaitStepUs = 100000;
constexpr int kWriterWaitSteps = 50;

// Holds the NETC session lock for a scope; can be released early and taken again. The packets
// sent meanwhile leave when it is released.
class SessionLock {
  public:
    SessionLock() { lock(); }
    ~SessionLock() {
        if (held_) {
            rdxSessionUnlock();
        }
    }
    void lock() {
        rdxSessionLock();
        held_ = true;
    }
    void unlock() {
        rdxSessionUnlock();
        held_ = false;
    }

  private:
    bool held_ = false;
};

struct RdxModule {
    std::atomic<bool> initialised{false};
    std::vector<std::shared_ptr<RdxChannel>> table;  // guarded by the session lock
    std::unordered_map<uint32_t, int> bound;         // (session, channel) -> record
    std::atomic<unsigned> maxChannels{128};
    int lastTaken = -1;
    uint8_t nextChannelId = 1;
    uint16_t channelsTaken = 0;  // since the process started, never decreased
    std::atomic<uint32_t> openChannels{0};
    bool noTimeout = false;
    // Test settings.
    uint8_t sendVersion = kRdxVersion;
    uint64_t firstSequence = 0;
    int failNextCreate = 0;

    // A channel its owner left open (neither destroyed nor aborted) still has its sender thread
    // when the process ends: stop and join it before the record goes.
    ~RdxModule() {
        for (const std::shared_ptr<RdxChannel>& rec : table) {
            if (rec && rec->core) {
                rdxSessionLock();
                rec->core->flags().stop = true;
                rdxSessionUnlock();
                rec->joinSender();
            }
        }
    }
};

RdxModule& module() {
    static RdxModule m;
    return m;
}

uint32_t bindingKey(int sessionId, uint8_t channel) {
    return (static_cast<uint32_t>(sessionId) << 8) | channel;
}

// The record of an id, when the table exists and the id is in range.
RdxChannel* recordOf(int rdxId) {
    RdxModule& m = module();
    if (rdxId < 0 || static_cast<size_t>(rdxId) >= m.table.size()) {
        return nullptr;
    }
    return m.table[rdxId].get();
}

RdxChannel* boundRecord(int sessionId, uint8_t channel) {
    RdxModule& m = module();
    const auto it = m.bound.find(bindingKey(sessionId, channel));
    return it == m.bound.end() ? nullptr : m.table[it->second].get();
}

uint8_t takeChannelId() {
    RdxModule& m = module();
    const uint8_t id = m.nextChannelId;
    m.nextChannelId = id >= 254 ? 1 : static_cast<uint8_t>(id + 1);
    return id;
}

// Frees a taken record (its thread already joined); keeps its channel id and remote id.
void freeRecord(RdxChannel& rec) {
    RdxModule& m = module();
    if (rec.core) {
        rec.previousRemoteId = rec.core->flags().remoteId;
        rec.core.reset();
    }
    if (rec.inUse) {
        m.bound.erase(bindingKey(rec.sessionId, rec.netcChannel));
        m.openChannels.fetch_sub(1);
    }
    rec.inUse = false;
    rec.sessionId = -1;
    rec.sendState = RdxSendState::Idle;
    rec.writeInProgress = false;
}

// How the session reaches its peer (asked before the session lock is taken: the session layer
// takes its own locks). It does not change once the session is connected.
struct SessionLeg {
    bool relayed = false;
    bool tcp = false;
};
SessionLeg sessionLeg(int sessionId) {
    NETCSessionInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = NETC_SESSION_INFO_SIZE;
    SessionLeg leg;
    if (NETC_Session_Check_Ex(sessionId, &info) == 0 && info.mode == NETC_MODE_RELAY) {
        leg.relayed = true;
        leg.tcp = info.relayType == NETC_RELAY_TCP;
    }
    return leg;
}

// Where writers wait: at 1 MiB unacknowledged, or on a relayed channel at two windows when they
// hold more (the window there keeps room for acknowledgements held back by the relay's far leg,
// and a writer held at 1 MiB would leave that room empty).
uint64_t writeWaitBytes(const RdxChannelCore& core) {
    if (!core.relayed()) {
        return kDefaultWriteWaitBytes;
    }
    return std::max<uint64_t>(kDefaultWriteWaitBytes, 2ull * kRdxMaxPayload * core.window());
}

bool isDataAck(uint8_t type) {
    return type == RDX_MSG_DATA_ACK || type == RDX_MSG_DATA_ACK2 || type == RDX_MSG_DATA_SACK2;
}

// Counts a call in as waiting for the unacknowledged bytes to fall below `below` (session lock
// held) until it is counted out again.
void enterRoomWait(RdxChannel& rec, uint64_t below) {
    ++rec.roomWaiters;
    rec.roomBelow = std::max(rec.roomBelow, below);
}

void leaveRoomWait(RdxChannel& rec) {
    if (--rec.roomWaiters == 0) {
        rec.roomBelow = 0;
    }
}

// Counts a call in as waiting for `atLeast` bytes to be readable (session lock held) until it is
// counted out again.
void enterReadWait(RdxChannel& rec, uint64_t atLeast) {
    rec.readAtLeast = rec.readWaiters++ == 0 ? atLeast : std::min(rec.readAtLeast, atLeast);
}

void leaveReadWait(RdxChannel& rec) {
    if (--rec.readWaiters == 0) {
        rec.readAtLeast = 0;
    }
}

bool isData(uint8_t type) {
    return type == RDX_MSG_DATA || type == RDX_MSG_URGENT;
}

// Bytes a read would return now: those held behind a missing packet wait for its repair.
uint64_t readableBytes(const RdxChannelCore& core) {
    return core.unreadBytes() - std::min(core.heldBytes(), core.unreadBytes());
}

int32_t RDXRecvCB(int32_t sessionId, uint8_t channel, const char* data, int32_t length,
                  int32_t status) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return 0;
    }
    SessionLock lock;
    if (m.table.empty()) {
        return 0;
    }
    if (data == nullptr || length <= 0) {
        // The session was lost (closed by the peer or timed out): keep the status as the
        // channel's error so that a reader learns it instead of waiting for ever.
        if (status < 0) {
            if (RdxChannel* rec = boundRecord(sessionId, channel); rec && rec->core) {
                rdxLog("[RDXRecvCB] Encounter some error! NETC errno : %d\n", status);
                rec->core->flags().error = status;
                rec->wakeWaiters();
            }
        }
        return 0;
    }
    RdxHeader header;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    if (!RdxChannelCore::validate(bytes, static_cast<size_t>(length), &header)) {
        return 0;
    }
    RdxChannel* rec = boundRecord(sessionId, channel);
    if (rec != nullptr && rec->core && header.channelId != 0 && header.type != RDX_MSG_HEARTBIT &&
        header.channelId != rec->core->flags().ownId) {
        rec = nullptr;
    }
    if (rec == nullptr || !rec->core) {
        rdxLog("[_RDXThreadRecv X] %d Cannot find index! Reserved %u MsgType %u SID %d CHID %u",
               length, header.reserved0, header.type, sessionId, header.channelId);
        return 0;
    }
    if (status < 0) {
        rdxLog("[RDXRecvCB] Encounter some error! NETC errno : %d\n", status);
        rec->core->flags().error = status;
        rec->wakeWaiters();
        return 0;
    }
    const RdxChannelFlags before = rec->core->flags();
    const uint16_t windowBefore = rec->core->window();
    rec->core->onPacket(header, bytes + kRdxHeaderSize, rdxclock::nowUs());
    // Only a packet the core holds an acknowledgement for needs the idle call; at a sender, whose
    // packets in are acknowledgements, the connection thread then need not wake for it.
    if (rec->core->idleWanted()) {
        NETC_Session_Want_Channel_Idle(sessionId, channel, NETC_PRIVATE_MAGIC);
    }
    // Most packets of a busy channel acknowledge data. Such a packet concerns only a call waiting
    // for room, and only once there is room: waking every waiter at each of them cost the
    // receiving thread more than the sending did.
    // Likewise a data packet concerns only the calls waiting to read, and those waiting for a
    // whole message only once it is all there.
    if (isDataAck(header.type) && rec->core->flags() == before) {
        rec->wakeForRoom(rec->core->unackedBytes(), rec->core->window() > windowBefore);
    } else if (isData(header.type) && rec->core->flags() == before) {
        rec->wakeForData(readableBytes(*rec->core));
    } else {
        rec->wakeWaiters();
    }
    return 0;
}

void RDXRecvIdleCB(int32_t sessionId, uint8_t channel) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return;
    }
    SessionLock lock;
    if (RdxChannel* rec = boundRecord(sessionId, channel); rec && rec->core) {
        rec->core->onIdle();
    }
}

void removeCallbacks(const RdxChannel& rec) {
    NETC_Session_Channel_OFF(rec.sessionId, rec.netcChannel);
    NETC_Session_Set_Channel_RcvCb(rec.sessionId, rec.netcChannel, nullptr, NETC_PRIVATE_MAGIC);
    NETC_Session_Set_Channel_RcvIdleCb(rec.sessionId, rec.netcChannel, nullptr, NETC_PRIVATE_MAGIC);
}

// The record of an id that is taken and whose peer was reached, or nullptr.
RdxChannel* createdRecord(int rdxId) {
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->inUse || !rec->core || !rec->core->flags().created) {
        return nullptr;
    }
    return rec;
}

// The end of RDX_Destroy and RDX_Abort: joins rdx_send (the lock released meanwhile), sends a
// QUIT when asked, turns the NETC channel off and frees the record. -10010 when the peer had
// aborted, else 0.
int closeRecord(RdxChannel& rec, SessionLock& lock, bool sendQuit) {
    lock.unlock();
    rec.joinSender();
    lock.lock();
    if (sendQuit) {
        rec.core->sendControl(RDX_MSG_QUIT);
    }
    removeCallbacks(rec);
    const int result = rec.core->flags().peerAbort ? RDX_ER_REMOTE_ABORT : 0;
    freeRecord(rec);
    return result;
}

// Waits while a writer is copying or waiting, at most 5 s (the lock released while sleeping).
void waitForWriter(RdxChannel& rec, SessionLock& lock) {
    for (int step = 0; step < kWriterWaitSteps && rec.writeInProgress; ++step) {
        const uint64_t seen = rec.eventGeneration();
        ++rec.writerAwaited;
        lock.unlock();
        rec.waitForEvent(seen, kWriterWaitStepUs);
        lock.lock();
        --rec.writerAwaited;
    }
}

// The checks RDX_Write, RDX_Flush and RDX_Set_Max_SendBuffer_Size start with; 0 when they pass.
int writableChecks(RdxChannel* rec, bool throughAbort) {
    if (rec == nullptr) {
        return RDX_ER_INVALID_RDX_ID;
    }
    if (rec->core && rec->core->flags().error < 0) {
        return rec->core->flags().error;
    }
    if (!rec->inUse || !rec->core ||
        rec->core->flags().receiveState != RdxReceiveState::Receiving) {
        return RDX_ER_INVALID_RDX_ID;
    }
    const RdxChannelFlags& f = rec->core->flags();
    if (f.peerAbort) {
        return RDX_ER_REMOTE_ABORT;
    }
    if (throughAbort) {
        return 0;
    }
    if (!f.writable) {
        return RDX_ER_NOT_ALLOWED;
    }
    if (f.localAbort) {
        return RDX_ER_LOCAL_ABORT;
    }
    return 0;
}

// The record of a call that sleeps on it: taken and holding a channel, kept alive by `keep`
// even when another thread destroys the channel and de-initialises RDX meanwhile; nullptr when
// the id names no such record.
RdxChannel* heldRecord(int rdxId, std::shared_ptr<RdxChannel>* keep) {
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->inUse || !rec->core) {
        return nullptr;
    }
    *keep = module().table[rdxId];
    return rec;
}

// What a call that slept on a held record returns when RDX or the channel went meanwhile, or 0.
int goneCode(const RdxChannel& rec) {
    if (!module().initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    if (!rec.inUse || !rec.core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    return 0;
}

}  // namespace

namespace rdx_test {

void setTimeScale(double scale) {
    rdxclock::setScale(scale);
}

void setSendVersion(uint8_t version) {
    SessionLock lock;
    module().sendVersion = version;
}

void setFirstSequence(uint64_t index) {
    SessionLock lock;
    module().firstSequence = index;
}

uint8_t ownChannelId(int rdxId) {
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    return rec != nullptr && rec->core ? rec->core->flags().ownId : 0;
}

uint64_t retransmissions(int rdxId) {
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    return rec != nullptr && rec->core ? rec->core->retransmissions() : 0;
}

Leg leg(int rdxId) {
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->core) {
        return Leg{};
    }
    return Leg{rec->core->relayed(), rec->core->reliableLeg()};
}

int waitingCalls() {
    SessionLock lock;
    int n = 0;
    for (const std::shared_ptr<RdxChannel>& rec : module().table) {
        n += rec->waiters();
    }
    return n;
}

void failNextCreate(int code) {
    SessionLock lock;
    module().failNextCreate =
        code == RDX_ER_FAIL_CREATE_BUFFER || code == RDX_ER_FAIL_CREATE_THREAD ? code : 0;
}

}  // namespace rdx_test

namespace rdx {

namespace {

constexpr int kKeepWaiting = 1;

// The body of the waits below: `check` runs under the session lock and gives the result, or
// kKeepWaiting; between checks the call sleeps without the lock, counted in as a waiter for room
// below `amount` or for `amount` readable bytes, until the time-out.
template <class Check>
int waitOnChannel(int rdxId, int timeoutMs, bool forRoom, uint64_t amount, Check check) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    if (timeoutMs < 0) {
        return RDX_ER_INVALID_ARG;
    }
    SessionLock lock;
    std::shared_ptr<RdxChannel> keep;
    RdxChannel* rec = heldRecord(rdxId, &keep);
    if (rec == nullptr) {
        return RDX_ER_INVALID_RDX_ID;
    }
    const uint64_t start = rdxclock::nowUs();
    const uint64_t limit = static_cast<uint64_t>(timeoutMs) * 1000;
    for (;;) {
        if (const int gone = goneCode(*rec); gone != 0) {
            return gone;
        }
        if (const int r = check(*rec); r != kKeepWaiting) {
            return r;
        }
        const uint64_t now = rdxclock::nowUs();
        if (now - start >= limit) {
            return RDX_ER_TIMEOUT;
        }
        const uint64_t seen = forRoom ? rec->roomGeneration() : rec->eventGeneration();
        forRoom ? enterRoomWait(*rec, amount) : enterReadWait(*rec, amount);
        lock.unlock();
        if (forRoom) {
            rec->waitForRoomEvent(seen, limit - (now - start));
        } else {
            rec->waitForEvent(seen, limit - (now - start));
        }
        lock.lock();
        forRoom ? leaveRoomWait(*rec) : leaveReadWait(*rec);
    }
}

}  // namespace

int waitForRoom(int rdxId, uint64_t below, int timeoutMs) {
    return waitOnChannel(rdxId, timeoutMs, true, below, [below](const RdxChannel& rec) {
        const RdxChannelFlags& f = rec.core->flags();
        if (f.error < 0) {
            return f.error;
        }
        if (f.localAbort) {
            return RDX_ER_LOCAL_ABORT;
        }
        if (f.peerAbort) {
            return RDX_ER_REMOTE_ABORT;
        }
        if (!f.writable || f.destroying || rec.sendState == RdxSendState::Ended) {
            return RDX_ER_NOT_ALLOWED;
        }
        return rec.core->unackedBytes() < below ? 0 : kKeepWaiting;
    });
}

int waitForData(int rdxId, uint64_t atLeast, int timeoutMs) {
    return waitOnChannel(rdxId, timeoutMs, false, atLeast, [atLeast](const RdxChannel& rec) {
        const RdxChannelCore& core = *rec.core;
        const RdxChannelFlags& f = core.flags();
        // What RDX_Read would report without waiting ends the wait too.
        const bool readWouldNotWait = f.localAbort || f.peerAbort || f.peerCreateExit ||
                                      f.error < 0 || f.finReceived ||
                                      f.receiveState != RdxReceiveState::Receiving;
        return readableBytes(core) >= atLeast || readWouldNotWait ? 0 : kKeepWaiting;
    });
}

}  // namespace rdx

extern "C" {

int RDX_Initialize(void) {
    RdxModule& m = module();
    SessionLock lock;
    if (m.initialised.load()) {
        return RDX_ER_ALREADY_INITIALIZED;
    }
    try {
        m.table.clear();
        m.table.reserve(m.maxChannels.load());
        const unsigned count = m.maxChannels.load();
        for (unsigned i = 0; i < count; ++i) {
            m.table.push_back(std::make_shared<RdxChannel>(static_cast<int>(i)));
        }
    } catch (const std::bad_alloc&) {
        m.table.clear();
        return RDX_ER_FAIL_CREATE_BUFFER;
    }
    m.bound.clear();
    m.lastTaken = -1;
    m.openChannels = 0;
    if (FILE* marker = std::fopen("notimeout", "r")) {
        std::fclose(marker);
        m.noTimeout = true;
        std::printf("RDX_DebugMode ON\n");
        std::fflush(stdout);
    } else {
        m.noTimeout = false;
    }
    rdxLog("[RDX_Initialize] information RTT_G:%d CUBIC_MIN:%d", RdxRttEstimator::kGranularity,
           RdxCubicWindow::kCubicMin);
    m.initialised.store(true);
    return static_cast<int>(m.table.size());
}

int RDX_DeInitialize(void) {
    RdxModule& m = module();
    SessionLock lock;
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    for (const auto& rec : m.table) {
        if (rec->inUse) {
            return RDX_ER_RDX_CHANNEL_IN_USE;
        }
    }
    m.table.clear();
    m.bound.clear();
    m.initialised.store(false);
    return 0;
}

void RDX_Set_Max_Channel_Number(unsigned int n) {
    if (n != 0) {
        module().maxChannels = n;
    }
}

void RDX_Set_Max_Session_Number(unsigned int n) {
    module().maxChannels = n;
}

int RDX_GetRDXApiVer(void) {
    return RDX_API_VERSION;
}

int RDX_Create(int sessionId, int timeoutMs, unsigned char channel) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    if (sessionId < 0) {
        return kNetcInvalidSession;
    }
    const SessionLeg leg = sessionLeg(sessionId);
    SessionLock lock;
    if (boundRecord(sessionId, channel) != nullptr) {
        return RDX_ER_CHANNEL_EXIST;
    }
    const int count = static_cast<int>(m.table.size());
    RdxChannel* rec = nullptr;
    for (int step = 1; step <= count; ++step) {
        const int at = ((m.lastTaken + step) % count + count) % count;
        if (!m.table[at]->inUse) {
            rec = m.table[at].get();
            m.lastTaken = at;
            break;
        }
    }
    if (rec == nullptr) {
        return RDX_ER_EXCEED_MAX_CHANNEL;
    }
    ++m.channelsTaken;
    rec->ownId = takeChannelId();
    RdxCoreConfig config;
    config.ownId = rec->ownId;
    config.previousRemoteId = rec->previousRemoteId;
    config.noTimeout = m.noTimeout;
    config.sendVersion = m.sendVersion;
    config.firstSeqIndex = m.firstSequence;
    config.floorDivisor = [] { return std::max<uint32_t>(module().openChannels.load(), 1); };
    // The tunnel's channels cross the internet: the sender works from a model of the path.
    config.pathModel = true;
    config.reliableLeg = leg.tcp;
    config.relayed = leg.relayed;
    const int injected = std::exchange(m.failNextCreate, 0);
    try {
        if (injected == RDX_ER_FAIL_CREATE_BUFFER) {
            throw std::bad_alloc();
        }
        rec->core = std::make_unique<RdxChannelCore>(*rec, config, rdxclock::nowUs());
    } catch (const std::bad_alloc&) {
        return RDX_ER_FAIL_CREATE_BUFFER;
    }
    rec->sessionId = sessionId;
    rec->netcChannel = channel;
    rec->inUse = true;
    rec->writeInProgress = false;
    m.bound[bindingKey(sessionId, channel)] = rec->index();
    m.openChannels.fetch_add(1);
    NETC_Session_Channel_OFF(sessionId, channel);
    NETC_Session_Channel_ON(sessionId, channel);
    NETC_Session_Set_Channel_RcvCb(sessionId, channel, &RDXRecvCB, NETC_PRIVATE_MAGIC);
    NETC_Session_Set_Channel_RcvIdleCb(sessionId, channel, &RDXRecvIdleCB, NETC_PRIVATE_MAGIC);
    NETC_Session_Set_Channel_Idle_On_Request(sessionId, channel, 1, NETC_PRIVATE_MAGIC);
    if (injected == RDX_ER_FAIL_CREATE_THREAD || !rec->startSender()) {
        rdxLog("[RDX_Create] Error: NETC_Login thread create failed!");
        freeRecord(*rec);
        return RDX_ER_FAIL_CREATE_THREAD;
    }

    auto fail = [&](int code) {
        rec->core->flags().stop = true;
        rec->core->flags().ended = true;
        lock.unlock();
        rec->joinSender();
        lock.lock();
        freeRecord(*rec);
        return code;
    };
    // Wait for the peer in 5 ms steps: timeoutMs / 5 + 1 of them, or without end for 0.
    const uint64_t start = rdxclock::nowUs();
    const uint64_t limit =
        timeoutMs > 0 ? (static_cast<uint64_t>(timeoutMs) / 5 + 1) * kCreateStepUs : UINT64_MAX;
    for (;;) {
        const RdxChannelFlags& f = rec->core->flags();
        if (f.localCreateExit) {
            return fail(RDX_ER_LOCAL_EXIT);
        }
        if (f.peerCreateExit) {
            return fail(RDX_ER_REMOTE_EXIT);
        }
        const int status = NETC_Check_Session_Status(sessionId);
        if (status < 0) {
            return fail(status);
        }
        if (rec->sendState == RdxSendState::Ended || f.receiveState == RdxReceiveState::Ended) {
            return fail(f.error < 0 ? f.error : RDX_ER_TIMEOUT);
        }
        const int version = NETC_Get_Remote_ProtocolVersion(sessionId);
        const bool reached =
            version >= 0 && ((version & ~1) < 6 ? f.watchdog != 0
                                                : (f.heartbeatReceived && f.heartbeatAckReceived));
        if (reached) {
            rec->core->markCreated(rdxclock::nowUs());
            return rec->index();
        }
        const uint64_t now = rdxclock::nowUs();
        if (now - start >= limit) {
            return fail(RDX_ER_TIMEOUT);
        }
        const uint64_t seen = rec->eventGeneration();
        lock.unlock();
        rec->waitForEvent(seen, std::min(kCreateStepUs, limit - (now - start)));
        lock.lock();
    }
}

int RDX_Create_Exit(int sessionId, unsigned char channel) {
    RdxModule& m = module();
    if (sessionId < 0 || channel >= 32) {
        return RDX_ER_INVALID_ARG;
    }
    if (!m.initialised.load()) {
        return RDX_ER_INVALID_RDX_ID;
    }
    SessionLock lock;
    RdxChannel* rec = boundRecord(sessionId, channel);
    if (rec == nullptr || !rec->core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    rec->core->flags().localCreateExit = true;
    rec->core->sendControl(RDX_MSG_CREATE_EXIT);
    rec->core->sendControl(RDX_MSG_QUIT);
    rec->wakeWaiters();
    return 0;
}

int RDX_Destroy(int rdxId) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = createdRecord(rdxId);
    if (rec == nullptr) {
        return RDX_ER_INVALID_RDX_ID;
    }
    RdxChannelFlags& f = rec->core->flags();
    f.destroying = true;
    // While destroying, five silent heartbeat periods end the channel.
    f.watchdog = std::min<uint8_t>(f.watchdog, RdxChannelCore::kWatchdogDestroying);
    rec->wakeWaiters();
    waitForWriter(*rec, lock);
    if (!f.peerAbort && f.writable && rec->sendState == RdxSendState::Running &&
        f.receiveState == RdxReceiveState::Receiving) {
        rec->core->packStaged(rdxclock::nowUs());
        f.writable = false;
        rec->core->appendFin(rdxclock::nowUs());
    }
    return closeRecord(*rec, lock, true);
}

int RDX_Abort(int rdxId) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = createdRecord(rdxId);
    if (rec == nullptr) {
        return RDX_ER_INVALID_RDX_ID;
    }
    RdxChannelFlags& f = rec->core->flags();
    rec->core->dropSendList();
    if (!f.peerAbort) {
        rec->core->sendControl(RDX_MSG_ABORT);
        rec->core->sendControl(RDX_MSG_QUIT);
    }
    f.stop = true;
    f.ended = true;
    f.receiveState = RdxReceiveState::Ended;
    f.writable = false;
    f.localAbort = true;
    rec->wakeWaiters();
    waitForWriter(*rec, lock);
    return closeRecord(*rec, lock, false);
}

int RDX_Write(int rdxId, const char* buf, int len) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (const int check = writableChecks(rec, false); check != 0) {
        return check;
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return RDX_ER_INVALID_ARG;
    }
    rec->writeInProgress = true;
    auto done = [&](int result) {
        rec->writeInProgress = false;
        // A write changes nothing a reader waits for: only a destroy or abort waiting for it
        // to end is woken.
        if (rec->writerAwaited > 0) {
            rec->wakeWaiters();
        }
        return result;
    };
    RdxChannelCore& core = *rec->core;
    const int32_t limit = core.sendBufferLimit();
    if (limit > 0 && static_cast<uint64_t>(core.unackedBytes()) + static_cast<uint64_t>(len) >
                         static_cast<uint64_t>(limit)) {
        done(0);
        lock.unlock();
        rdxclock::sleepUs(5000);
        return RDX_ER_SEND_BUFFER_FULL;
    }
    if (limit == -1) {
        // A writer that has to wait goes on once the acknowledgements made room for part of its
        // write, not at the first one under the mark: a writer that is held at the mark (a
        // tunnel's reader with a batch of reads) would otherwise be woken by nearly every
        // acknowledgement, to queue a few packets each time. The part stays below half of what
        // the mark holds beyond the window, so that the window never waits for the writer.
        auto resumeBelow = [&] {
            const uint64_t mark = writeWaitBytes(core);
            const uint64_t windowBytes = uint64_t{kRdxMaxPayload} * core.window();
            const uint64_t part =
                mark > windowBytes
                    ? std::min<uint64_t>(static_cast<uint64_t>(len), (mark - windowBytes) / 2)
                    : 0;
            return mark - part;
        };
        const bool held = core.unackedBytes() >= writeWaitBytes(core);
        while (held && core.unackedBytes() >= resumeBelow()) {
            const RdxChannelFlags& f = core.flags();
            if (f.destroying) {
                return done(RDX_ER_NOT_ALLOWED);
            }
            if (f.localAbort) {
                return done(RDX_ER_LOCAL_ABORT);
            }
            if (f.error < 0) {
                return done(f.error);
            }
            if (const int status = NETC_Check_Session_Status(rec->sessionId); status < 0) {
                return done(status);
            }
            const uint64_t seen = rec->roomGeneration();
            enterRoomWait(*rec, resumeBelow());
            lock.unlock();
            rec->waitForRoomEvent(seen, kWriteStepUs);
            lock.lock();
            leaveRoomWait(*rec);
            if (core.flags().localAbort) {
                return done(RDX_ER_LOCAL_ABORT);
            }
            if (!core.flags().writable) {
                return done(RDX_ER_NOT_ALLOWED);
            }
        }
    }
    // The packets this write lets go leave together once the session lock is released (a write
    // is several packets).
    if (!core.write(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len),
                    rdxclock::nowUs())) {
        return done(RDX_ER_FAIL_CREATE_BUFFER);
    }
    return done(len);
}

int RDX_Write_UrgentData(unsigned int magic, int rdxId, const void* buf, int len) {
    RdxModule& m = module();
    if (magic != RDX_PRIVATE_MAGIC) {
        return RDX_ER_INVALID_ARG;
    }
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    if (rec->core->flags().error < 0) {
        return rec->core->flags().error;
    }
    if (!rec->inUse || rec->core->flags().receiveState != RdxReceiveState::Receiving) {
        return RDX_ER_INVALID_RDX_ID;
    }
    // One urgent packet carries at most 1,280 bytes; a longer write is refused whole rather
    // than cut.
    if (buf == nullptr || len <= 0 || len > RDX_MAX_URGENT_DATA) {
        return RDX_ER_INVALID_ARG;
    }
    if (!rec->core->writeUrgent(static_cast<const uint8_t*>(buf), static_cast<uint16_t>(len),
                                rdxclock::nowUs())) {
        return RDX_ER_FAIL_CREATE_BUFFER;
    }
    return 0;
}

int RDX_Read(int rdxId, char* buf, int len, int timeoutMs) {
    RdxModule& m = module();
    if (!m.initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    // Nothing waits for a reader: the record stays alive while this call sleeps on it.
    std::shared_ptr<RdxChannel> keep;
    RdxChannel* rec = heldRecord(rdxId, &keep);
    if (rec == nullptr) {
        return RDX_ER_INVALID_RDX_ID;
    }
    {
        const RdxChannelFlags& f = rec->core->flags();
        if (f.peerAbort) {
            return RDX_ER_REMOTE_ABORT;
        }
        if (f.error < 0) {
            return f.error;
        }
        if (len < 0 || timeoutMs < 0 || (buf == nullptr && len > 0)) {
            return RDX_ER_INVALID_ARG;
        }
        if (f.localAbort) {
            return RDX_ER_LOCAL_ABORT;
        }
    }
    const uint64_t start = rdxclock::nowUs();
    const uint64_t limit = static_cast<uint64_t>(timeoutMs) * 1000;
    for (;;) {
        if (const int gone = goneCode(*rec); gone != 0) {
            return gone;
        }
        RdxChannelCore& core = *rec->core;
        const RdxChannelFlags& f = core.flags();
        if (f.localAbort) {
            return RDX_ER_LOCAL_ABORT;
        }
        if (f.peerAbort) {
            return RDX_ER_REMOTE_ABORT;
        }
        if (f.peerCreateExit) {
            return RDX_ER_REMOTE_EXIT;
        }
        if (f.error < 0) {
            return f.error;
        }
        const size_t n =
            len > 0 ? core.read(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(len)) : 0;
        if (n > 0) {
            return static_cast<int>(n);
        }
        // Nothing more can come: the peer finished (everything read), or the receive side ended
        // with nothing or only a gap left.
        if (f.finReceived && core.receiveEmpty()) {
            return RDX_ER_REMOTE_CLOSED;
        }
        if (f.receiveState != RdxReceiveState::Receiving && !core.readable()) {
            return RDX_ER_NOT_ALLOWED;
        }
        const uint64_t now = rdxclock::nowUs();
        if (f.finReceived || timeoutMs == 0 || now - start >= limit) {
            return RDX_ER_TIMEOUT;
        }
        const uint64_t seen = rec->eventGeneration();
        enterReadWait(*rec, 1);
        lock.unlock();
        rec->waitForEvent(seen, std::min(kReadStepUs, limit - (now - start)));
        lock.lock();
        leaveReadWait(*rec);
    }
}

int RDX_Flush(int rdxId) {
    if (!module().initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (const int check = writableChecks(rec, false); check != 0) {
        return check;
    }
    rec->core->packStaged(rdxclock::nowUs());
    return 0;
}

int RDX_Status_Check(int rdxId, RDXStatus* out) {
    if (!module().initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->inUse || !rec->core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    if (rec->sendState == RdxSendState::Ended &&
        rec->core->flags().receiveState == RdxReceiveState::Ended) {
        return RDX_ER_NOT_ALLOWED;
    }
    if (out == nullptr) {
        return RDX_ER_INVALID_ARG;
    }
    out->silence = static_cast<uint16_t>(
        RdxChannelCore::kWatchdogPeriods -
        std::min<uint8_t>(rec->core->flags().watchdog, RdxChannelCore::kWatchdogPeriods));
    out->watchdogLimit = RdxChannelCore::kWatchdogPeriods;
    out->unackedBytes = rec->core->unackedBytes();
    out->unreadBytes = rec->core->unreadBytes();
    return 0;
}

int RDX_Private_Status_Check(unsigned int magic, int rdxId, RDXPrivateStatus* out) {
    if (magic != RDX_PRIVATE_MAGIC) {
        return 0;
    }
    RDXStatus status;
    const int r = RDX_Status_Check(rdxId, &status);
    if (r != 0) {
        return r;
    }
    if (out == nullptr) {
        return RDX_ER_INVALID_ARG;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    out->silence = status.silence;
    out->watchdogLimit = status.watchdogLimit;
    out->unackedBytes = status.unackedBytes;
    out->unreadBytes = status.unreadBytes;
    out->sendLimit = rec->core->window();
    out->channelsTaken = module().channelsTaken;
    out->heldBytes = rec->core->heldBytes();
    return 0;
}

int RDX_Set_Max_SendBuffer_Size(int rdxId, int bytes) {
    if (!module().initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (const int check = writableChecks(rec, true); check != 0) {
        return check;
    }
    rec->core->setSendBufferLimit(bytes);
    return 0;
}

int RDX_Set_Max_Pending_ACK_Number(int rdxId, int n) {
    if (!module().initialised.load()) {
        return RDX_ER_NOT_INITIALIZED;
    }
    SessionLock lock;
    RdxChannel* rec = recordOf(rdxId);
    if (rec == nullptr || !rec->inUse || !rec->core) {
        return RDX_ER_INVALID_RDX_ID;
    }
    if (rec->sendState == RdxSendState::Ended &&
        rec->core->flags().receiveState == RdxReceiveState::Ended) {
        return RDX_ER_NOT_ALLOWED;
    }
    rec->core->setMaxPendingAcks(static_cast<uint32_t>(std::max(n, 0)));
    return 0;
}

void RDX_Set_Log_Path(const char* path) {
    (void)path;
}

}  // extern "C"
