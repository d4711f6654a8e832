/*
 * Runs two protocol cores and the link between them as a single-threaded event loop on a virtual
 * clock. A packet a core sends passes through End::send to enqueue, which decides its fate and
 * arrival time and puts it in a queue ordered by time. step then carries out at most one event: an
 * acknowledgement flush, an idle callback, a delivery to the other side or a sender pass. runUntil
 * repeats step until a condition holds or time runs out, and connect uses it to bring both ends
 * up. Both directions draw from one random generator, so an extra packet on one side shifts the
 * later draws of the other.
 */
#include "tests/netc/rdx/RdxVirtualLink.h"

#include <algorithm>

VirtualPair::VirtualPair(const VirtualLinkParams& params, uint32_t seed, RdxCoreConfig a,
                         RdxCoreConfig b)
    : params_(params), rng_(seed) {
    RdxCoreConfig configs[2] = {std::move(a), std::move(b)};
    for (int side = 0; side < 2; ++side) {
        ends_[side] = std::make_unique<End>();
        // pair and side are set before the core is built, since the core receives this End as its
        // sink.
        ends_[side]->pair = this;
        ends_[side]->side = side;
        ends_[side]->core = std::make_unique<RdxChannelCore>(*ends_[side], configs[side], now_);
        ends_[side]->wakeAtUs = now_;
    }
}

int VirtualPair::End::send(const uint8_t* data, size_t length) {
    // Logged ahead of the cut, the filter and the loss, so the log holds what the core sent, not
    // what arrived.
    if (pair->logging_) {
        RdxHeader header = rdxDecodeHeader(data);
        uint64_t index = 0;
        rdxSeqToIndex(header.seq, &index);
        log.push_back(
            Sent{header.type, index, pair->now_, std::vector<uint8_t>(data, data + length)});
    }
    pair->enqueue(side, data, length);
    // Reports success for dropped packets too, so the core has to notice a loss by protocol means.
    return static_cast<int>(length);
}

void VirtualPair::enqueue(int from, const uint8_t* data, size_t length) {
    if (cut_) {
        return;
    }
    if (dropFilter_ && dropFilter_(from, rdxDecodeHeader(data))) {
        return;
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const bool hit = unit(rng_) < params_.loss;
    if (hit) {
        ++lost_;
        if (!params_.inOrder) {
            return;
        }
    }
    uint64_t at = now_;
    if (params_.bytesPerSecond > 0) {
        // Turns the time until the link is free back into bytes: 5000 us at 1000000 bytes per
        // second is a backlog of 5000. With queueBytes 6000, a packet of 1280 would make 6280 and
        // is dropped.
        const uint64_t backlog =
            linkFreeAtUs_[from] > now_
                ? (linkFreeAtUs_[from] - now_) * params_.bytesPerSecond / 1000000ull
                : 0;
        if (params_.queueBytes > 0 && backlog + length > params_.queueBytes) {
            ++queueDropped_;
            return;
        }
        const uint64_t start = std::max(now_, linkFreeAtUs_[from]);
        linkFreeAtUs_[from] = start + length * 1000000ull / params_.bytesPerSecond;
        at = linkFreeAtUs_[from];
    }
    at += params_.delayUs;
    if (params_.inOrder) {
        // Nothing may overtake an earlier packet. With a 10 ms delay and a 200 ms repair, a packet
        // hit at 0 arrives at 210 ms, and one sent at 1 ms waits until 210 ms too; order_ then
        // keeps the two in sequence.
        at = std::max(at + (hit ? params_.repairUs : uint64_t{0}), lastAtUs_[from]);
        lastAtUs_[from] = at;
    }
    int copies = unit(rng_) < params_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        uint64_t when = at + static_cast<uint64_t>(i) * 100;
        if (params_.reorderSpreadUs > 0 && unit(rng_) < params_.reorder) {
            when += static_cast<uint64_t>(unit(rng_) * params_.reorderSpreadUs);
        }
        queue_.push(Delivery{when, order_++, 1 - from, std::vector<uint8_t>(data, data + length)});
    }
}

bool VirtualPair::step(uint64_t limitUs) {
    // Immediate work first: acknowledgements to flush and passes asked for.
    for (auto& end : ends_) {
        if (end->flushRequested) {
            end->flushRequested = false;
            end->core->flushAcks();
            return true;
        }
        if (end->passRequested && !end->senderEnded) {
            // Only moves the wake time to now; the pass itself runs further down, after any
            // delivery that is due.
            end->passRequested = false;
            end->wakeAtUs = now_;
        }
    }
    uint64_t next = UINT64_MAX;
    if (!queue_.empty()) {
        next = queue_.top().atUs;
    }
    for (auto& end : ends_) {
        if (end->idlePending && end->idleAtUs <= now_) {
            end->idlePending = false;
            end->core->onIdle();
            return true;
        }
        if (end->idlePending) {
            next = std::min(next, end->idleAtUs);
        }
        if (!end->senderEnded) {
            next = std::min(next, end->wakeAtUs);
        }
    }
    if (next == UINT64_MAX || next > limitUs) {
        // Nothing is due within the limit, so the clock moves to the limit itself and runUntil
        // sees its deadline reached.
        now_ = std::max(now_, std::min(limitUs, next));
        return false;
    }
    now_ = std::max(now_, next);
    if (!queue_.empty() && queue_.top().atUs <= now_) {
        // Copied and popped before receive, because the core may send from inside it and so push
        // onto this queue.
        Delivery d = queue_.top();
        queue_.pop();
        End& end = *ends_[d.to];
        end.core->receive(d.bytes.data(), d.bytes.size(), now_);
        // Only the first delivery arms the idle callback: with a delay of 1000 us, packets at 0
        // and 600 us share one call at 1000 us.
        if (!end.idlePending) {
            end.idlePending = true;
            end.idleAtUs = now_ + params_.idleDelayUs;
        }
        ++end.delivered;
        return true;
    }
    for (auto& end : ends_) {
        if (!end->senderEnded && end->wakeAtUs <= now_) {
            end->core->flushAcks();
            ++end->passes;
            RdxChannelCore::SenderStep s = end->core->runSender(now_);
            if (s.end) {
                end->senderEnded = true;
            } else {
                end->wakeAtUs = s.wakeAtUs;
            }
            return true;
        }
    }
    // Only the clock moved, to the time of an idle callback, which the next step runs.
    return true;
}

bool VirtualPair::runUntil(const std::function<bool()>& pred, uint64_t limitUs,
                           const std::function<void()>& tick) {
    // limitUs counts from the present virtual time, while step takes an absolute time.
    const uint64_t deadline = now_ + limitUs;
    // Bounded in steps too, so that a loop that stops advancing time still ends.
    for (uint64_t steps = 0; !pred() && steps < 200000000; ++steps) {
        if (tick) {
            tick();
        }
        if (!step(deadline)) {
            if (now_ >= deadline) {
                break;
            }
        }
    }
    return pred();
}

bool VirtualPair::connect(uint64_t limitUs) {
    const bool ok = runUntil(
        [&] { return core(0).flags().heartbeatReceived && core(1).flags().heartbeatReceived; },
        limitUs);
    // On a timeout neither end is marked created.
    if (ok) {
        core(0).markCreated(now_);
        core(1).markCreated(now_);
    }
    return ok;
}
