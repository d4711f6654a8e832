/*
 * Simulates NETC sessions inside one process: createPair links two sessions, and a write on one
 * becomes a timed message for the other. NETC_Session_Write checks session and channel under the
 * session lock, shows the packet to the tap and hands it to the sender's Direction, whose push()
 * settles loss, duplication and delay at once. That Direction's own thread delivers each message
 * when due through the receiving channel's callback, and runs the idle callbacks once nothing more
 * is due. The session lock is taken before the world mutex or a Direction's mutex, and channel
 * callbacks run with no Direction mutex held.
 */
#include "netc/fake/NetcFake.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"

namespace {

constexpr int kMaxSessions = 64;
constexpr int kChannels = 32;
constexpr int kMaxMessage = 1388;
constexpr size_t kMaxQueuedBytes = 32u << 20;  // a direction's queue: beyond it, tail drop

constexpr int kErrInvalidSession = -14;
constexpr int kErrChannel = -26;
constexpr int kErrArgument = -46;

using Clock = std::chrono::steady_clock;

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

// The fields are atomic because a delivery thread reads them without the session lock while API
// calls change them under it.
struct Channel {
    std::atomic<bool> on{false};
    std::atomic<NETCChannelRecvCallback> receive{nullptr};
    std::atomic<NETCChannelIdleCallback> idle{nullptr};
    std::atomic<bool> idleFlag{false};
    std::atomic<bool> idleOnRequest{false};  // the idle call only when the channel asks
};

struct Session {
    std::atomic<bool> used{false};
    int peer = -1;
    std::atomic<int> status{0};
    std::atomic<int> remoteVersion{5};
    std::atomic<uint8_t> relayType{NETC_RELAY_NONE};
    std::array<Channel, kChannels> channels;
};

struct Message {
    uint64_t atUs;
    uint64_t order;
    uint8_t channel;
    std::vector<uint8_t> bytes;
};

// The standard heap functions keep the largest element in front, so the comparison is reversed to
// put the earliest message there. Equal times fall back to the push order, which keeps such
// messages first in, first out.
struct Later {
    bool operator()(const Message& a, const Message& b) const {
        return a.atUs != b.atUs ? a.atUs > b.atUs : a.order > b.order;
    }
};

std::mutex& sessionLock() {
    static std::mutex m;
    return m;
}

// How often the calling thread holds the session lock through NETC_Session_Lock: an exported
// call made while it does runs under that hold instead of taking the lock again.
thread_local int tSessionHold = 0;

// Only the step from 0 to 1 takes the mutex. A callback that runs under the lock can therefore
// call an exported function, which raises the count to 2 and back to 1 without blocking on its own
// thread.
void holdSession() {
    if (tSessionHold++ == 0) {
        sessionLock().lock();
    }
}

void releaseSession() {
    // A release without a hold on this thread does nothing: the first test fails before the count
    // is lowered.
    if (tSessionHold > 0 && --tSessionHold == 0) {
        sessionLock().unlock();
    }
}

// The session lock for a scope, as an exported call takes it.
class SessionGuard {
  public:
    SessionGuard() { holdSession(); }
    ~SessionGuard() { releaseSession(); }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
};

std::array<Session, kMaxSessions>& sessions() {
    static std::array<Session, kMaxSessions> s;
    return s;
}

// Looks at the range and the used flag, not at the status, so a lost session is still found and
// callers that care must test the status themselves.
Session* sessionOf(int id) {
    if (id < 0 || id >= kMaxSessions || !sessions()[id].used.load()) {
        return nullptr;
    }
    return &sessions()[id];
}

// One direction of a pair: its queue, its impairments and its delivery thread.
class Direction {
  public:
    // The seed depends on the sending session, so each direction draws its own repeatable
    // sequence. The thread starts in the constructor body, when the members it uses are already
    // initialised.
    Direction(int from, int to) : to_(to), rng_(0x5eed0000u + static_cast<uint32_t>(from)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Direction() {
        {
            // Setting the flag under the mutex keeps run() from testing it, missing the change and
            // then sleeping through the notification. Messages still queued are discarded with the
            // object.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void setImpairment(const netc_fake::Impairment& impairment) {
        std::lock_guard<std::mutex> lock(mutex_);
        impairment_ = impairment;
    }
    void setCut(bool cut) {
        std::lock_guard<std::mutex> lock(mutex_);
        impairment_.cut = cut;
    }
    void setSeed(uint32_t seed) {
        std::lock_guard<std::mutex> lock(mutex_);
        rng_.seed(seed);
    }
    netc_fake::Stats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }

    // Settles the fate of a message at the moment of writing; the delivery thread only waits for
    // the chosen time. The caller learns nothing of a drop except through the counters.
    void push(uint8_t channel, const uint8_t* data, size_t length) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++stats_.written;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const bool hit = unit(rng_) < impairment_.loss;
        // On an in-order leg a loss hit delays the message instead of dropping it, as a reliable
        // transport would. A cut or a full queue drops it on either kind of leg.
        if (impairment_.cut || (hit && !impairment_.inOrder) ||
            queuedBytes_ + length > kMaxQueuedBytes) {
            ++stats_.dropped;
            return;
        }
        const uint64_t now = nowUs();
        uint64_t at = now;
        if (impairment_.bytesPerSecond > 0) {
            // A message starts when the link is free, so a burst queues up. At 100000 bytes per
            // second, two 1000-byte messages pushed together leave after 10 ms and 20 ms; the
            // delay added below does not occupy the link.
            const uint64_t start = std::max(now, linkFreeUs_);
            linkFreeUs_ = start + length * 1000000ull / impairment_.bytesPerSecond;
            at = linkFreeUs_;
        }
        at += impairment_.delayMs * 1000ull;
        if (impairment_.inOrder) {
            // Taking the maximum with the previous arrival makes later messages wait behind a
            // repaired one. With a repair of 200 ms, a hit due at 10 ms moves to 210 ms, and the
            // next message, due at 11 ms, is moved to 210 ms too.
            at = std::max<uint64_t>(at + (hit ? impairment_.repairMs * 1000ull : 0), lastAtUs_);
            lastAtUs_ = at;
        }
        const int copies = unit(rng_) < impairment_.duplicate ? 2 : 1;
        stats_.duplicated += copies - 1;
        for (int i = 0; i < copies; ++i) {
            // The second copy is due 50 microseconds after the first, and each copy draws its own
            // reordering, so the duplicate can overtake the original.
            uint64_t when = at + static_cast<uint64_t>(i) * 50;
            if (impairment_.reorderSpreadMs > 0 && unit(rng_) < impairment_.reorder) {
                when += static_cast<uint64_t>(unit(rng_) * impairment_.reorderSpreadMs * 1000.0);
            }
            queue_.push_back(
                Message{when, order_++, channel, std::vector<uint8_t>(data, data + length)});
            std::push_heap(queue_.begin(), queue_.end(), Later());
            // Counted per copy, because run() subtracts the size once for each message it takes
            // out.
            queuedBytes_ += length;
        }
        // Read under the mutex, used after it is released so the woken thread need not wait for
        // it. A thread that is not sleeping looks at the queue again before it sleeps, so skipping
        // the notification loses nothing.
        const bool wake = sleeping_;
        lock.unlock();
        if (wake) {
            cv_.notify_one();
        }
    }

  private:
    // Each turn either delivers one due message, runs the idle pump, or sleeps. The mutex is held
    // except while callbacks run, and each turn reads the clock and the queue afresh.
    void run() {
        pthread_setname_np(pthread_self(), "netc_fake_link");
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const uint64_t now = nowUs();
            if (queue_.empty() || queue_.front().atUs > now) {
                // The pump waits until no message is due, so a burst of deliveries ends in one
                // idle round. Messages may arrive while the mutex is free, hence the new turn
                // instead of going straight to sleep.
                if (idlePending_) {
                    idlePending_ = false;
                    lock.unlock();
                    runIdle();
                    lock.lock();
                    continue;
                }
                sleeping_ = true;
                if (queue_.empty()) {
                    cv_.wait(lock);
                } else {
                    // Sleeps until the earliest message is due. A push may bring an earlier one
                    // and ends the wait; the next turn works out the time again, which also covers
                    // spurious wake-ups.
                    cv_.wait_for(lock, std::chrono::microseconds(queue_.front().atUs - now));
                }
                sleeping_ = false;
                continue;
            }
            std::pop_heap(queue_.begin(), queue_.end(), Later());
            Message message = std::move(queue_.back());
            queue_.pop_back();
            queuedBytes_ -= message.bytes.size();
            // The receive callback may write or take the session lock. Another thread can hold
            // that lock while it waits for this mutex in push(), so keeping the mutex here could
            // deadlock both.
            lock.unlock();
            const bool delivered = deliver(message);
            lock.lock();
            if (delivered) {
                ++stats_.delivered;
                idlePending_ = true;
            } else {
                ++stats_.dropped;
            }
        }
    }

    // Session and channel are checked on arrival, so a message whose channel was switched off in
    // flight counts as dropped. The receive callback runs on the delivery thread without the
    // session lock, unlike the idle callback.
    bool deliver(const Message& message) {
        Session* to = sessionOf(to_);
        if (to == nullptr || to->status.load() != 0) {
            return false;
        }
        Channel& channel = to->channels[message.channel];
        // Loaded once, so that a callback cleared by another thread after the null test cannot
        // turn into a null call.
        const NETCChannelRecvCallback receive = channel.receive.load();
        if (!channel.on.load() || receive == nullptr) {
            return false;
        }
        receive(to_, message.channel, reinterpret_cast<const char*>(message.bytes.data()),
                static_cast<int>(message.bytes.size()), 0);
        if (!channel.idleOnRequest.load()) {
            channel.idleFlag.store(true);
        }
        return true;
    }

    // NETC's idle pump: with the session lock held, every channel that received since the last
    // call gets its idle callback.
    void runIdle() {
        SessionGuard session;
        Session* to = sessionOf(to_);
        if (to == nullptr) {
            return;
        }
        for (int c = 0; c < kChannels; ++c) {
            Channel& channel = to->channels[c];
            // The flag is cleared before the call, so a request made inside the idle callback is
            // kept. It is served by the pump that follows a later delivery, since only a delivery
            // sets idlePending_.
            if (channel.idleFlag.exchange(false)) {
                if (const NETCChannelIdleCallback idle = channel.idle.load()) {
                    idle(to_, static_cast<unsigned char>(c));
                }
            }
        }
    }

    const int to_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> queue_;  // a heap ordered by delivery time
    size_t queuedBytes_ = 0;
    uint64_t order_ = 0;
    uint64_t linkFreeUs_ = 0;
    uint64_t lastAtUs_ = 0;  // an in-order leg: when its latest message arrives
    netc_fake::Impairment impairment_;
    std::mt19937 rng_;
    netc_fake::Stats stats_;
    bool sleeping_ = false;
    bool idlePending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The checks of the channel operations: the session (-14), its status, the channel number (-26).
int channelSession(int sessionId, uint8_t channel, Session** out) {
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return kErrInvalidSession;
    }
    if (const int status = s->status.load(); status != 0) {
        return status;
    }
    if (channel >= kChannels) {
        return kErrChannel;
    }
    *out = s;
    return 0;
}

struct World {
    std::mutex mutex;  // guards directions, nextId and the tap
    std::array<std::unique_ptr<Direction>, kMaxSessions> directions;
    int nextId = 0;
    netc_fake::Tap tap;
    std::atomic<bool> hasTap{false};
};

World& world() {
    static World w;
    return w;
}

// Null for an id out of range and for a slot without a pair, so callers test the result before
// using it.
Direction* directionOf(int from) {
    if (from < 0 || from >= kMaxSessions) {
        return nullptr;
    }
    return world().directions[from].get();
}

}  // namespace

namespace netc_fake {

std::pair<int, int> createPair(int remoteVersionA, int remoteVersionB) {
    World& w = world();
    // The session lock comes before the world mutex, as in reset() and in a tapped write; the
    // opposite order could deadlock with them.
    SessionGuard session;
    std::lock_guard<std::mutex> lock(w.mutex);
    // Ids are handed out in steps of two and start again only after reset(), so 64 slots give 32
    // pairs before {-1, -1} is returned.
    if (w.nextId + 2 > kMaxSessions) {
        return {-1, -1};
    }
    const int a = w.nextId;
    const int b = w.nextId + 1;
    w.nextId += 2;
    const int versions[2] = {remoteVersionA, remoteVersionB};
    for (int i = 0; i < 2; ++i) {
        Session& s = sessions()[a + i];
        s.peer = i == 0 ? b : a;
        s.status = 0;
        s.remoteVersion = versions[i];
        s.relayType = NETC_RELAY_NONE;
        for (int c = 0; c < kChannels; ++c) {
            // Channel 0 is on from the start, and NETC_Session_Channel_OFF leaves it on; the
            // others need NETC_Session_Channel_ON.
            s.channels[c].on = c == 0;
            s.channels[c].receive = nullptr;
            s.channels[c].idle = nullptr;
            s.channels[c].idleFlag = false;
            s.channels[c].idleOnRequest = false;
        }
        // Set last: sessionOf() hides the slot until then, so a thread that finds the session also
        // sees its peer and channels filled in.
        s.used = true;
    }
    w.directions[a] = std::make_unique<Direction>(a, b);
    w.directions[b] = std::make_unique<Direction>(b, a);
    return {a, b};
}

void setImpairment(int fromSessionId, const Impairment& impairment) {
    if (Direction* d = directionOf(fromSessionId)) {
        d->setImpairment(impairment);
    }
}

// Cuts or restores both directions of the pair and leaves their other impairments as they were.
// Messages already queued are still delivered.
void setCut(int sessionId, bool cut) {
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return;
    }
    if (Direction* d = directionOf(sessionId)) {
        d->setCut(cut);
    }
    if (Direction* d = directionOf(s->peer)) {
        d->setCut(cut);
    }
}

void setRemoteVersion(int sessionId, int version) {
    if (Session* s = sessionOf(sessionId)) {
        s->remoteVersion = version;
    }
}

void setRelay(int sessionId, uint8_t relayType) {
    if (Session* s = sessionOf(sessionId)) {
        s->relayType = relayType;
    }
}

void setSeed(int fromSessionId, uint32_t seed) {
    if (Direction* d = directionOf(fromSessionId)) {
        d->setSeed(seed);
    }
}

void loseSession(int sessionId, int status) {
    SessionGuard session;
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return;
    }
    // The status is set before the callbacks, so a write made from one of them already fails with
    // it. Only this side is lost; the peer keeps its status.
    s->status = status;
    for (int c = 0; c < kChannels; ++c) {
        if (const NETCChannelRecvCallback receive = s->channels[c].receive.load()) {
            // Null data, length 0 and the status as the last argument tell the channel of the
            // loss. The session lock is held meanwhile, and exported calls from the callback nest
            // under it.
            receive(sessionId, static_cast<unsigned char>(c), nullptr, 0, status);
        }
    }
}

// Calls the receive callback at once on the caller's thread, past the queue, the impairments and
// the counters. Neither the session status nor the channel's on flag is tested.
void inject(int sessionId, uint8_t channel, const uint8_t* data, size_t length) {
    Session* s = sessionOf(sessionId);
    if (s == nullptr || channel >= kChannels) {
        return;
    }
    if (const NETCChannelRecvCallback receive = s->channels[channel].receive.load()) {
        receive(sessionId, channel, reinterpret_cast<const char*>(data), static_cast<int>(length),
                0);
    }
}

void setTap(Tap tap) {
    World& w = world();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.tap = std::move(tap);
    // Lets a write skip the world mutex while no tap is set; the write tests the tap again under
    // the mutex, as it may have been removed in between.
    w.hasTap = static_cast<bool>(w.tap);
}

Stats stats(int fromSessionId) {
    Direction* d = directionOf(fromSessionId);
    return d != nullptr ? d->stats() : Stats{};
}

void reset() {
    World& w = world();
    std::array<std::unique_ptr<Direction>, kMaxSessions> old;
    {
        SessionGuard session;
        std::lock_guard<std::mutex> lock(w.mutex);
        for (int i = 0; i < kMaxSessions; ++i) {
            // Withdrawn before the delivery threads are stopped, so a message they take out from
            // now on finds no session and is dropped.
            sessions()[i].used = false;
            sessions()[i].status = kErrInvalidSession;
            for (Channel& c : sessions()[i].channels) {
                c.receive = nullptr;
                c.idle = nullptr;
                c.on = false;
            }
        }
        // Moves the directions out under the locks so that their destructors, which join the
        // threads, run after both are released.
        old.swap(w.directions);
        w.nextId = 0;
        w.tap = nullptr;
        w.hasTap = false;
    }
    // Joined without the locks: a delivery in progress may still take the session lock.
    for (auto& d : old) {
        d.reset();
    }
}

}  // namespace netc_fake

extern "C" {

int32_t NETC_Session_Write(int32_t sessionId, const char* data, int32_t length, uint8_t channel) {
    SessionGuard session;
    return NETC_Session_Write_Locked(sessionId, data, length, channel);
}

int32_t NETC_Session_Write_Locked(int32_t sessionId, const char* data, int32_t length,
                                  uint8_t channel) {
    // For callers that already hold the session lock on this thread through NETC_Session_Lock or a
    // guard; NETC_Session_Write takes it for the others.
    assert(tSessionHold > 0);
    // A length of 0 is accepted even with null data, and 1388 bytes is the largest message that
    // passes.
    if (length < 0 || length > kMaxMessage || (data == nullptr && length > 0)) {
        return kErrArgument;
    }
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return kErrInvalidSession;
    }
    if (const int status = s->status.load(); status != 0) {
        return status;
    }
    if (channel >= kChannels || !s->channels[channel].on.load()) {
        return kErrChannel;
    }
    World& w = world();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    if (w.hasTap.load()) {
        // The tap runs under the world mutex, which is not recursive, so it must not call setTap()
        // or write to a session itself.
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.tap) {
            w.tap(sessionId, channel, bytes, static_cast<size_t>(length));
        }
    }
    if (Direction* d = directionOf(sessionId)) {
        d->push(channel, bytes, static_cast<size_t>(length));
    }
    // The full length is returned even when push() dropped the message, so loss looks like success
    // to the writer, as on a real datagram link.
    return length;
}

int32_t NETC_Session_Channel_ON(int32_t sessionId, uint8_t channel) {
    SessionGuard session;
    Session* s = nullptr;
    if (const int r = channelSession(sessionId, channel, &s); r != 0) {
        return r;
    }
    s->channels[channel].on = true;
    return 0;
}

int32_t NETC_Session_Channel_OFF(int32_t sessionId, uint8_t channel) {
    SessionGuard session;
    Session* s = nullptr;
    if (const int r = channelSession(sessionId, channel, &s); r != 0) {
        return r;
    }
    if (channel == 0) {
        return 0;
    }
    Channel& c = s->channels[channel];
    // Clears the callbacks and the idle settings too, so a channel switched on again starts
    // without them and needs them registered anew.
    c.on = false;
    c.receive = nullptr;
    c.idle = nullptr;
    c.idleFlag = false;
    c.idleOnRequest = false;
    return 0;
}

void NETC_Session_Set_Channel_RcvCb(int32_t sessionId, uint8_t channel,
                                    NETCChannelRecvCallback callback, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || sessionId < 0 || channel >= kChannels) {
        return;
    }
    SessionGuard session;
    if (Session* s = sessionOf(sessionId)) {
        s->channels[channel].receive = callback;
    }
}

void NETC_Session_Set_Channel_RcvIdleCb(int32_t sessionId, uint8_t channel,
                                        NETCChannelIdleCallback callback, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || sessionId < 0 || channel >= kChannels) {
        return;
    }
    SessionGuard session;
    if (Session* s = sessionOf(sessionId)) {
        s->channels[channel].idle = callback;
        // Registering an idle callback also drops a pending request and the on-request mode, so
        // NETC_Session_Set_Channel_Idle_On_Request has to be called after this function.
        s->channels[channel].idleFlag = false;
        s->channels[channel].idleOnRequest = false;
    }
}

int32_t NETC_Check_Session_Status(int32_t sessionId) {
    Session* s = sessionOf(sessionId);
    return s == nullptr ? kErrInvalidSession : s->status.load();
}

int32_t NETC_Get_Remote_ProtocolVersion(int32_t sessionId) {
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return kErrInvalidSession;
    }
    if (const int status = s->status.load(); status != 0) {
        return status;
    }
    return s->remoteVersion.load();
}

int32_t NETC_Session_Check_Ex(int32_t sessionId, NETCSessionInfo* info) {
    if (info == nullptr ||
        (info->size != NETC_SESSION_INFO_SIZE && info->size != NETC_SESSION_INFO_SHORT_SIZE)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    NETCSessionInfoShort brief;
    const int32_t rc = NETC_Session_Check(sessionId, &brief);
    // The size is the caller's input and is saved because the next assignment wipes the structure.
    // When the check fails, the caller gets its size back and the other fields at their defaults.
    const int32_t size = info->size;
    *info = NETCSessionInfo{};
    info->size = size;
    if (rc != 0) {
        return rc;
    }
    const Session* s = sessionOf(sessionId);
    const uint8_t relay = s != nullptr ? s->relayType.load() : NETC_RELAY_NONE;
    // A relay type set through setRelay() overrides the LAN mode that NETC_Session_Check reports
    // for a linked pair.
    info->mode = relay == NETC_RELAY_NONE ? brief.mode : NETC_MODE_RELAY;
    info->role = brief.role;
    std::memcpy(info->uid, brief.uid, sizeof info->uid);
    std::memcpy(info->remoteAddress, brief.remoteAddress, sizeof info->remoteAddress);
    info->remotePort = brief.remotePort;
    info->sentCount = brief.sentCount;
    info->receivedCount = brief.receivedCount;
    info->remoteVersion = brief.remoteVersion;
    info->relayType = relay;
    return 0;
}

int32_t NETC_Session_Check(int32_t sessionId, NETCSessionInfoShort* info) {
    if (info == nullptr) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    Session* s = sessionOf(sessionId);
    if (s == nullptr) {
        return kErrInvalidSession;
    }
    if (const int status = s->status.load(); status != 0) {
        return status;
    }
    // A linked pair looks like a LAN session between two hosts on loopback.
    *info = NETCSessionInfoShort{};
    info->mode = NETC_MODE_LAN;
    // The session created first has the lower id and plays the client. The uid names the other
    // end: peer 1 gives FAKEUID followed by twelve zeros and a 1, 20 characters in all.
    info->role = sessionId < s->peer ? NETC_ROLE_CLIENT : NETC_ROLE_DEVICE;
    std::snprintf(info->uid, sizeof info->uid, "FAKEUID%013d", s->peer);
    std::snprintf(info->remoteAddress, sizeof info->remoteAddress, "127.0.0.1");
    info->remoteVersion = static_cast<uint32_t>(s->remoteVersion.load());
    if (Direction* d = directionOf(sessionId)) {
        // Sent counts include messages that were dropped later, while received counts cover only
        // those a callback took, so the two ends differ by the losses and by what is still in
        // flight.
        info->sentCount = static_cast<uint32_t>(d->stats().written);
    }
    if (Direction* d = directionOf(s->peer)) {
        info->receivedCount = static_cast<uint32_t>(d->stats().delivered);
    }
    return 0;
}

void NETC_Session_Set_Channel_Idle_On_Request(int32_t sessionId, uint8_t channel, int32_t on,
                                              uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || sessionId < 0 || channel >= kChannels) {
        return;
    }
    SessionGuard session;
    if (Session* s = sessionOf(sessionId)) {
        // With the mode on, a delivery no longer raises the idle flag; the channel has to ask
        // through NETC_Session_Want_Channel_Idle.
        s->channels[channel].idleOnRequest = on != 0;
    }
}

void NETC_Session_Want_Channel_Idle(int32_t sessionId, uint8_t channel, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || sessionId < 0 || channel >= kChannels) {
        return;
    }
    SessionGuard session;
    if (Session* s = sessionOf(sessionId)) {
        // Only raises the flag and does not wake the delivery thread. Asked for inside a receive
        // callback, the idle call follows once no more messages are due.
        s->channels[channel].idleFlag = true;
    }
}

void NETC_Session_Lock(void) {
    holdSession();
}

void NETC_Session_unLock(void) {
    releaseSession();
}

}  // extern "C"
