// Tuned connections of the engine (tcp_tune) on the in-memory link in virtual time: what the
// SYNs offer and what each pairing agrees on, windows beyond 64 KiB, the SACK blocks a receiver
// sends, recovery from random loss and from an overflowing queue without time-outs, the tail
// probe, the time-out from the measured round trip and its back-off, and a peer without
// selective acknowledgements.

#include "tests/m2m/lwtcp/Segments.h"
#include "tests/m2m/lwtcp/SimLink.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lwtcp_test {
namespace {

using namespace lwtcp;

constexpr uint32_t kMss = 1420;

// A table of who is tuned, what a's SYN and b's SYN-ACK carry, and what they agree on.
struct PairingCase {
    const char* name;
    bool tunedA, tunedB;
    std::vector<uint8_t> synOptions, synAckOptions;
    uint16_t synWindow;
    bool sack;
};

const std::vector<uint8_t> kPlain = {0x02, 0x04, 0x02, 0x18, 0x01, 0x03, 0x03, 0x06};
const std::vector<uint8_t> kWithSack = {0x02, 0x04, 0x02, 0x18, 0x01, 0x03,
                                        0x03, 0x06, 0x01, 0x01, 0x04, 0x02};

class LwtcpTunedPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(LwtcpTunedPairing, SynsOfferWhatEachSideDoesAndBothAgree) {
    const PairingCase& c = GetParam();
    SimLink link(3, {});
    link.a.tuned = c.tunedA;
    link.b.tuned = c.tunedB;
    link.a.capture = link.b.capture = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 100));
    const ParsedSegment syn = parseSegment(link.a.captured.at(0));
    const ParsedSegment synAck = parseSegment(link.b.captured.at(0));
    ASSERT_EQ(syn.flags, HDR_SYN);
    ASSERT_EQ(synAck.flags, HDR_SYN | HDR_ACK);
    EXPECT_EQ(syn.options, c.synOptions);
    EXPECT_EQ(synAck.options, c.synAckOptions);
    EXPECT_EQ(syn.wnd, c.synWindow);
    EXPECT_EQ(tcp_path(link.a.pcb).sack, c.sack && c.tunedA);
    EXPECT_EQ(tcp_path(link.b.pcb).sack, c.sack && c.tunedB);
    EXPECT_TRUE(checksumValid(link.a.captured.at(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LwtcpTunedPairing,
    ::testing::Values(
        // A tuned SYN announces as much of its 4 MiB window as 16 bits hold.
        PairingCase{"bothTuned", true, true, kWithSack, kWithSack, 0xFFFF, true},
        PairingCase{"tunedToUntuned", true, false, kWithSack, kPlain, 0xFFFF, false},
        // The untuned SYN and SYN-ACK stay exactly as they were (61,888: 192,960 cut to 16 bits).
        PairingCase{"untunedToTuned", false, true, kPlain, kPlain, 61888, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes written on a and the digests of what left and what arrived.
struct Pump {
    SimLink& link;
    uint64_t total;
    uint64_t written = 0;
    vbtest::XorShiftBytes stream{77};
    vbtest::Sha256 sent, received;
    std::vector<uint8_t> chunk = std::vector<uint8_t>(60000);
    int notedTails = 0;  // writes whose tail was known without a walk

    Pump(SimLink& l, uint64_t bytes) : link(l), total(bytes) {
        link.b.onData = [this](const uint8_t* p, size_t n) { received.update(p, n); };
        link.a.onSent = [this] { fill(); };
        link.a.onConnected = [this] { fill(); };
    }
    void fill() {
        while (written < total && link.a.pcb != nullptr) {
            const auto n = static_cast<uint16_t>(
                std::min<uint64_t>({chunk.size(), total - written, link.a.pcb->snd_buf}));
            if (n == 0)
                return;
            stream.fill(chunk.data(), n);
            ASSERT_EQ(tcp_write(link.a.pcb, chunk.data(), n, TCP_WRITE_FLAG_COPY), ERR_OK);
            sent.update(chunk.data(), n);
            written += n;
            // The tail the next write appends to without walking the queue is the queue's last.
            if (link.a.pcb->unsent != nullptr) {
                tcp_seg* last = link.a.pcb->unsent;
                while (last->next != nullptr)
                    last = last->next;
                const tcp_seg* noted = wan_unsent_tail(link.a.pcb);
                ASSERT_TRUE(noted == nullptr || noted == last);
                notedTails += noted != nullptr;
            }
        }
        tcp_output(link.a.pcb);
    }
};

TEST(LwtcpTuned, WindowAndFlightGrowPastTheUntunedLimit) {
    Impairment imp;
    imp.delay_ms = 20;
    SimLink link(4, imp);
    link.a.tuned = link.b.tuned = true;
    Pump pump(link, 8u << 20);
    link.open();
    uint32_t most = 0;
    ASSERT_TRUE(link.runUntil(
        [&] {
            most = std::max(most, tcp_path(link.a.pcb).inflight);
            return link.b.received == pump.total;
        },
        20000));
    // 65,535 << 6: the most the window field can say with the shift both SYNs named.
    EXPECT_EQ(link.a.pcb->snd_wnd, 4194240u);
    EXPECT_GT(most, 4 * kTcpWnd);
    EXPECT_EQ(pump.received.hex(), pump.sent.hex());
}

// Two segments of eight lost: the receiver's acknowledgements name the runs it holds, the one
// with the latest arrival first.
TEST(LwtcpTuned, SackBlocksNameTheHeldRunsLatestFirst) {
    SimLink link(5, {});
    link.a.tuned = link.b.tuned = true;
    link.b.capture = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 100));
    const uint32_t first = link.a.pcb->snd_nxt;
    int dropped = 0;
    link.a.dropIf = [&](const std::vector<uint8_t>& bytes) {
        const ParsedSegment s = parseSegment(bytes);
        // The first transmissions of segments 2 and 5.
        const bool drop =
            dropped < 2 && !s.data.empty() && (s.seq == first + kMss || s.seq == first + 4 * kMss);
        dropped += drop ? 1 : 0;
        return drop;
    };
    std::vector<uint8_t> data(8 * kMss, 0x5A);
    ASSERT_EQ(
        tcp_write(link.a.pcb, data.data(), static_cast<uint16_t>(data.size()), TCP_WRITE_FLAG_COPY),
        ERR_OK);
    const size_t before = link.b.captured.size();
    tcp_output(link.a.pcb);
    link.step(2);
    // The last acknowledgement for the burst: after segment 8 arrived.
    std::vector<uint8_t> sackOption;
    for (size_t i = before; i < link.b.captured.size(); ++i) {
        const ParsedSegment ack = parseSegment(link.b.captured[i]);
        if (ack.ack == first + kMss && ack.options.size() >= 4)
            sackOption = ack.options;
    }
    const auto be32 = [](const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    ASSERT_EQ(sackOption.size(), 20u);
    EXPECT_EQ(sackOption[2], 5);   // SACK
    EXPECT_EQ(sackOption[3], 18);  // two blocks
    EXPECT_EQ(be32(&sackOption[4]), first + 5 * kMss);
    EXPECT_EQ(be32(&sackOption[8]), first + 8 * kMss);
    EXPECT_EQ(be32(&sackOption[12]), first + 2 * kMss);
    EXPECT_EQ(be32(&sackOption[16]), first + 4 * kMss);
    // And the sender fills both holes at once, without a time-out.
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == data.size(); }, 200));
    EXPECT_EQ(tcp_path(link.a.pcb).timeouts, 0u);
}

// The sender's scoreboard across acknowledgements that repeat their SACK blocks, grow them,
// change their order, reach below a run already marked and join two runs (a receiver repeats
// what it holds with every acknowledgement, and the sender does not walk a known run again):
// after each one the bytes in flight are those of the segments no block has named yet.
TEST(LwtcpTuned, RepeatedAndGrowingSackBlocksMarkEachSegmentOnce) {
    SimLink link(6, {});
    link.a.tuned = link.b.tuned = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 100));
    // Nothing of a's reaches b from now on: the acknowledgements below are all it hears.
    link.a.cut = true;
    constexpr uint32_t kSegments = 10;  // the initial window
    const uint32_t first = link.a.pcb->snd_nxt;
    std::vector<uint8_t> data(kSegments * kMss, 0x33);
    ASSERT_EQ(
        tcp_write(link.a.pcb, data.data(), static_cast<uint16_t>(data.size()), TCP_WRITE_FLAG_COPY),
        ERR_OK);
    tcp_output(link.a.pcb);
    ASSERT_EQ(link.a.pcb->snd_nxt - first, kSegments * kMss);
    ASSERT_EQ(tcp_path(link.a.pcb).inflight, kSegments * kMss);

    // Blocks in segments [from, to) after `first`; the acknowledgement itself stays at `first`.
    using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
    const std::vector<Blocks> acks = {
        {{5, 7}},          // a run
        {{5, 8}},          // the same run, grown
        {{5, 8}},          // repeated
        {{2, 3}, {5, 8}},  // a second run first
        {{4, 8}, {2, 3}},  // reaching below the first run, the order changed
        {{2, 9}},          // both runs and the gap between them in one block
        {{2, 9}, {9, 10}}, // the next segment in a block of its own
    };
    std::vector<bool> named(kSegments, false);
    for (size_t i = 0; i < acks.size(); ++i) {
        std::vector<uint8_t> option = {1, 1, 5, static_cast<uint8_t>(2 + 8 * acks[i].size())};
        for (const auto& [from, to] : acks[i]) {
            for (const uint32_t edge : {first + from * kMss, first + to * kMss})
                for (int shift = 24; shift >= 0; shift -= 8)
                    option.push_back(static_cast<uint8_t>(edge >> shift));
            for (uint32_t k = from; k < to; ++k)
                named[k] = true;
        }
        feed(link.a.pcb, makeSegment(link.b.pcb->snd_nxt, first, HDR_ACK, 0xFFFF, option));
        const auto unnamed = static_cast<uint32_t>(std::count(named.begin(), named.end(), false));
        EXPECT_EQ(tcp_path(link.a.pcb).inflight, unnamed * kMss) << "after acknowledgement " << i;
    }
}

// One segment of a burst is lost. Where selective acknowledgements are not in use the sender
// finds the loss by counting duplicate acknowledgements (NewReno), so the receiver must send one
// for every segment that arrives out of order, also when it reads segments in batches; where
// they are in use, the receiver acknowledges data that only extends its highest run as in-order
// data (and a batch once), and the sender still repairs the hole from the SACK blocks. Either
// way the hole is filled within a few round trips, long before a time-out.
struct OneLossCase {
    const char* name;
    bool tunedA;
    bool sackA;  // a's tuning offers selective acknowledgements
    bool tunedB;
    bool batchesB;  // b reads the datagrams of each millisecond as one batch
    bool sack;      // both agreed to them
};

class LwtcpOneLoss : public ::testing::TestWithParam<OneLossCase> {};

TEST_P(LwtcpOneLoss, AcknowledgementsLetTheSenderRepairIt) {
    const OneLossCase& c = GetParam();
    Impairment imp;
    imp.delay_ms = 20;
    SimLink link(9, imp);
    link.a.tuned = c.tunedA;
    link.a.tuning.sack = c.sackA;
    link.b.tuned = c.tunedB;
    link.b.readsInBatches = c.batchesB;
    link.a.capture = link.b.capture = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 200));
    ASSERT_EQ(tcp_path(link.a.pcb).sack, c.sack);
    {
        // A first transfer opens the sender's window, so that the burst leaves at once.
        Pump warmUp(link, 1u << 20);
        warmUp.fill();
        ASSERT_TRUE(link.runUntil([&] { return link.b.received == warmUp.total; }, 5000));
        link.a.onSent = nullptr;
        link.a.onConnected = nullptr;
    }
    const uint64_t warm = link.b.received;
    const uint32_t hole = link.a.pcb->snd_nxt + 2 * kMss;
    bool dropped = false;
    link.a.dropIf = [&](const std::vector<uint8_t>& bytes) {
        const ParsedSegment s = parseSegment(bytes);
        const bool drop = !dropped && !s.data.empty() && s.seq == hole;
        dropped = dropped || drop;
        return drop;
    };
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> got;
    link.b.onData = [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); };
    const size_t aBefore = link.a.captured.size(), bBefore = link.b.captured.size();
    const uint64_t start = link.now();
    ASSERT_EQ(tcp_write(link.a.pcb, data.data(), 40000, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(link.a.pcb);
    ASSERT_TRUE(link.runUntil([&] { return got.size() == data.size(); }, 2000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(link.b.received, warm + data.size());
    ASSERT_TRUE(dropped);

    // The lost segment's first copy and its second; what was sent between them arrived out of
    // order.
    int copies = 0;
    uint64_t resentAt = 0;
    int outOfOrder = 0;
    for (size_t i = aBefore; i < link.a.captured.size() && resentAt == 0; ++i) {
        const ParsedSegment s = parseSegment(link.a.captured[i]);
        if (s.data.empty())
            continue;
        if (s.seq == hole && ++copies == 2)
            resentAt = link.a.capturedAt[i];
        else if (copies == 1)
            ++outOfOrder;
    }
    ASSERT_NE(resentAt, 0u) << "the lost segment was never sent again";
    // Acknowledgements that name the hole (all but the first are duplicates).
    int holeAcks = 0;
    for (size_t i = bBefore; i < link.b.captured.size(); ++i) {
        const ParsedSegment s = parseSegment(link.b.captured[i]);
        if (s.data.empty() && s.ack == hole)
            ++holeAcks;
    }
    // Sent again within a round trip or two of the loss (40 ms each), long before a time-out
    // (at least 200 ms tuned, 3 s untuned) could have.
    EXPECT_LE(resentAt - start, 100u);
    if (c.tunedA) {
        EXPECT_EQ(tcp_path(link.a.pcb).timeouts, 0u);
    }
    // Three is what a peer counting duplicates needs.
    ASSERT_GE(outOfOrder, 3);
    if (c.sack) {
        EXPECT_LE(holeAcks, outOfOrder / 2 + 2) << outOfOrder << " out of order";
        if (c.batchesB) {
            EXPECT_LE(holeAcks, 4) << outOfOrder << " out of order";
        }
    } else {
        // One duplicate for each out-of-order arrival (and the first acknowledgement of the hole).
        EXPECT_GE(holeAcks, outOfOrder) << outOfOrder << " out of order";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LwtcpOneLoss,
                         ::testing::Values(
                             // lwIP's own NewReno: three duplicates start fast retransmit.
                             OneLossCase{"untunedSender", false, false, true, true, false},
                             OneLossCase{"tunedSenderWithoutSack", true, false, true, true, false},
                             OneLossCase{"untunedReceiver", true, true, false, false, false},
                             OneLossCase{"sack", true, true, true, false, true},
                             OneLossCase{"sackReadsInBatches", true, true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Across a path of 100 Mbit/s and 40 ms with a queue of one bandwidth-delay product: random loss
// (and the queue overflowing while the sender starts up) is repaired as it happens: every byte
// arrives, no time-out, segments are sent again about as often as the link lost one, and the
// pipe stays full.
struct LossCase {
    const char* name;
    double loss;
    bool tunedB;
    uint64_t timeoutsAtMost;
    double acksPerSegmentAtMost;  // b's segments for each of a's (0: not checked)
    bool batchesB = false;        // b reads the datagrams of each millisecond as one batch
};

class LwtcpTunedLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(LwtcpTunedLoss, RepairsAsItGoesAndKeepsThePipeFull) {
    const LossCase& c = GetParam();
    Impairment imp;
    imp.delay_ms = 20;
    imp.loss = c.loss;
    imp.duplicate = 0;
    imp.reorder = 0;
    imp.rate_bytes_per_ms = 12500;  // 100 Mbit/s
    imp.queue_bytes = 500000;       // one bandwidth-delay product
    SimLink link(21, imp);
    link.a.tuned = true;
    link.b.tuned = c.tunedB;
    link.b.readsInBatches = c.batchesB;
    constexpr uint64_t kBytes = 24u << 20;
    Pump pump(link, kBytes);
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == kBytes; }, 60000));
    EXPECT_EQ(pump.received.hex(), pump.sent.hex());
    EXPECT_GT(pump.notedTails, 0);
    const tcp_path_info path = tcp_path(link.a.pcb);
    EXPECT_LE(path.timeouts, c.timeoutsAtMost);
    const uint64_t lost = link.datagramsDropped() + link.datagramsQueueDropped();
    EXPECT_LE(path.retransmits, 2 * lost + 20) << lost << " lost";
    // The link carries 12,500 bytes a ms (1,464 on the wire per 1,420 of data).
    const double atLinkRate = static_cast<double>(kBytes) / (12500.0 * 1420 / 1464);
    if (c.tunedB) {
        EXPECT_LE(static_cast<double>(link.now()), atLinkRate / 0.85 + 500) << link.now() << " ms";
    }
    // Acknowledgements: with selective acknowledgements one for every fourth segment (or the
    // next timer call), whether the data arrived in order or extended the highest run held out
    // of order (one per segment would double the datagrams on a lossy path), and fewer still when
    // the receiver reads in batches.
    if (c.acksPerSegmentAtMost > 0) {
        EXPECT_LE(static_cast<double>(link.b.segmentsOut),
                  c.acksPerSegmentAtMost * static_cast<double>(link.a.segmentsOut))
            << link.b.segmentsOut << " acknowledgements for " << link.a.segmentsOut << " segments";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LwtcpTunedLoss,
                         ::testing::Values(LossCase{"clean", 0, true, 0, 0.4},
                                           LossCase{"onePercent", 0.01, true, 0, 0.4},
                                           LossCase{"twoPercent", 0.02, true, 0, 0.4},
                                           LossCase{"twoPercentReadsInBatches", 0.02, true, 0, 0.25,
                                                    true},
                                           LossCase{"fivePercent", 0.05, true, 1, 0.4},
                                           // NewReno with an untuned receiver: slower, intact.
                                           LossCase{"untunedPeerTwoPercent", 0.02, false, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that carried only small messages for a while (a tunnel's keep-alives, one
// segment every few seconds), or nothing at all, and then a bulk transfer, across 150 ms and
// 20 Mbit/s. The rounds of the small messages say nothing about the path's bandwidth (the sender
// had nothing more to send), so the transfer starts up as on a new connection instead of creeping
// up from a bandwidth of a few bytes a second. Starting up measures the round trip again (its
// first rounds find no queue), so the window is not cut to a few segments to measure it soon
// after, when the round trip of the quiet time ages (whether it was too old already or only
// becomes so during the transfer); and the sender then keeps the window of a connection that has
// started up: the queue of one bandwidth-delay product in front of the link does not overflow
// round after round.
struct QuietStartCase {
    const char* name;
    int keepAlives;  // one every 2 s before the transfer
    uint32_t silenceMs;
    uint32_t earlyDelayMs;  // one way while connecting and for the keep-alives; 75 ms afterwards
};

class LwtcpQuietStart : public ::testing::TestWithParam<QuietStartCase> {};

TEST_P(LwtcpQuietStart, BulkTransferStartsUpAndSettles) {
    const QuietStartCase& c = GetParam();
    Impairment imp;
    imp.delay_ms = c.earlyDelayMs;
    imp.rate_bytes_per_ms = 2500;  // 20 Mbit/s
    imp.queue_bytes = 375000;      // one bandwidth-delay product
    SimLink link(31, imp);
    link.a.tuned = link.b.tuned = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 1000));
    const uint8_t keepAlive[8] = {};
    for (int i = 0; i < c.keepAlives; ++i) {
        ASSERT_EQ(tcp_write(link.a.pcb, keepAlive, sizeof keepAlive, TCP_WRITE_FLAG_COPY), ERR_OK);
        tcp_output(link.a.pcb);
        link.step(2000);
    }
    link.setDelay(75);
    link.step(c.silenceMs);
    const uint64_t before = c.keepAlives * sizeof keepAlive;
    ASSERT_EQ(link.b.received, before);
    constexpr uint64_t kBytes = 8u << 20;
    Pump pump(link, kBytes);
    const uint64_t start = link.now();
    pump.fill();
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == before + kBytes; }, 60000));
    EXPECT_EQ(pump.received.hex(), pump.sent.hex());
    // At the link's rate (2,500 bytes a ms, 1,464 on the wire per 1,420 of data) it takes
    // 3.5 s; starting up takes about a dozen round trips more.
    const double atLinkRate = static_cast<double>(kBytes) / (2500.0 * 1420 / 1464);
    EXPECT_LE(static_cast<double>(link.now() - start), atLinkRate + 2500)
        << link.now() - start << " ms";
    // Starting up overfills the queue for a round or so; a settled window (one and a half
    // products) never does (the window of starting up kept on would lose some 300 here).
    EXPECT_LE(link.datagramsQueueDropped(), 100u);
    const tcp_path_info path = tcp_path(link.a.pcb);
    EXPECT_LE(path.cwnd, 2 * 375000u);
    // It ends within ten seconds of starting up: no probe.
    EXPECT_EQ(path.rtt_probes, 0u);
    EXPECT_GE(path.min_rtt_us, 150000u);
    EXPECT_LT(path.min_rtt_us, 160000u);
}

INSTANTIATE_TEST_SUITE_P(Table, LwtcpQuietStart,
                         ::testing::Values(QuietStartCase{"keepAlives", 12, 0, 75},
                                           // The keep-alives' round trip stays the shortest
                                           // seen until it is too old.
                                           QuietStartCase{"silentLongerThanTheRoundTripIsKept", 2,
                                                          12000, 74},
                                           // ... and ages two seconds into the transfer.
                                           QuietStartCase{"silentForLessThanTheRoundTripIsKept", 2,
                                                          6000, 74}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last two segments of a burst are lost: a probe two round trips later brings the SACK that
// repairs them, long before a time-out would.
TEST(LwtcpTuned, LostTailIsProbedNotTimedOut) {
    Impairment imp;
    imp.delay_ms = 20;
    SimLink link(6, imp);
    link.a.tuned = link.b.tuned = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.a.connected && link.b.accepted; }, 200));
    const uint32_t first = link.a.pcb->snd_nxt;
    bool dropped = false;
    link.a.dropIf = [&](const std::vector<uint8_t>& bytes) {
        const ParsedSegment s = parseSegment(bytes);
        const bool tail = !s.data.empty() && s.seq >= first + 8 * kMss && !dropped;
        if (tail && s.seq == first + 9 * kMss)
            dropped = true;
        return tail;
    };
    std::vector<uint8_t> data(10 * kMss, 0x33);
    ASSERT_EQ(
        tcp_write(link.a.pcb, data.data(), static_cast<uint16_t>(data.size()), TCP_WRITE_FLAG_COPY),
        ERR_OK);
    tcp_output(link.a.pcb);
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == data.size(); }, 1000));
    const tcp_path_info path = tcp_path(link.a.pcb);
    EXPECT_EQ(path.timeouts, 0u);
    EXPECT_GE(path.tail_probes, 1u);
}

// Nothing comes back any more: the first time-out follows the measured round trip (with its
// 200 ms floor), not the untuned 3 s; each next one waits twice as long; the connection gives
// up no sooner than an untuned one, whose first time-out alone is 3 s.
TEST(LwtcpTuned, TimeOutFollowsTheRoundTripAndBacksOff) {
    Impairment imp;
    imp.delay_ms = 20;
    SimLink link(8, imp);
    link.a.tuned = link.b.tuned = true;
    Pump pump(link, 200000);
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == pump.total; }, 2000));
    link.a.capture = true;
    link.b.cut = true;  // acknowledgements no longer arrive
    std::vector<uint8_t> data(kMss, 1);
    ASSERT_EQ(tcp_write(link.a.pcb, data.data(), kMss, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(link.a.pcb);
    const uint64_t sentAt = link.now();
    // The segment, the tail probe, then the time-outs.
    ASSERT_TRUE(link.runUntil([&] { return link.a.captured.size() >= 6; }, 20000));
    std::vector<uint64_t> at;
    for (size_t i = 1; i < link.a.captured.size(); ++i)
        at.push_back(link.a.capturedAt[i] - sentAt);
    EXPECT_GE(at[0], 80u);  // the probe: two round trips
    EXPECT_LT(at[0], 200u);
    const uint64_t rto = at[1];
    EXPECT_GE(rto, 200u);
    EXPECT_LT(rto, 400u);
    // Each wait twice the one before.
    EXPECT_GE(at[2] - at[1], 400u);
    for (size_t i = 3; i < at.size(); ++i)
        EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]),
                    2.0 * static_cast<double>(at[i - 1] - at[i - 2]), 3.0);
    EXPECT_TRUE(link.a.errors.empty());
    // An untuned connection's time-outs add up to minutes before it gives up; so do these.
    ASSERT_TRUE(link.runUntil([&] { return !link.a.errors.empty(); }, 900000));
    EXPECT_EQ(link.a.errors[0], ERR_ABRT);
    EXPECT_GT(link.now() - sentAt, 100000u);
}

TEST(LwtcpTuned, TuningIsForNewConnectionsWithinTheScaledWindow) {
    tcp_pcb* pcb = tcp_new();
    ASSERT_NE(pcb, nullptr);
    tcp_tuning t;
    t.rcv_wnd = (0xFFFFu << kRcvScale) + 1;
    EXPECT_EQ(tcp_tune(pcb, t), ERR_ARG);
    t.rcv_wnd = 1000;
    EXPECT_EQ(tcp_tune(pcb, t), ERR_ARG);
    EXPECT_EQ(tcp_tune(pcb, tcp_tuning{}), ERR_OK);
    EXPECT_EQ(tcp_tune(pcb, tcp_tuning{}), ERR_CONN);  // once
    EXPECT_EQ(pcb->rcv_wnd, 0xFFFFu << kRcvScale);
    EXPECT_TRUE(tcp_path(pcb).tuned);
    tcp_close(pcb);
    EXPECT_EQ(tcp_tune(nullptr, tcp_tuning{}), ERR_ARG);
}

}  // namespace
}  // namespace lwtcp_test
