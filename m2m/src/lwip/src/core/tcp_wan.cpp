// Tuned connections (tcp.h, "Tuning for wide-area paths"): selective acknowledgements, the
// sender's scoreboard, loss detection by delivery order and time (RACK, RFC 8985) with a tail
// probe, NewReno for a peer without selective acknowledgements, the retransmission time-out of
// RFC 6298 in microseconds, and a model of the path (bottleneck bandwidth and shortest round
// trip, as BBR keeps it) that sets the pacing rate and the congestion window.
//
// The sender keeps lwIP's queues (unsent, unacked in sequence order) and adds, in the tuned
// state: a mirror of the unacked queue for lookups by sequence number, the transmissions in time
// order (for RACK), and the segments found lost, in the order found. Entries of the last two
// name a segment by sequence number and transmission time, so one that was acknowledged or sent
// again meanwhile is simply skipped.

#include "tcp_priv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>

namespace lwtcp {

namespace {

constexpr double kStartupGain = 2.885;  // 2 / ln 2
// Pacing gains once started: above the rate found (so the estimate follows the path up and the
// window, not the pacing, bounds what is in flight), with one phase in eight below it.
constexpr double kProbeGains[8] = {1.25, 0.75, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25};
// The window in products of the bandwidth and the shortest round trip: the path's own and half
// as much again queued. (Acknowledgements that a busy receiver sends in bursts make the
// bandwidth look up to some ten percent higher than it is; with twice the product, as BBR keeps,
// the pipe would overflow a queue of one product.)
constexpr double kCwndGain = 1.5;
constexpr uint64_t kProbeRttUs = 200000;
constexpr int kBwRounds = 10;                   // the bandwidth estimate is the best of this many
constexpr uint64_t kMinRttWindowUs = 10000000;  // a shortest round trip is kept this long
constexpr uint32_t kMaxRtoUs = 60000000;
constexpr uint32_t kInitialRtoUs = 1000000;
constexpr uint32_t kInitialSegments = 10;
constexpr uint8_t kMaxSackBlocks = 4;  // what one acknowledgement carries at most

}  // namespace

struct tcp_wan {
    tcp_tuning tuning;
    uint64_t now_us = 0;
    // The last unsent segment after the latest tcp_write, and snd_lbb then (wan_unsent_tail).
    tcp_seg* unsent_tail = nullptr;
    uint32_t unsent_tail_lbb = 0;
    bool peer_sack = false;  // the peer's SYN offered selective acknowledgements
    bool sack = false;       // both did
    uint64_t handshake_us = 0;

    // The unacked queue in sequence order, and what else the scoreboard keeps.
    bool mirrored = false;
    std::deque<tcp_seg*> order;
    struct Tx {
        uint32_t seqno;
        uint64_t xmit_us;
    };
    std::deque<Tx> sent;        // transmissions in time order
    std::deque<uint32_t> lost;  // segments found lost, to send again
    uint32_t inflight = 0;      // bytes sent and neither delivered nor taken as lost

    // Delivery rate (draft-cheng-iccrg-delivery-rate-estimation).
    uint64_t delivered = 0, delivered_us = 0, first_sent_us = 0;
    uint64_t app_limited = 0;  // delivered count at which a phase short of data ends (0: none)

    // The path model.
    double max_bw = 0;  // bytes per microsecond
    double bw_rounds[kBwRounds] = {};
    int bw_index = 0;
    uint64_t round = 0, next_round_delivered = 0;
    uint64_t round_start_us = 0, round_start_delivered = 0, round_start_xmit_us = 0;
    bool round_app_limited = false;
    uint32_t min_rtt_us = 0;
    uint64_t min_rtt_stamp = 0;
    enum class Mode { Startup, Drain, ProbeBw, ProbeRtt } mode = Mode::Startup;
    uint64_t probe_rtt_done_us = 0;  // ProbeRtt: when it ends (0: the pipe is not drained yet)
    uint32_t probe_rtt_min = 0;      // ProbeRtt: the shortest round trip seen in it
    double full_bw = 0;
    int full_bw_rounds = 0;
    double startup_bw = 0;          // the best single-acknowledgement rate while starting up
    uint32_t startup_rtt_min = 0;   // the shortest round trip seen while starting up
    uint64_t lost_bytes = 0;        // all bytes taken as lost
    uint64_t round_start_lost = 0;  // lost_bytes when the round started
    int cycle = 0;
    uint64_t cycle_stamp = 0;
    double pacing_gain = kStartupGain, cwnd_gain = kStartupGain;
    double pacing_rate = 0;  // bytes per microsecond
    uint32_t cwnd = 0;
    bool after_timeout = false;  // a small window until the next acknowledgement that advances

    // Pacing: a budget of bytes refilled at the pacing rate.
    double tokens = 0;
    uint64_t tokens_us = 0;
    uint32_t burst_us = kDefaultPacingBurstUs;  // the most the budget holds, in time at the rate

    // Round trips and time-outs.
    uint32_t srtt_us = 0, rttvar_us = 0, rto_us = kInitialRtoUs;
    uint64_t rto_at = 0;  // 0: not running
    uint32_t backoff = 0;

    // RACK.
    uint64_t rack_xmit_us = 0;
    uint32_t rack_rtt_us = 0;
    uint32_t rack_end = 0;
    uint64_t reorder_at = 0;  // look for losses again at this time (0: nothing waits)

    // NewReno, without selective acknowledgements.
    bool recovering = false;
    uint32_t recover = 0;

    // Tail loss probe.
    uint64_t tlp_at = 0;
    bool tlp_out = false;

    // What the receiver last queued out of order (the first SACK block names its run).
    uint32_t last_ooseq = 0;

    // Runs of the unacked queue that the SACK blocks of the latest acknowledgement found all
    // delivered (the first segment's seqno, the last one's end): the next acknowledgement repeats
    // the blocks, grown at most a little, and only what lies beyond a run is walked again.
    struct SackedRun {
        uint32_t from, to;
    };
    SackedRun sacked_runs[kMaxSackBlocks] = {};
    uint8_t sacked_run_count = 0;

    uint64_t retransmits = 0, timeouts = 0, tail_probes = 0, rtt_probes = 0;
};

namespace {

struct RateSample {
    bool valid = false;
    uint64_t xmit_us = 0;  // when the packet of the sample was sent
    uint64_t prior_delivered = 0;
    uint64_t prior_us = 0;
    uint64_t send_elapsed = 0;
    bool app_limited = false;
};

uint32_t seg_size(const tcp_seg* seg) {
    return seg_tcplen(seg);
}

// Counted in flight: sent, and neither delivered nor taken as lost.
bool counted(const tcp_seg* seg) {
    return seg->xmit_us != 0 && !seg->sacked && !seg->lost;
}

void mirror(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    if (w->mirrored) {
        return;
    }
    w->order.clear();
    for (tcp_seg* s = pcb->unacked; s != nullptr; s = s->next) {
        w->order.push_back(s);
    }
    w->mirrored = true;
}

// Index of the first segment of the mirror at or after `seqno`.
size_t lower_index(const tcp_pcb* pcb, uint32_t seqno) {
    const std::deque<tcp_seg*>& order = pcb->wan->order;
    const uint32_t key = seqno - pcb->lastack;
    const auto it = std::partition_point(order.begin(), order.end(), [&](const tcp_seg* s) {
        return s->seqno - pcb->lastack < key;
    });
    return static_cast<size_t>(it - order.begin());
}

tcp_seg* find(const tcp_pcb* pcb, uint32_t seqno) {
    const std::deque<tcp_seg*>& order = pcb->wan->order;
    // Most lookups are for the oldest segment in flight.
    if (!order.empty() && order.front()->seqno == seqno) {
        return order.front();
    }
    const size_t i = lower_index(pcb, seqno);
    return i < order.size() && order[i]->seqno == seqno ? order[i] : nullptr;
}

uint32_t bdp(const tcp_wan* w) {
    return static_cast<uint32_t>(std::min(w->max_bw * w->min_rtt_us, 2e9));
}

void update_rto(tcp_wan* w) {
    const uint64_t floor = uint64_t{w->tuning.min_rto_ms} * 1000;
    const uint64_t base =
        w->srtt_us == 0 ? kInitialRtoUs
                        : std::clamp<uint64_t>(
                              uint64_t{w->srtt_us} + std::max<uint64_t>(1000, 4ull * w->rttvar_us),
                              floor, kMaxRtoUs);
    w->rto_us = static_cast<uint32_t>(
        std::min<uint64_t>(base << std::min<uint32_t>(w->backoff, 16), kMaxRtoUs));
}

void rtt_sample(tcp_pcb* pcb, uint32_t r) {
    tcp_wan* w = pcb->wan;
    if (w->srtt_us == 0) {
        w->srtt_us = std::max<uint32_t>(r, 1);
        w->rttvar_us = r / 2;
    } else {
        const uint32_t diff = w->srtt_us > r ? w->srtt_us - r : r - w->srtt_us;
        w->rttvar_us = (3 * w->rttvar_us + diff) / 4;
        w->srtt_us = std::max<uint32_t>((7ull * w->srtt_us + r) / 8, 1);
    }
    if (w->min_rtt_us == 0 || r <= w->min_rtt_us) {
        w->min_rtt_us = std::max<uint32_t>(r, 1);
        w->min_rtt_stamp = w->now_us;
    }
    if (w->mode == tcp_wan::Mode::Startup && (w->startup_rtt_min == 0 || r < w->startup_rtt_min)) {
        w->startup_rtt_min = std::max<uint32_t>(r, 1);
    }
    if (w->mode == tcp_wan::Mode::ProbeRtt && (w->probe_rtt_min == 0 || r < w->probe_rtt_min)) {
        w->probe_rtt_min = std::max<uint32_t>(r, 1);
    }
    w->backoff = 0;
    update_rto(w);
    // The untuned out-of-order time-out counts slow ticks of the time-out.
    pcb->rto = static_cast<int32_t>(std::max<uint32_t>(w->rto_us / 1000 / kSlowInterval, 1));
}

// The pacing rate and window from the model.
void set_rates(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    const uint32_t mss = pcb->mss;
    if (w->mode == tcp_wan::Mode::Startup) {
        // The rate follows the deliveries measured (the window grows in update_model).
        w->cwnd = std::max<uint32_t>(w->cwnd, kInitialSegments * mss);
        const uint32_t rtt = w->srtt_us > 0 ? w->srtt_us : 1000;
        w->pacing_rate =
            std::max(kStartupGain * w->startup_bw, kStartupGain * kInitialSegments * mss / rtt);
        return;
    }
    if (w->max_bw > 0 && w->min_rtt_us > 0) {
        w->pacing_rate = w->pacing_gain * w->max_bw;
        const double target =
            w->mode == tcp_wan::Mode::ProbeRtt ? 4.0 * mss : w->cwnd_gain * bdp(w) + 3.0 * mss;
        w->cwnd = static_cast<uint32_t>(std::clamp(target, 4.0 * mss, 2e9));
    } else {
        // No measurement yet: ten segments, paced over the handshake's round trip.
        w->cwnd = std::max<uint32_t>(w->cwnd, kInitialSegments * mss);
        const uint32_t rtt = w->srtt_us > 0 ? w->srtt_us : 1000;
        w->pacing_rate = kStartupGain * w->cwnd / rtt;
    }
}

void mark_lost(tcp_pcb* pcb, tcp_seg* seg) {
    tcp_wan* w = pcb->wan;
    if (seg->lost || seg->sacked) {
        return;
    }
    if (counted(seg)) {
        w->inflight -= seg_size(seg);
    }
    seg->lost = 1;
    w->lost.push_back(seg->seqno);
    w->lost_bytes += seg_size(seg);
}

// A segment reached the peer (acknowledged or selectively acknowledged).
void deliver(tcp_pcb* pcb, tcp_seg* seg, RateSample& rs) {
    tcp_wan* w = pcb->wan;
    const uint32_t size = seg_size(seg);
    if (counted(seg)) {
        w->inflight -= size;
    }
    seg->lost = 0;
    w->delivered += size;
    w->delivered_us = w->now_us;
    if (seg->xmit_us == 0) {
        return;  // sent before the connection was tuned to send (handshake)
    }
    const uint32_t rtt =
        static_cast<uint32_t>(std::min<uint64_t>(w->now_us - seg->xmit_us, kMaxRtoUs));
    // A sample of a segment sent again is ambiguous unless it could not be the first copy's.
    const bool clean = seg->retransmits == 0 || (w->min_rtt_us > 0 && rtt >= w->min_rtt_us);
    if (seg->retransmits == 0) {
        rtt_sample(pcb, rtt);
    }
    if (clean) {
        const uint32_t end = seg->seqno + size;
        if (seg->xmit_us > w->rack_xmit_us ||
            (seg->xmit_us == w->rack_xmit_us && seq_gt(end, w->rack_end))) {
            w->rack_xmit_us = seg->xmit_us;
            w->rack_end = end;
            w->rack_rtt_us = rtt;
        }
    }
    // Only a delivery known to be of this transmission tells the rate and the round trips.
    if (clean && (!rs.valid || seg->delivered_at > rs.prior_delivered)) {
        rs.valid = true;
        rs.prior_delivered = seg->delivered_at;
        rs.prior_us = seg->delivered_us_at;
        rs.send_elapsed = seg->xmit_us - seg->first_sent_us_at;
        rs.app_limited = seg->app_limited != 0;
        rs.xmit_us = seg->xmit_us;
        w->first_sent_us = seg->xmit_us;
    }
}

// Starting up is over: the queue it built drains. Its first rounds found the path without a
// queue of this sender (it starts a new connection, or one that was quiet), so its shortest round
// trip is taken as a probe's: the next probe, which cuts the window to a few segments, comes a
// whole window of ten seconds later, not as soon as a round trip from before the start (a
// quiet connection's) ages, maybe just as the pipe is full.
void end_startup(tcp_wan* w) {
    w->mode = tcp_wan::Mode::Drain;
    w->pacing_gain = 1 / kStartupGain;
    if (w->startup_rtt_min != 0) {
        w->min_rtt_us = w->startup_rtt_min;
        w->min_rtt_stamp = w->now_us;
    }
}

void update_model(tcp_pcb* pcb, const RateSample& rs, uint32_t newly_delivered) {
    tcp_wan* w = pcb->wan;
    if (w->app_limited != 0 && w->delivered > w->app_limited) {
        w->app_limited = 0;
    }
    // While starting up, the rate over each acknowledgement's interval (as BBR measures it)
    // finds the path's rate within a few round trips; bursts of acknowledgements only make it
    // start up a little faster.
    if (w->mode == tcp_wan::Mode::Startup) {
        const uint64_t interval =
            std::max<uint64_t>(rs.send_elapsed, w->now_us - std::min(rs.prior_us, w->now_us));
        if (interval > 0 && interval >= w->min_rtt_us) {
            w->startup_bw =
                std::max(w->startup_bw, static_cast<double>(w->delivered - rs.prior_delivered) /
                                            static_cast<double>(interval));
        }
        // The window grows with every delivery (doubling each round trip, as slow start), up to
        // twice the path's product as measured so far.
        const double cap = 2.0 * w->startup_bw * w->min_rtt_us + 3.0 * pcb->mss;
        w->cwnd = static_cast<uint32_t>(std::min<double>(
            std::max<double>(cap, kInitialSegments * pcb->mss), w->cwnd + newly_delivered));
    }
    // The bandwidth of the path: what was delivered over a whole round trip, the best of the
    // last rounds. (A rate over a single acknowledgement's interval would follow the bursts in
    // which a busy receiver and this loop handle acknowledgements, and overshoot.)
    bool round_start = false;
    if (rs.app_limited) {
        w->round_app_limited = true;
    }
    if (rs.prior_delivered >= w->next_round_delivered) {
        w->next_round_delivered = w->delivered;
        ++w->round;
        round_start = true;
        if (w->round_start_us != 0 && w->now_us > w->round_start_us) {
            // Over the longer of the times the round's data took to be acknowledged and to be
            // sent: acknowledgements that come in a burst do not make the path look faster
            // than this side sent.
            const uint64_t acked = w->now_us - w->round_start_us;
            const uint64_t sent =
                rs.xmit_us > w->round_start_xmit_us ? rs.xmit_us - w->round_start_xmit_us : 0;
            const double bw = static_cast<double>(w->delivered - w->round_start_delivered) /
                              static_cast<double>(std::max(acked, sent));
            if (!w->round_app_limited || bw >= w->max_bw) {
                w->bw_rounds[w->bw_index] = bw;
                w->bw_index = (w->bw_index + 1) % kBwRounds;
            }
        }
        // Starting up ends early when a round lost far more than a lossy path loses at random:
        // the queue in front of the bottleneck overflowed.
        if (w->mode == tcp_wan::Mode::Startup && w->round_start_us != 0) {
            const uint64_t lost = w->lost_bytes - w->round_start_lost;
            const uint64_t carried = w->delivered - w->round_start_delivered;
            if (lost * 100 > (lost + carried) * 8 && lost > 10u * pcb->mss) {
                end_startup(w);
            }
        }
        w->round_start_us = w->now_us;
        w->round_start_delivered = w->delivered;
        w->round_start_xmit_us = rs.xmit_us;
        w->round_start_lost = w->lost_bytes;
        w->round_app_limited = false;
    }
    double best = 0;
    for (const double b : w->bw_rounds) {
        best = std::max(best, b);
    }
    w->max_bw = best;

    switch (w->mode) {
        case tcp_wan::Mode::Startup:
            // A round the sender could not fill says nothing about whether the pipe is full.
            if (round_start && w->startup_bw > 0 && !rs.app_limited) {
                if (w->startup_bw >= w->full_bw * 1.25) {
                    w->full_bw = w->startup_bw;
                    w->full_bw_rounds = 0;
                } else if (++w->full_bw_rounds >= 3) {
                    end_startup(w);
                }
            }
            break;
        case tcp_wan::Mode::Drain:
            if (w->inflight <= bdp(w)) {
                w->mode = tcp_wan::Mode::ProbeBw;
                w->cycle = 2;
                w->cycle_stamp = w->now_us;
                w->cwnd_gain = kCwndGain;
            }
            break;
        case tcp_wan::Mode::ProbeRtt:
            // Four segments in flight for 200 ms (or a round trip), so that the shortest round
            // trip is measured again without a queue.
            if (w->probe_rtt_done_us == 0 && w->inflight <= 4u * pcb->mss) {
                w->probe_rtt_done_us = w->now_us + std::max<uint64_t>(kProbeRttUs, w->min_rtt_us);
            } else if (w->probe_rtt_done_us != 0 && w->now_us >= w->probe_rtt_done_us) {
                if (w->probe_rtt_min != 0) {
                    w->min_rtt_us = w->probe_rtt_min;
                }
                w->min_rtt_stamp = w->now_us;
                // Entered from draining as well (a shortest round trip that aged while the
                // connection was quiet): the window of a connection that has started up from now.
                w->mode = tcp_wan::Mode::ProbeBw;
                w->cycle = 2;
                w->cycle_stamp = w->now_us;
                w->cwnd_gain = kCwndGain;
            }
            break;
        case tcp_wan::Mode::ProbeBw: {
            // Each phase lasts a round trip; probing up also ends once the pipe holds 1.25
            // bandwidth-delay products, and draining once it is down to one.
            const bool elapsed = w->now_us - w->cycle_stamp > w->min_rtt_us;
            const bool next = (w->cycle == 0 && elapsed) ||
                              (w->cycle == 1 && (elapsed || w->inflight <= bdp(w))) ||
                              (w->cycle > 1 && elapsed);
            if (next) {
                w->cycle = (w->cycle + 1) % 8;
                w->cycle_stamp = w->now_us;
            }
            break;
        }
    }
    // The shortest round trip is measured again when it is ten seconds old.
    if ((w->mode == tcp_wan::Mode::ProbeBw || w->mode == tcp_wan::Mode::Drain) &&
        w->now_us - w->min_rtt_stamp > kMinRttWindowUs) {
        w->mode = tcp_wan::Mode::ProbeRtt;
        ++w->rtt_probes;
        w->probe_rtt_done_us = 0;
        w->probe_rtt_min = 0;
        w->pacing_gain = 1;
    }
    if (w->mode == tcp_wan::Mode::ProbeBw) {
        w->pacing_gain = kProbeGains[w->cycle];
    }
    set_rates(pcb);
}

// RACK: a segment sent before the latest delivered one is lost once a round trip and the
// reordering window have passed since it was sent.
void rack_detect(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    const uint64_t reo_wnd = w->min_rtt_us / 4;
    w->reorder_at = 0;
    while (!w->sent.empty()) {
        const tcp_wan::Tx tx = w->sent.front();
        // Acknowledged already (most of what an acknowledgement finds here): no lookup.
        tcp_seg* seg = seq_lt(tx.seqno, pcb->lastack) ? nullptr : find(pcb, tx.seqno);
        if (seg == nullptr || seg->xmit_us != tx.xmit_us || seg->sacked || seg->lost) {
            w->sent.pop_front();
            continue;
        }
        // Sent after the latest delivered segment: nothing to say yet. (Segments sent in the same
        // microsecond count in sequence order.)
        if (tx.xmit_us > w->rack_xmit_us ||
            (tx.xmit_us == w->rack_xmit_us && !seq_lt(seg->seqno + seg_size(seg), w->rack_end))) {
            break;
        }
        const uint64_t due = tx.xmit_us + w->rack_rtt_us + reo_wnd;
        if (due > w->now_us) {
            w->reorder_at = due;
            break;
        }
        mark_lost(pcb, seg);
        w->sent.pop_front();
    }
}

void release(tcp_pcb* pcb, tcp_seg* seg) {
    const uint16_t clen = chain_clen(seg->p);
    LWTCP_ASSERT("pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - clen);
    pcb->in.recv_acked += seg->len;
    tcp_seg_free(seg);
}

bool fits_peer_window(const tcp_pcb* pcb, const tcp_seg* seg) {
    return seg->seqno - pcb->lastack + seg->len <= pcb->snd_wnd;
}

err_t transmit(tcp_pcb* pcb, tcp_seg* seg) {
    tcp_wan* w = pcb->wan;
    const bool was_counted = counted(seg);
    if (w->inflight == 0 && !was_counted) {
        // A new interval of the delivery rate starts with the first segment in an empty pipe.
        w->first_sent_us = w->now_us;
        w->delivered_us = w->now_us;
    }
    seg->hdrflags |= HDR_ACK;
    const err_t err = tcp_output_segment(seg, pcb);
    if (err != ERR_OK) {
        return err;
    }
    const uint32_t end = seg->seqno + seg_size(seg);
    if (seq_lt(pcb->snd_nxt, end)) {
        pcb->snd_nxt = end;
    }
    if (seg->xmit_us != 0) {
        ++seg->retransmits;
        ++w->retransmits;
    }
    seg->xmit_us = std::max<uint64_t>(w->now_us, 1);
    seg->delivered_at = w->delivered;
    seg->delivered_us_at = w->delivered_us;
    seg->first_sent_us_at = w->first_sent_us;
    seg->app_limited = w->app_limited != 0 ? 1 : 0;
    seg->lost = 0;
    if (!was_counted) {
        w->inflight += seg_size(seg);
    }
    w->sent.push_back(tcp_wan::Tx{seg->seqno, seg->xmit_us});
    w->tokens -= seg_size(seg);
    if (w->rto_at == 0) {
        w->rto_at = w->now_us + w->rto_us;
    }
    if (w->tlp_at == 0 && !w->tlp_out && w->sack) {
        const uint64_t pto = w->srtt_us > 0 ? std::max<uint64_t>(2ull * w->srtt_us, 10000) : 0;
        w->tlp_at = pto > 0 ? w->now_us + pto : 0;
    }
    return ERR_OK;
}

// The next segment found lost that still needs sending, or null.
tcp_seg* next_lost(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    while (!w->lost.empty()) {
        tcp_seg* seg = find(pcb, w->lost.front());
        if (seg != nullptr && seg->lost && !seg->sacked) {
            return seg;
        }
        w->lost.pop_front();
    }
    return nullptr;
}

void on_timeout(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    ++w->timeouts;
    // The connection gives up after as many time-outs as an untuned one, counting those of 3 s
    // and more (its first time-out): a short time-out does not make it give up sooner.
    if (w->rto_us >= uint32_t{kInitialRto} * kSlowInterval * 1000 && pcb->nrtx < 0xFF) {
        ++pcb->nrtx;
    }
    ++w->backoff;
    update_rto(w);
    // A second time-out in a row may mean the peer dropped what it held out of order: it all
    // goes again.
    const bool forget_sacks = w->backoff >= 2;
    if (forget_sacks) {
        w->sacked_run_count = 0;
    }
    w->lost.clear();
    w->inflight = 0;
    for (tcp_seg* seg : w->order) {
        if (forget_sacks) {
            seg->sacked = 0;
        }
        seg->lost = 0;
        if (!seg->sacked) {
            seg->lost = 1;
            w->lost.push_back(seg->seqno);
        }
    }
    w->sent.clear();
    w->reorder_at = 0;
    // No tail probe until something gets through again.
    w->tlp_at = 0;
    w->tlp_out = true;
    w->after_timeout = true;
    w->rto_at = w->now_us + w->rto_us;
}

void tail_probe(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    w->tlp_at = 0;
    if (w->tlp_out || !w->lost.empty() || w->order.empty()) {
        return;
    }
    w->tlp_out = true;
    ++w->tail_probes;
    // New data when there is some (it probes just as well), else the last segment again.
    if (pcb->unsent != nullptr && fits_peer_window(pcb, pcb->unsent)) {
        w->tokens = std::max(w->tokens, static_cast<double>(seg_size(pcb->unsent)));
        return;
    }
    tcp_seg* last = w->order.back();
    if (!last->sacked && !last->lost) {
        transmit(pcb, last);
    }
}

}  // namespace

// --- Set-up -----------------------------------------------------------------------------------

err_t tcp_tune(tcp_pcb* pcb, const tcp_tuning& tuning) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    if (pcb->state != CLOSED || pcb->wan != nullptr || pcb->free_pending) {
        return ERR_CONN;
    }
    constexpr uint32_t kMost = 0xFFFFu << kRcvScale;
    if (tuning.rcv_wnd < kTcpWnd || tuning.rcv_wnd > kMost || tuning.snd_buf < kTcpSndBuf ||
        tuning.snd_buf > kMost) {
        return ERR_ARG;
    }
    pcb->wan = new (std::nothrow) tcp_wan;
    if (pcb->wan == nullptr) {
        return ERR_MEM;
    }
    pcb->wan->tuning = tuning;
    pcb->rcv_wnd_max = tuning.rcv_wnd;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = tuning.rcv_wnd;
    pcb->snd_buf = tuning.snd_buf;
    return ERR_OK;
}

void tcp_pacing_burst(tcp_pcb* pcb, uint32_t us) {
    if (pcb != nullptr && pcb->wan != nullptr) {
        pcb->wan->burst_us = us == 0 ? kDefaultPacingBurstUs : us;
    }
}

void tcp_clock(tcp_pcb* pcb, uint64_t now_us) {
    if (pcb != nullptr && pcb->wan != nullptr) {
        pcb->wan->now_us = now_us;
    }
}

tcp_path_info tcp_path(const tcp_pcb* pcb) {
    tcp_path_info info;
    if (pcb == nullptr || pcb->wan == nullptr) {
        return info;
    }
    const tcp_wan* w = pcb->wan;
    info.tuned = true;
    info.sack = w->sack;
    info.bottleneck_bps = w->max_bw * 1e6;
    info.min_rtt_us = w->min_rtt_us;
    info.srtt_us = w->srtt_us;
    info.rto_us = w->rto_us;
    info.cwnd = w->cwnd;
    info.inflight = w->inflight;
    info.peer_window = pcb->snd_wnd;
    info.retransmits = w->retransmits;
    info.timeouts = w->timeouts;
    info.tail_probes = w->tail_probes;
    info.rtt_probes = w->rtt_probes;
    info.steady = (w->mode == tcp_wan::Mode::ProbeBw || w->mode == tcp_wan::Mode::ProbeRtt) &&
                  w->lost.empty() && !w->recovering && !w->after_timeout;
    return info;
}

void wan_free(tcp_pcb* pcb) {
    delete pcb->wan;
    pcb->wan = nullptr;
}

void wan_purged(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    if (w == nullptr) {
        return;
    }
    w->order.clear();
    w->sent.clear();
    w->lost.clear();
    w->mirrored = false;
    w->sacked_run_count = 0;
    w->inflight = 0;
    w->rto_at = w->reorder_at = w->tlp_at = 0;
    w->unsent_tail = nullptr;
}

tcp_seg* wan_unsent_tail(const tcp_pcb* pcb) {
    const tcp_wan* w = pcb->wan;
    // snd_lbb first: a segment may be dereferenced only while nothing has been queued since.
    if (!wan_active(pcb) || pcb->unsent == nullptr || w->unsent_tail == nullptr ||
        w->unsent_tail_lbb != pcb->snd_lbb) {
        return nullptr;
    }
    return w->unsent_tail->next == nullptr ? w->unsent_tail : nullptr;
}

void wan_note_unsent_tail(tcp_pcb* pcb, tcp_seg* tail) {
    tcp_wan* w = pcb->wan;
    if (w == nullptr) {
        return;
    }
    w->unsent_tail = wan_active(pcb) ? tail : nullptr;
    w->unsent_tail_lbb = pcb->snd_lbb;
}

void wan_handshake(tcp_pcb* pcb) {
    if (pcb->wan != nullptr) {
        pcb->wan->handshake_us = std::max<uint64_t>(pcb->wan->now_us, 1);
    }
}

void wan_peer_offers_sack(tcp_pcb* pcb) {
    if (pcb->wan == nullptr) {
        return;
    }
    pcb->wan->peer_sack = true;
    pcb->wan->sack = pcb->wan->tuning.sack;
}

bool wan_offer_sack(const tcp_pcb* pcb) {
    const tcp_wan* w = pcb->wan;
    // A SYN offers them; a SYN-ACK only when the peer's SYN did.
    return w != nullptr && w->tuning.sack && (pcb->state != SYN_RCVD || w->peer_sack);
}

bool wan_sack_in_use(const tcp_pcb* pcb) {
    return pcb->wan != nullptr && pcb->wan->sack;
}

void wan_ooseq_arrived(tcp_pcb* pcb, uint32_t seqno) {
    pcb->wan->last_ooseq = seqno;
}

uint16_t wan_sack_option(const tcp_pcb* pcb, uint8_t* out, uint16_t room) {
    if (!wan_sack_in_use(pcb) || pcb->ooseq == nullptr || room < 12) {
        return 0;
    }
    // The runs of contiguous data held, in sequence order (bounded walk).
    struct Run {
        uint32_t left, right;
    };
    Run first{0, 0};
    bool haveFirst = false;
    Run top[3] = {};
    int tops = 0;
    Run cur{0, 0};
    bool open = false;
    auto close_run = [&](const Run& r) {
        if (!haveFirst && seq_geq(pcb->wan->last_ooseq, r.left) &&
            seq_lt(pcb->wan->last_ooseq, r.right)) {
            first = r;
            haveFirst = true;
            return;
        }
        // Keep the three highest others (the runs come in sequence order).
        if (tops < 3) {
            top[tops++] = r;
        } else {
            top[0] = top[1];
            top[1] = top[2];
            top[2] = r;
        }
    };
    unsigned walked = 0;
    for (const tcp_seg* s = pcb->ooseq; s != nullptr && walked < 8192; s = s->next, ++walked) {
        const uint32_t right = s->seqno + seg_tcplen(s);
        if (!open) {
            cur = Run{s->seqno, right};
            open = true;
        } else if (s->seqno == cur.right) {
            cur.right = right;
        } else {
            close_run(cur);
            cur = Run{s->seqno, right};
        }
    }
    if (open) {
        close_run(cur);
    }
    Run blocks[4];
    int n = 0;
    if (haveFirst) {
        blocks[n++] = first;
    }
    for (int i = tops - 1; i >= 0 && n < 4; --i) {
        blocks[n++] = top[i];
    }
    const int fit = std::min(n, (room - 4) / 8);
    if (fit <= 0) {
        return 0;
    }
    out[0] = 1;
    out[1] = 1;
    out[2] = 5;
    out[3] = static_cast<uint8_t>(2 + 8 * fit);
    for (int i = 0; i < fit; ++i) {
        put32(out + 4 + 8 * i, blocks[i].left);
        put32(out + 8 + 8 * i, blocks[i].right);
    }
    return static_cast<uint16_t>(4 + 8 * fit);
}

// --- Acknowledgements -------------------------------------------------------------------------

void wan_receive_ack(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    tcp_input_state& in = pcb->in;
    mirror(pcb);
    const uint32_t ackno = in.ackno;
    if (seq_gt(ackno, pcb->snd_nxt)) {
        // Acknowledges something never sent.
        tcp_send_empty_ack(pcb);
        return;
    }
    if (w->srtt_us == 0 && w->handshake_us != 0 && w->now_us > w->handshake_us) {
        rtt_sample(pcb, static_cast<uint32_t>(w->now_us - w->handshake_us));
    }

    RateSample rs;
    const uint64_t delivered_before = w->delivered;
    bool progress = false;
    while (!w->order.empty()) {
        tcp_seg* seg = w->order.front();
        if (!seq_leq(seg->seqno + seg_size(seg), ackno)) {
            break;
        }
        LWTCP_ASSERT("tuned sender: unacked queue mirrored", pcb->unacked == seg);
        w->order.pop_front();
        pcb->unacked = seg->next;
        if (!seg->sacked) {
            deliver(pcb, seg, rs);
        }
        release(pcb, seg);
        progress = true;
    }
    if (seq_gt(ackno, pcb->lastack)) {
        pcb->lastack = ackno;
        progress = true;
    }
    bool newly_sacked = false;
    tcp_wan::SackedRun runs[kMaxSackBlocks];
    uint8_t run_count = 0;
    for (uint8_t b = 0; b < in.sack_count; ++b) {
        uint32_t left = in.sack[2 * b];
        const uint32_t right = in.sack[2 * b + 1];
        if (!seq_lt(left, right) || !seq_gt(right, pcb->lastack) || seq_gt(right, pcb->snd_nxt)) {
            continue;
        }
        if (seq_lt(left, pcb->lastack)) {
            left = pcb->lastack;
        }
        // A run found delivered before is not walked again: every segment in it is marked.
        bool continues_run = false;
        uint32_t run_from = 0;
        for (uint8_t k = 0; k < w->sacked_run_count; ++k) {
            const tcp_wan::SackedRun& r = w->sacked_runs[k];
            if (seq_leq(r.from, left) && seq_lt(left, r.to)) {
                continues_run = true;
                run_from = r.from;
                left = r.to;
                break;
            }
        }
        // The segments wholly inside the block: each one delivered now unless it was before.
        bool all_sacked = true;
        bool walked = false;
        uint32_t first = left, end = left;
        for (size_t i = seq_lt(left, right) ? lower_index(pcb, left) : w->order.size();
             i < w->order.size(); ++i) {
            tcp_seg* seg = w->order[i];
            const uint32_t seg_end = seg->seqno + seg_size(seg);
            if (seq_gt(seg_end, right)) {
                break;
            }
            if (!seg->sacked && seg->xmit_us != 0) {
                deliver(pcb, seg, rs);
                seg->sacked = 1;
                newly_sacked = true;
            }
            all_sacked = all_sacked && seg->sacked;
            if (!walked) {
                first = seg->seqno;
                walked = true;
            }
            end = seg_end;
        }
        if (!all_sacked || run_count == kMaxSackBlocks) {
            continue;
        }
        if (continues_run && (!walked || first == left)) {
            runs[run_count++] = {run_from, end};
        } else if (walked) {
            runs[run_count++] = {first, end};
        }
    }
    std::copy(runs, runs + run_count, w->sacked_runs);
    w->sacked_run_count = run_count;
    pcb->snd_buf += in.recv_acked;

    if (progress) {
        pcb->nrtx = 0;
        pcb->dupacks = 0;
        pcb->polltmr = 0;
        w->after_timeout = false;
        if (w->backoff != 0) {
            w->backoff = 0;
            update_rto(w);
        }
        w->rto_at = w->order.empty() ? 0 : w->now_us + w->rto_us;
    }
    if (newly_sacked && !w->order.empty()) {
        w->rto_at = w->now_us + w->rto_us;  // the peer is receiving: losses are RACK's to find
    }
    if (progress || newly_sacked) {
        w->tlp_out = false;
        w->tlp_at = 0;
        if (!w->order.empty() && w->sack && w->srtt_us > 0) {
            w->tlp_at = w->now_us + std::max<uint64_t>(2ull * w->srtt_us, 10000);
        }
    }

    if (w->sack) {
        rack_detect(pcb);
    } else if (!w->order.empty()) {
        // NewReno: three duplicate acknowledgements start recovery by sending the first
        // unacknowledged segment again; each partial acknowledgement sends the next hole.
        if (!progress && ackno == pcb->lastack && in.tcplen == 0) {
            if (pcb->dupacks < 0xFF) {
                ++pcb->dupacks;
            }
            if (!w->recovering && pcb->dupacks >= 3) {
                w->recovering = true;
                w->recover = pcb->snd_nxt;
                mark_lost(pcb, w->order.front());
            }
        } else if (w->recovering && progress) {
            if (seq_geq(ackno, w->recover)) {
                w->recovering = false;
            } else {
                mark_lost(pcb, w->order.front());
            }
        }
    }
    if (w->order.empty()) {
        w->recovering = false;
    }
    if (rs.valid) {
        update_model(pcb, rs, static_cast<uint32_t>(w->delivered - delivered_before));
    }
}

// --- Sending ----------------------------------------------------------------------------------

void wan_app_write(tcp_pcb* pcb) {
    // As a sender checks before queueing new data (draft-cheng-iccrg-delivery-rate-estimation):
    // less than a segment waiting, nothing to send again and room in the window. A tunnel's
    // keep-alive every few seconds is such a write: the round trips it fills would otherwise
    // count as the path's bandwidth.
    tcp_wan* w = pcb->wan;
    const uint32_t waiting = pcb->snd_lbb - pcb->snd_nxt;
    const uint32_t window = w->cwnd != 0 ? w->cwnd : kInitialSegments * pcb->mss;
    if (waiting < pcb->mss && w->lost.empty() && w->inflight < window) {
        w->app_limited = std::max<uint64_t>(w->delivered + w->inflight, 1);
    }
}

err_t wan_output(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    mirror(pcb);
    if (w->cwnd == 0) {
        set_rates(pcb);
    }
    // The pacing budget: refilled at the rate, at most burst_us of it (at least two segments),
    // so that a timer that runs every millisecond (or every tcp_pacing_burst interval) keeps
    // the rate.
    const double burst = std::max(2.0 * pcb->mss, w->pacing_rate * w->burst_us);
    if (w->tokens_us == 0 || w->now_us < w->tokens_us) {
        w->tokens = burst;
    } else {
        w->tokens = std::min(burst, w->tokens + w->pacing_rate * (w->now_us - w->tokens_us));
    }
    w->tokens_us = w->now_us;
    const uint32_t window = w->after_timeout ? 4u * pcb->mss : w->cwnd;

    bool sent = false;
    for (int guard = 0; guard < 100000; ++guard) {
        tcp_seg* seg = next_lost(pcb);
        const bool fresh = seg == nullptr;
        if (fresh) {
            seg = pcb->unsent;
            if (seg == nullptr) {
                break;
            }
            if (!fits_peer_window(pcb, seg)) {
                // The peer's window is full: probe it when nothing is in flight to tell us when
                // it opens.
                if (w->order.empty() && pcb->persist_backoff == 0) {
                    pcb->persist_cnt = 0;
                    pcb->persist_backoff = 1;
                }
                break;
            }
        }
        const uint32_t size = seg_size(seg);
        if (w->inflight > 0 && w->inflight + size > window) {
            break;
        }
        if (w->tokens < size) {
            break;
        }
        if (fresh) {
            pcb->unsent = seg->next;
            seg->next = nullptr;
            if (w->order.empty()) {
                pcb->unacked = seg;
            } else {
                w->order.back()->next = seg;
            }
            w->order.push_back(seg);
        } else {
            w->lost.pop_front();
        }
        if (transmit(pcb, seg) != ERR_OK) {
            // Not sent: it goes out with the next chance as a segment to send again.
            if (!seg->lost) {
                seg->lost = 1;
                w->lost.push_front(seg->seqno);
            }
            pcb->flags |= TF_NAGLEMEMERR;
            break;
        }
        sent = true;
    }
    if (sent) {
        pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    // Less to send than the window and the pacing allow: the rate samples of this phase do not
    // show the path's capacity.
    if (pcb->unsent == nullptr && w->lost.empty() && w->inflight < window) {
        w->app_limited = std::max<uint64_t>(w->delivered + w->inflight, 1);
    }
    if (pcb->unsent == nullptr) {
        pcb->unsent_oversize = 0;
    }
    pcb->flags &= static_cast<uint16_t>(~TF_NAGLEMEMERR);
    // A due acknowledgement waits for the end of a hold (tcp_hold_acks).
    if ((pcb->flags & TF_ACK_NOW) && !(pcb->ack_hold && w->sack)) {
        return tcp_send_empty_ack(pcb);
    }
    return ERR_OK;
}

bool wan_timer_idle(const tcp_pcb* pcb) {
    // The mirror of the unacked queue may be stale until the next call: the queue itself holds.
    const tcp_wan* w = pcb->wan;
    return pcb->unacked == nullptr && w->lost.empty() && w->rto_at == 0;
}

void wan_timer(tcp_pcb* pcb) {
    tcp_wan* w = pcb->wan;
    mirror(pcb);
    const uint64_t now = w->now_us;
    if (!w->order.empty()) {
        if (w->rto_at != 0 && now >= w->rto_at) {
            on_timeout(pcb);
        } else {
            if (w->reorder_at != 0 && now >= w->reorder_at) {
                rack_detect(pcb);
            }
            if (w->tlp_at != 0 && now >= w->tlp_at) {
                tail_probe(pcb);
            }
        }
    } else {
        w->rto_at = 0;
    }
    if (pcb->unsent != nullptr || !w->lost.empty()) {
        wan_output(pcb);
    }
}

}  // namespace lwtcp
