#include "netc/Src/RDX/RdxChannel.h"

#include <algorithm>

#include "netc/Include/NETCAPIs.h"

namespace {
thread_local int tSessionHolds = 0;
}  // namespace

void rdxSessionLock() {
    NETC_Session_Lock();
    ++tSessionHolds;
}

void rdxSessionUnlock() {
    --tSessionHolds;
    NETC_Session_unLock();
}

bool rdxHoldsSession() {
    return tSessionHolds > 0;
}

int RdxChannel::send(const uint8_t* data, size_t length) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (rdxHoldsSession()) {
        return NETC_Session_Write_Locked(sessionId, bytes, static_cast<int>(length), netcChannel);
    }
    return NETC_Session_Write(sessionId, bytes, static_cast<int>(length), netcChannel);
}

void RdxChannel::requestPass() {
    // Asked already and not taken yet: the thread sees that request.
    if (!passRequested_.exchange(true, std::memory_order_acq_rel)) {
        senderSignal_.notify();
    }
}

void RdxChannel::requestAckFlush() {
    flushRequested_.store(true, std::memory_order_release);
    senderSignal_.notify();
}

void RdxChannel::wakeWaiters() {
    if (waiters_.load(std::memory_order_acquire) > 0) {
        apiSignal_.notify();
        roomSignal_.notify();
    }
}

void RdxChannel::waitForRoomEvent(uint64_t seen, uint64_t virtualUs) {
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    roomSignal_.waitFor(seen, virtualUs);
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

void RdxChannel::waitForEvent(uint64_t seen, uint64_t virtualUs) {
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    apiSignal_.waitFor(seen, virtualUs);
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

bool RdxChannel::startSender() {
    passRequested_ = false;
    flushRequested_ = false;
    sendState = RdxSendState::Running;
    int32_t error = 0;
    thread_ = rado_platform_CreateTask(&error, &RdxChannel::senderMain, this, 0, nullptr);
    threadStarted_ = error == 0;
    if (!threadStarted_) {
        sendState = RdxSendState::Ended;
    }
    return threadStarted_;
}

void RdxChannel::joinSender() {
    if (threadStarted_) {
        requestPass();
        rado_platform_WaitForTaskExit(thread_);
        threadStarted_ = false;
    }
}

void* RdxChannel::senderMain(void* self) {
    rado_platform_set_thread_name("rdx_send");
    static_cast<RdxChannel*>(self)->senderLoop();
    return nullptr;
}

void RdxChannel::senderLoop() {
    for (;;) {
        RdxChannelCore::SenderStep step;
        // The packets of one pass leave together once the session lock is released.
        rdxSessionLock();
        step = core->runSender(rdxclock::nowUs());
        rdxSessionUnlock();
        if (step.end) {
            break;
        }
        // Sleep until the next pass, sending acknowledgements as they are queued; a packet that
        // became due (a fast retransmission, a stop) cuts the sleep short. The queue asks for a
        // flush whenever it stops being empty and the generation is read before it is looked at,
        // so no acknowledgement waits for the pass: the thread wakes only when there is work.
        for (;;) {
            const uint64_t seen = senderSignal_.generation();
            if (flushRequested_.exchange(false, std::memory_order_acq_rel) || core->acksQueued()) {
                core->flushAcks();
            }
            if (passRequested_.exchange(false, std::memory_order_acq_rel)) {
                break;
            }
            const uint64_t now = rdxclock::nowUs();
            if (now >= step.wakeAtUs) {
                break;
            }
            senderSignal_.waitFor(seen, step.wakeAtUs - now);
        }
    }
    rdxSessionLock();
    sendState = RdxSendState::Ended;
    wakeWaiters();
    rdxSessionUnlock();
    apiSignal_.notify();
    roomSignal_.notify();
}
