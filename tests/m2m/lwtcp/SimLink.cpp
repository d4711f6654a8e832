/*
 * Runs two connections against each other on a virtual millisecond clock. A segment from either
 * side passes through output() to transmit(), which applies loss, rate limit, reordering and
 * duplication and files it in inFlight_ by delivery time; step() takes out what is due and gives
 * it to the opposite side. The engine's callbacks find their Side through the callback argument
 * and update its record before calling the test's hook. Settings such as tuning must be in place
 * before open().
 */
#include "tests/m2m/lwtcp/SimLink.h"

#include <algorithm>

namespace lwtcp_test {

using namespace lwtcp;

std::vector<uint8_t> segmentBytes(const pbuf* p) {
    std::vector<uint8_t> out(buf_chain_len(p));
    buf_copy(p, out.data(), out.size());
    return out;
}

SimLink::SimLink(uint64_t seed, Impairment impairment) : imp_(impairment), rng_(seed) {
    // With no delay, an answer sent during delivery would be due in the same millisecond, and the
    // two ends could keep the loop in step() busy without time moving on.
    if (imp_.delay_ms == 0)
        imp_.delay_ms = 1;
    a.link = this;
    a.index = 0;
    b.link = this;
    b.index = 1;
}

SimLink::~SimLink() {
    release(a);
    release(b);
}

// Clearing pcb makes a second call do nothing, so a test may release a side before the destructor
// does. Datagrams still on their way to it are then discarded in step().
void SimLink::release(Side& side) {
    if (side.pcb == nullptr)
        return;
    tcp_pcb_remove(side.pcb);
    tcp_close(side.pcb);
    side.pcb = nullptr;
}

void SimLink::attach(Side& side) {
    tcp_arg(side.pcb, &side);
    tcp_recv(side.pcb, recv);
    tcp_sent(side.pcb, sent);
    tcp_err(side.pcb, error);
    tcp_outputfunc(side.pcb, output);
}

void SimLink::open() {
    a.pcb = tcp_new();
    b.pcb = tcp_new();
    attach(a);
    attach(b);
    for (Side* side : {&a, &b}) {
        if (side->tuned) {
            tcp_tune(side->pcb, side->tuning);
            tcp_clock(side->pcb, now_ * 1000);
        }
    }
    tcp_nagle_disable(a.pcb);
    tcp_nagle_disable(b.pcb);
    // b has to listen before step() delivers the SYN that tcp_connect sends.
    b.pcb->state = LISTEN;
    tcp_accept(b.pcb, accept);
    tcp_connect(a.pcb, connectedCb);
}

err_t SimLink::output(tcp_pcb* pcb, pbuf* p) {
    auto* side = static_cast<Side*>(pcb->callback_arg);
    ++side->segmentsOut;
    std::vector<uint8_t> bytes = segmentBytes(p);
    if (side->capture) {
        side->captured.push_back(bytes);
        side->capturedAt.push_back(side->link != nullptr ? side->link->now() : 0);
    }
    // Losses report success, so the sender learns of them just as on a network: no acknowledgement
    // comes.
    if (side->cut || side->link == nullptr)
        return ERR_OK;
    if (side->dropIf && side->dropIf(bytes))
        return ERR_OK;
    side->link->transmit(side->index, std::move(bytes));
    return ERR_OK;
}

err_t SimLink::recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* side = static_cast<Side*>(arg);
    if (p == nullptr) {
        ++side->fins;
        if (side->onFin)
            side->onFin();
        return ERR_OK;
    }
    // By lwIP's convention an error result leaves the buffer with the stack, so it must not be
    // freed here.
    if (side->refuse)
        return ERR_MEM;
    // Copy out before any callback can end the connection.
    std::vector<uint8_t> bytes = segmentBytes(p);
    const auto len = static_cast<uint16_t>(bytes.size());
    buf_free(p);
    side->received += len;
    if (side->autoRecved)
        tcp_recved(pcb, len);
    if (side->onData)
        side->onData(bytes.data(), bytes.size());
    return ERR_OK;
}

err_t SimLink::sent(void* arg, tcp_pcb*, uint16_t len) {
    auto* side = static_cast<Side*>(arg);
    side->acked += len;
    if (side->onSent)
        side->onSent();
    return ERR_OK;
}

void SimLink::error(void* arg, err_t err) {
    auto* side = static_cast<Side*>(arg);
    side->errors.push_back(err);
    if (side->onError)
        side->onError(err);
}

err_t SimLink::accept(void* arg, tcp_pcb*, err_t) {
    auto* side = static_cast<Side*>(arg);
    side->accepted = true;
    return side->onAccept ? side->onAccept() : ERR_OK;
}

err_t SimLink::connectedCb(void* arg, tcp_pcb*, err_t err) {
    auto* side = static_cast<Side*>(arg);
    side->connected = err == ERR_OK;
    if (side->onConnected)
        side->onConnected();
    return ERR_OK;
}

void SimLink::transmit(int from, std::vector<uint8_t> bytes) {
    ++sent_;
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    // A loss of 0 never drops, since the coin is at least 0, but the draw is still taken. The
    // reorder and duplicate draws happen only when enabled, so enabling one shifts the random
    // sequence for a given seed.
    if (coin(rng_) < imp_.loss) {
        ++dropped_;
        return;
    }
    const int to = 1 - from;
    uint64_t departUs = now_ * 1000;
    if (imp_.rate_bytes_per_ms > 0) {
        const uint64_t nowUs = now_ * 1000;
        uint64_t& busy = busyUntilUs_[from];
        // busy is when the link finishes the bytes it has accepted. At 100 bytes per ms, now 10 ms
        // and busy 13000 us, the backlog is 300 bytes; with queue_bytes 1000 a datagram of 700
        // still fits and moves busy to 20000 us. A rate with queue_bytes 0 drops every datagram
        // that has bytes.
        const uint64_t backlog = busy > nowUs ? (busy - nowUs) * imp_.rate_bytes_per_ms / 1000 : 0;
        if (backlog + bytes.size() > imp_.queue_bytes) {
            ++queueDropped_;
            return;
        }
        busy = std::max(busy, nowUs) + bytes.size() * 1000 / imp_.rate_bytes_per_ms;
        departUs = busy;
    }
    auto when = [&] {
        // Departure is rounded up to a whole millisecond: 20300 us with a delay of 5 arrives at
        // 26.
        uint64_t at = (departUs + 999) / 1000 + imp_.delay_ms;
        if (imp_.reorder > 0 && coin(rng_) < imp_.reorder) {
            // Adds 1 to reorder_ms, which must not be 0 when reorder is set.
            at += 1 + rng_() % imp_.reorder_ms;
        }
        return at;
    };
    // Each copy draws its own reordering, so the two can arrive apart. The rate limit is charged
    // once.
    if (imp_.duplicate > 0 && coin(rng_) < imp_.duplicate) {
        ++duplicated_;
        schedule(to, when(), bytes);
    }
    schedule(to, when(), std::move(bytes));
}

void SimLink::schedule(int to, uint64_t at, std::vector<uint8_t> bytes) {
    // The running number keeps keys unique and delivers datagrams due in the same millisecond in
    // the order they were scheduled.
    inFlight_.emplace(std::make_pair(at, order_++), std::make_pair(to, std::move(bytes)));
}

void SimLink::step(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
        ++now_;
        for (Side* side : {&a, &b}) {
            if (side->pcb != nullptr)
                tcp_clock(side->pcb, now_ * 1000);
        }
        while (!inFlight_.empty() && inFlight_.begin()->first.first <= now_) {
            // The entry leaves the map before tcp_input runs, because the input may emit segments
            // that insert into the same map.
            auto node = inFlight_.extract(inFlight_.begin());
            Side& dst = node.mapped().first == 0 ? a : b;
            const std::vector<uint8_t>& bytes = node.mapped().second;
            if (dst.pcb != nullptr && dst.readsInBatches)
                tcp_hold_acks(dst.pcb, true);
            // pcb is tested for each datagram, as a hook run by an earlier one may have released
            // the side.
            if (dst.pcb != nullptr)
                tcp_input(buf_from_bytes(bytes.data(), bytes.size()), dst.pcb);
        }
        for (Side* side : {&a, &b}) {
            if (side->pcb != nullptr && side->readsInBatches)
                tcp_hold_acks(side->pcb, false);
        }
        if (a.pcb != nullptr)
            tcp_tmr(a.pcb);
        if (b.pcb != nullptr)
            tcp_tmr(b.pcb);
    }
}

// The condition is tested before each step, so one that already holds costs no time, and once more
// after the last step.
bool SimLink::runUntil(const std::function<bool()>& done, uint32_t max_ms) {
    for (uint32_t i = 0; i < max_ms; ++i) {
        if (done())
            return true;
        step();
    }
    return done();
}

}  // namespace lwtcp_test
