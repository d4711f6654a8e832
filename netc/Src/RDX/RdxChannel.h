#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "netc/Include/pfm_platform.h"
#include "netc/Src/RDX/RdxChannelCore.h"
#include "netc/Src/RDX/RdxClock.h"
#include "netc/Src/RDX/RdxSink.h"

// The record's "rdx_send" thread: not started since the record was taken, running, or ended (also
// when it could not be started).
enum class RdxSendState : uint8_t {
    Idle = 0,
    Running = 2,
    Ended = 3,
};

// The NETC session lock as RDX takes it. The calling thread's holds are counted so that a packet
// sent while it holds the lock goes out through NETC_Session_Write_Locked (the session layer does
// not take its lock again) and one sent without it through NETC_Session_Write.
void rdxSessionLock();
void rdxSessionUnlock();
bool rdxHoldsSession();

// One record of the RDX channel table: the binding to an NETC session channel, the protocol core
// while the record is taken, the "rdx_send" thread and the signals that wake it and the API's
// waiters. Owned by the table; every field except the atomics and the signals is guarded by the
// NETC session lock. The core lives from RDX_Create until the record is freed, after its thread
// was joined.
class RdxChannel : public RdxSink {
  public:
    explicit RdxChannel(int index) : index_(index) {}

    int index() const { return index_; }

    // RdxSink: packets go out with NETC_Session_Write on the bound session channel.
    int send(const uint8_t* data, size_t length) override;
    void requestPass() override;
    void requestAckFlush() override;

    // Starts "rdx_send"; false when the thread cannot be created.
    bool startSender();
    // Joins "rdx_send" (call without the session lock).
    void joinSender();
    // Wakes the API calls waiting on this channel.
    void wakeWaiters();
    // Wakes them when one waits for room and the unacknowledged bytes fell below what it waits
    // for, or the window grew (a waiter whose mark follows the window looks again; with the
    // session lock held, as the waiters' counts are).
    void wakeForRoom(uint64_t unacked, bool windowGrew) {
        if (roomWaiters > 0 && (unacked < roomBelow || windowGrew)) {
            roomSignal_.notify();
        }
    }
    // Wakes the calls waiting to read when one waits for no more than the bytes now readable in
    // order (with the session lock held).
    void wakeForData(uint64_t readable) {
        if (readWaiters > 0 && readable >= readAtLeast) {
            apiSignal_.notify();
        }
    }
    // Waits (without the session lock) until something happens on the channel or the virtual
    // time passes. Call with the generation read while the lock was still held.
    void waitForEvent(uint64_t seen, uint64_t virtualUs);
    uint64_t eventGeneration() { return apiSignal_.generation(); }
    // The same for a call waiting for room: woken by what wakes every waiter and by the
    // acknowledgements that make room, not by the channel's other traffic.
    void waitForRoomEvent(uint64_t seen, uint64_t virtualUs);
    uint64_t roomGeneration() { return roomSignal_.generation(); }
    // API calls in waitForEvent now.
    int waiters() const { return waiters_.load(std::memory_order_acquire); }

    // Binding and state, guarded by the session lock.
    int sessionId = -1;
    uint8_t netcChannel = 0;
    bool inUse = false;
    uint8_t ownId = 0;
    uint8_t previousRemoteId = 0;
    RdxSendState sendState = RdxSendState::Idle;
    bool writeInProgress = false;
    std::unique_ptr<RdxChannelCore> core;
    // Calls waiting for the unacknowledged bytes to fall, and the largest count any of them
    // waits to fall under (0 when none waits).
    int roomWaiters = 0;
    uint64_t roomBelow = 0;
    // Calls waiting to read, and the fewest readable bytes any of them waits for (0 when none
    // waits; it may stay below what the remaining ones wait for, which only wakes them early).
    int readWaiters = 0;
    uint64_t readAtLeast = 0;
    // Calls waiting for a write in progress to end (destroy, abort).
    int writerAwaited = 0;

  private:
    static void* senderMain(void* self);
    void senderLoop();

    const int index_;
    rado_thread_t thread_ = RADO_INVALID_THREAD;
    bool threadStarted_ = false;
    RdxSignal senderSignal_;
    RdxSignal apiSignal_;
    RdxSignal roomSignal_;
    std::atomic<int> waiters_{0};
    std::atomic<bool> passRequested_{false};
    std::atomic<bool> flushRequested_{false};
};
