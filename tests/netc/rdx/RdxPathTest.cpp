// The RDX sender that works from a model of the path (RdxCoreConfig::pathModel), on the virtual
// link in virtual time: across 100 Mbit/s and a 40 ms round trip with a drop-tail queue of one
// bandwidth-delay product, with random loss, the stream arrives whole, losses are repaired as
// they happen (no time-out), the pipe stays full, and the window follows the path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "netc/Src/RDX/RdxChannelCore.h"
#include "netc/Src/RDX/RdxPathWindow.h"
#include "netc/Src/RDX/RdxReceiveList.h"
#include "tests/netc/rdx/RdxVirtualLink.h"

namespace {

std::vector<uint8_t> stream(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// How pumpTransfer writes: the size of each write, and whether the last is packed at once (as a
// flush would) or left to the channel.
struct Writes {
    size_t size = 65536;
    bool packLast = true;
};

// One turn of a bulk transfer from end 0 to end 1: the writer adds writes while fewer than
// writeBound() bytes are unacknowledged (as RDX_Write's wait does); the reader takes what has
// arrived. Returns the bytes read.
template <class Bound>
size_t pumpTransfer(VirtualPair& pair, const std::vector<uint8_t>& data, size_t& written,
                    std::vector<uint8_t>& got, Bound writeBound, Writes writes = {}) {
    RdxChannelCore& a = pair.core(0);
    const size_t total = data.size();
    while (written < total && a.unackedBytes() < writeBound()) {
        const size_t n = std::min(writes.size, total - written);
        a.write(data.data() + written, n, pair.now());
        written += n;
        if (written == total && writes.packLast)
            a.packStaged(pair.now());
    }
    uint8_t buf[65536];
    const size_t n = pair.core(1).read(buf, sizeof buf);
    got.insert(got.end(), buf, buf + n);
    return n;
}

// Both ends on the path model, over a direct path.
VirtualPair withPathModel(const VirtualLinkParams& params, uint32_t seed) {
    RdxCoreConfig config;
    config.pathModel = true;
    return VirtualPair(params, seed, config, config);
}

// An end that only knows its session is relayed (end 0; with senderKnows, also that its own leg
// is TCP) and an end behind a relay's TCP leg (end 1), on a link that keeps the order.
VirtualPair overATcpLeg(const VirtualLinkParams& params, uint32_t seed, bool senderKnows = false) {
    RdxCoreConfig sender;
    sender.pathModel = true;
    sender.relayed = true;
    sender.reliableLeg = senderKnows;
    RdxCoreConfig receiver;
    receiver.pathModel = true;
    receiver.reliableLeg = true;
    return VirtualPair(params, seed, sender, receiver);
}

// A TCP leg across a 150 ms round trip at 20 Mbit/s: `loss` of the packets arrive repairUs late,
// and everything behind them waits.
VirtualLinkParams longTcpLeg(double loss, uint64_t repairUs) {
    return VirtualLinkParams{.loss = loss,
                             .delayUs = 75000,
                             .bytesPerSecond = 2500000,
                             .inOrder = true,
                             .repairUs = repairUs};
}

// Moves `total` bytes of a stream from end 0 to end 1, the writer waiting at writeBound() bytes
// unacknowledged; each(bytes received so far) runs after every turn. True when everything
// arrived unchanged within limitUs.
template <class Bound>
bool transfer(VirtualPair& pair, size_t total, uint32_t seed, uint64_t limitUs, Bound writeBound,
              const std::function<void(size_t)>& each = {}) {
    const std::vector<uint8_t> data = stream(total, seed);
    std::vector<uint8_t> got;
    got.reserve(total);
    size_t written = 0;
    const bool done = pair.runUntil([&] { return got.size() == total; }, limitUs,
                                    [&] {
                                        pumpTransfer(pair, data, written, got, writeBound);
                                        if (each)
                                            each(got.size());
                                    });
    return done && got == data;
}

// The same through a relayed pair, the writer waiting at two windows (as RDX_Write does on a
// relayed channel).
bool relayedTransfer(VirtualPair& pair, size_t total, uint32_t seed, uint64_t limitUs,
                     const std::function<void(size_t)>& each = {}) {
    return transfer(
        pair, total, seed, limitUs,
        [&] { return std::max<uint64_t>(1048577, 2560ull * pair.core(0).window()); }, each);
}

struct PathCase {
    const char* name;
    double loss;
    uint64_t bytesPerSecond;
    uint64_t delayUs;
    double atLeast;  // of the link's rate for RDX payload
};

class RdxPathModel : public ::testing::TestWithParam<PathCase> {};

TEST_P(RdxPathModel, KeepsThePipeFullAndRepairsLossesAsTheyHappen) {
    const PathCase& c = GetParam();
    VirtualLinkParams params;
    params.loss = c.loss;
    params.delayUs = c.delayUs;
    params.bytesPerSecond = c.bytesPerSecond;
    params.queueBytes = c.bytesPerSecond * 2 * c.delayUs / 1000000;  // one product
    VirtualPair pair = withPathModel(params, 7);
    ASSERT_TRUE(pair.connect());
    const size_t total = 24u << 20;
    const std::vector<uint8_t> data = stream(total, 3);
    std::vector<uint8_t> got;
    got.reserve(total);
    size_t written = 0;
    const uint64_t start = pair.now();
    uint64_t lastRead = 0, longestGap = 0, gapAt = 0;
    const bool done = pair.runUntil(
        [&] { return got.size() == total; }, 120000000,
        [&] {
            // As RDX_Write in its default mode: writers wait at 1 MiB unacknowledged.
            const size_t n = pumpTransfer(pair, data, written, got, [] { return 1048577u; });
            if (n > 0) {
                if (lastRead != 0 && pair.now() - lastRead > longestGap) {
                    longestGap = pair.now() - lastRead;
                    gapAt = pair.now() - start;
                }
                lastRead = pair.now();
            }
        });
    ASSERT_TRUE(done) << got.size() << " of " << total;
    EXPECT_TRUE(got == data);
    const double seconds = static_cast<double>(pair.now() - start) / 1e6;
    const double payloadRate = static_cast<double>(c.bytesPerSecond) * 1280 / 1300;
    const double ratio = static_cast<double>(total) / seconds / payloadRate;
    const uint64_t dropped = pair.lost() + pair.queueDropped();
    std::printf(
        "%s: %.2f s, %.3f of the link; %llu sent again, %llu lost, %llu queue-dropped, "
        "window %u, tail probes %llu, time-outs %llu, spurious %llu; longest wait %llu us at "
        "%llu; %.0f send passes a second\n",
        c.name, seconds, ratio, static_cast<unsigned long long>(pair.core(0).retransmissions()),
        static_cast<unsigned long long>(pair.lost()),
        static_cast<unsigned long long>(pair.queueDropped()), pair.core(0).window(),
        static_cast<unsigned long long>(pair.core(0).tailProbes()),
        static_cast<unsigned long long>(pair.core(0).timeoutRetransmissions()),
        static_cast<unsigned long long>(pair.core(0).spuriousRetransmissions()),
        static_cast<unsigned long long>(longestGap), static_cast<unsigned long long>(gapAt),
        static_cast<double>(pair.passes(0)) / seconds);
    EXPECT_GE(ratio, c.atLeast);
    // Past the start-up the acknowledgements send the paced packets, 2 ms of the rate or more at
    // a time, and the send thread runs a few hundred passes a second (about 900 at 100 Mbit/s
    // when a start waited for eight packets, twice that when each acknowledgement woke it).
    EXPECT_LT(static_cast<double>(pair.passes(0)) / seconds, 600);
    EXPECT_LE(pair.core(0).retransmissions(), 2 * dropped + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdxPathModel,
    ::testing::Values(PathCase{"rtt40ms100Mbit", 0, 12500000, 20000, 0.85},
                      PathCase{"rtt40ms100MbitOnePercent", 0.01, 12500000, 20000, 0.75},
                      PathCase{"rtt40ms100MbitTwoPercent", 0.02, 12500000, 20000, 0.75},
                      PathCase{"rtt150ms20MbitTwoPercent", 0.02, 2500000, 75000, 0.75}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Drives a path model through rounds of 40 ms, each with a rate sample, and returns the gain
// each round left it pacing at and the rate it measured.
struct RoundLog {
    std::vector<double> gains, rates;
};
RoundLog runRounds(RdxPathWindow& w, uint64_t& now, const std::vector<double>& samplesPerSecond) {
    RoundLog log;
    for (const double r : samplesPerSecond) {
        now += 40000;
        w.onRttSample(now, 40000);
        w.onRateSample(r / 1e6);
        w.onDelivered(now, static_cast<uint32_t>(r * 0.04), now - 1);
        log.gains.push_back(w.pacingGain());
        log.rates.push_back(w.rate());
    }
    return log;
}

}  // namespace

// The path model's rate is the best round of the last ten (a round that lost packets at random,
// or was paced below the path, delivers less than the path carries), and in steady state it paces
// at that rate, one round in eight at 1.25 times it and the next at 0.75: the queue in front of
// the bottleneck stays short instead of holding the half product the window allows.
TEST(RdxPathWindowTest, RateIsTheBestOfTenRoundsAndPacingCyclesAroundIt) {
    RdxPathWindow w;
    uint64_t now = 1000000;
    w.start(now);
    EXPECT_EQ(w.pacingGain(), 2.885);
    // Starting up: the rate stops growing, the model settles and drains first.
    RoundLog log = runRounds(w, now, {2000, 4000, 8000, 10000, 10000, 10000, 10000});
    ASSERT_FALSE(w.startingUp());
    EXPECT_EQ(log.gains.back(), 0.75);
    EXPECT_DOUBLE_EQ(w.rate(), 10000);
    // A window of 1.5 products of what was measured (over the round trip and the 4 ms the two
    // ends may hold packets), and 16 to spare.
    EXPECT_EQ(w.window(), static_cast<uint16_t>(1.5 * 10000 * 0.044 + 16));
    // Sixteen rounds of the cycle: per eight, one probe up, one drain, six at the rate.
    log = runRounds(w, now, std::vector<double>(16, 10000));
    int up = 0, down = 0, even = 0;
    for (const double g : log.gains) {
        up += g == 1.25;
        down += g == 0.75;
        even += g == 1.0;
    }
    EXPECT_EQ(up, 2);
    EXPECT_EQ(down, 2);
    EXPECT_EQ(even, 12);
    // Rounds that deliver less (random loss, or a round paced below the path) do not lower the
    // rate until ten of them in a row have passed; a better round raises it at once.
    struct Row {
        const char* what;
        std::vector<double> rounds;
        double rateAfter;
    };
    const Row rows[] = {
        {"nine lower rounds", std::vector<double>(9, 9000), 10000},
        {"the tenth lower round", {9000}, 9000},
        {"one better round", {9500}, 9500},
        {"lower again", {9000, 9000}, 9500},
    };
    for (const Row& r : rows) {
        log = runRounds(w, now, r.rounds);
        EXPECT_DOUBLE_EQ(log.rates.back(), r.rateAfter) << r.what;
    }
}

// The shortest round trip is kept ten seconds; when no round trip as short came in that time it
// is measured again with half the path's product in flight (the queue in front of the bottleneck
// empties while the path stays half busy), for two round trips, and the shortest of those samples
// becomes the path's: it may be longer than the old one (the route changed). Then the window is
// the product of the new round trip again.
TEST(RdxPathWindowTest, TheRoundTripIsMeasuredAgainWithHalfTheProductInFlight) {
    RdxPathWindow w;
    uint64_t now = 1000000;
    w.start(now);
    runRounds(w, now, {2000, 4000, 8000, 10000, 10000, 10000, 10000});
    ASSERT_FALSE(w.startingUp());
    const uint16_t steady = w.window();
    // Rounds whose samples are all longer than 40 ms: nothing is measured before ten seconds.
    auto longerRound = [&](uint32_t rttUs) {
        now += 40000;
        w.onRttSample(now, rttUs);
        w.onRateSample(0.01);
        w.onDelivered(now, 400, now - 1);
    };
    while (now < 1000000 + 9000000) {
        longerRound(45000);
        ASSERT_EQ(w.window(), steady);
    }
    while (w.window() == steady && now < 1000000 + 12000000) {
        longerRound(45000);
    }
    // Half of 10,000 packets a second over 40 ms.
    EXPECT_EQ(w.window(), 200);
    EXPECT_EQ(w.pacingGain(), 1.0);
    // The samples of the measurement (200 ms): the route now takes 60 ms.
    for (int i = 0; i < 6; ++i) {
        now += 40000;
        w.onRttSample(now, 60000);
        w.tick(now);
    }
    EXPECT_EQ(w.minRttUs(), 60000u);
    EXPECT_EQ(w.window(), static_cast<uint16_t>(1.5 * 10000 * 0.064 + 16));
}

// Bytes that arrive behind a missing packet are held, not readable: what the receive list reports
// as held follows the gaps as they open, fill and are read.
TEST(RdxReceiveListTest, HeldBytesAreThoseBehindTheFirstGap) {
    RdxReceiveList rx;
    rx.resetAt(100);
    const uint8_t payload[1280] = {};
    struct Step {
        const char* what;
        uint64_t index;  // inserted (0: read everything readable instead)
        uint16_t length;
        uint32_t unread, held;
    };
    const Step steps[] = {
        {"in order", 100, 1000, 1000, 0},
        {"beyond a gap", 102, 500, 1500, 500},
        {"further beyond", 104, 300, 1800, 800},
        {"the first gap fills", 101, 200, 2000, 300},
        {"read what is readable", 0, 0, 300, 300},
        {"the second gap fills", 103, 100, 400, 0},
        {"read the rest", 0, 0, 0, 0},
    };
    for (const Step& s : steps) {
        if (s.index != 0) {
            ASSERT_EQ(rx.insert(s.index, payload, s.length), RdxReceiveList::Insert::kStored)
                << s.what;
        } else {
            uint8_t out[8192];
            rx.read(out, sizeof out);
        }
        EXPECT_EQ(rx.unreadBytes(), s.unread) << s.what;
        EXPECT_EQ(rx.heldBytes(), s.held) << s.what;
    }
}

// A path-model receiver acknowledges every eighth packet in order, yet the end of a burst is
// acknowledged within NETC's idle delay of its arrival, not left for the sender to probe.
TEST(RdxPathTest, AcknowledgementsAreBatchedYetTheLastDataIsAcknowledgedPromptly) {
    VirtualLinkParams params;
    params.delayUs = 10000;
    VirtualPair pair = withPathModel(params, 11);
    ASSERT_TRUE(pair.connect());
    pair.setLogging(true);
    // 1,000 packets and 100 bytes in one write; the last (short) packet leaves at once.
    const std::vector<uint8_t> data = stream(1000 * 1280 + 100, 5);
    pair.core(0).write(data.data(), data.size(), pair.now());
    pair.core(0).packStaged(pair.now());
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.runUntil(
        [&] { return got.size() == data.size() && pair.core(0).unackedBytes() == 0; }, 10000000,
        [&] {
            uint8_t buf[65536];
            const size_t n = pair.core(1).read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }));
    EXPECT_TRUE(got == data);
    uint64_t lastDataAt = 0, lastAckAt = 0;
    int acks = 0;
    for (const auto& p : pair.sent(0)) {
        if (p.type == RDX_MSG_DATA) {
            lastDataAt = std::max(lastDataAt, p.atUs);
        }
    }
    for (const auto& p : pair.sent(1)) {
        if (p.type == RDX_MSG_DATA_ACK2 || p.type == RDX_MSG_DATA_SACK2) {
            ++acks;
            lastAckAt = std::max(lastAckAt, p.atUs);
        }
    }
    // One per eight, and one whenever the idle pump finds a few pending (bursts that end early).
    EXPECT_LE(acks, 1001 / 4);
    EXPECT_GE(acks, 1001 / 8);
    // It arrived 10 ms after it left; its acknowledgement followed within the idle delay.
    EXPECT_LE(lastAckAt, lastDataAt + params.delayUs + params.idleDelayUs);
    EXPECT_EQ(pair.core(0).tailProbes(), 0u);
}

// A writer that comes back after the channel ran dry (its list empty, the window open) does not
// put the window on the wire at once: what it writes leaves at the paced rate.
TEST(RdxPathTest, AWriterBackFromAPauseIsPacedNotBurst) {
    VirtualLinkParams params;
    params.delayUs = 20000;
    params.bytesPerSecond = 12500000;
    params.queueBytes = 500000;
    VirtualPair pair = withPathModel(params, 13);
    ASSERT_TRUE(pair.connect());
    std::vector<uint8_t> data = stream(8u << 20, 9);
    size_t written = 0;
    uint8_t buf[65536];
    auto reader = [&] { pair.core(1).read(buf, sizeof buf); };
    // 8 MiB to learn the path, then nothing until everything is acknowledged.
    ASSERT_TRUE(pair.runUntil(
        [&] { return written == data.size() && pair.core(0).unackedBytes() == 0; }, 20000000,
        [&] {
            while (written < data.size() && pair.core(0).unackedBytes() < 1048577) {
                pair.core(0).write(data.data() + written, 65536, pair.now());
                written += 65536;
            }
            reader();
        }));
    ASSERT_FALSE(pair.core(0).pathWindow().startingUp());
    const uint16_t window = pair.core(0).window();
    ASSERT_GT(window, 400);
    pair.runUntil([] { return false; }, 200000, reader);  // idle a while
    pair.setLogging(true);
    const uint64_t at = pair.now();
    pair.core(0).write(data.data(), 1 << 20, pair.now());
    pair.runUntil([] { return false; }, 2000, reader);
    int sentSoon = 0;
    for (const auto& p : pair.sent(0)) {
        sentSoon += p.type == RDX_MSG_DATA && p.atUs <= at + 2000;
    }
    // At most 4 ms of the rate (the pacing burst) and the 2 ms that followed, at 1.25 times it:
    // about 80 packets, where the open window would let 600 go at once.
    EXPECT_LE(sentSoon, 100) << "window " << window;
    EXPECT_GT(sentSoon, 0);
}

// At a few megabits per second a paced sender sends its packets a handful at a time, not one or
// two per pass of its send thread, and keeps the link's rate: on a direct path a start waits for
// 8 ms of the rate (about 15 packets here), so every second acknowledgement sends about 16 (at
// eight packets a start, nearly every one sent eight); on a relayed one 4 ms of the rate at a
// time (about seven and a half packets). On the direct path the acknowledgements send them past
// the start-up and the send thread sleeps: it runs a pass about every 15 ms (where waking it for
// each start ran one every 4 ms); a relayed channel's send thread still runs one for each start.
TEST(RdxPathTest, PacedPacketsLeaveAFewAtATimeOnADirectPath) {
    struct Case {
        bool relayed;
        double atLeastPerSend;  // packets per instant of sending, on average
        double atMostPerSend;
        double atMostPassesPerSecond;
    };
    for (const Case& c : {Case{false, 12.0, 20.0, 100}, Case{true, 5.0, 16.0, 400}}) {
        SCOPED_TRACE(c.relayed ? "relayed" : "direct");
        VirtualLinkParams params;
        params.delayUs = 75000;
        params.bytesPerSecond = 2500000;  // 20 Mbit/s
        VirtualPair pair = c.relayed ? overATcpLeg(params, 23) : withPathModel(params, 23);
        ASSERT_TRUE(pair.connect());
        pair.setLogging(true);
        const size_t total = 8u << 20;
        const uint64_t start = pair.now();
        uint64_t steadyFromUs = 0, passesBefore = 0;
        ASSERT_TRUE(transfer(pair, total, 24, 60000000, [] { return 1048577u; }, [&](size_t) {
            if (steadyFromUs == 0 && pair.now() >= start + 2000000) {
                steadyFromUs = pair.now();
                passesBefore = pair.passes(0);
            }
        }));
        const double seconds = static_cast<double>(pair.now() - start) / 1e6;
        ASSERT_GT(steadyFromUs, 0u);
        const double passesPerSecond = static_cast<double>(pair.passes(0) - passesBefore) /
                                       (static_cast<double>(pair.now() - steadyFromUs) / 1e6);
        // Past the start-up: the instants at which data packets left, and how many at each.
        size_t packets = 0, instants = 0;
        uint64_t last = 0;
        for (const auto& p : pair.sent(0)) {
            if (p.type != RDX_MSG_DATA || p.atUs < start + 2000000) {
                continue;
            }
            ++packets;
            instants += p.atUs != last;
            last = p.atUs;
        }
        ASSERT_GT(instants, 0u);
        const double perSend = static_cast<double>(packets) / static_cast<double>(instants);
        std::printf("%s: %.2f packets per instant, %.3f of the link, %.0f send passes a second\n",
                    c.relayed ? "relayed" : "direct", perSend,
                    static_cast<double>(total) / seconds / 2500000, passesPerSecond);
        EXPECT_GE(perSend, c.atLeastPerSend);
        EXPECT_LE(perSend, c.atMostPerSend);
        EXPECT_LE(passesPerSecond, c.atMostPassesPerSecond);
        // With the start-up on this round trip, the whole transfer gets about 0.84 of the link
        // either way.
        EXPECT_GE(static_cast<double>(total) / seconds, 0.8 * 2500000 * 1280 / 1300);
    }
}

namespace {

struct LegCase {
    const char* name;
    double loss;
    uint64_t repairUs;  // how late a packet the leg repairs arrives
    bool senderKnows;   // the sender's session rides the leg too (else only the receiver's does)
    // Of the link's rate for RDX payload. Every packet behind a held one waits too, each way,
    // so the round trip is far above the shortest most of the time: this is a floor against a
    // window that follows its own stalls down (without the room for bunches: a tenth or less),
    // and against a start-up that ends at the rate of its first round, on a round trip nothing
    // held, or after rounds the holds cut short (then half the link or less, anywhere from a
    // quarter to two thirds as the seed and the timing of the sends moved the holds).
    double atLeast;
};

class RdxOverATcpLeg : public ::testing::TestWithParam<LegCase> {};

}  // namespace

// A session relayed over TCP: the leg repairs its own losses, so a packet that comes late was
// held behind a segment being repaired, and everything after it comes in a bunch. The end whose
// session rides the leg acknowledges every packet (the leg's own recovery needs a steady stream
// of segments) and, sending, takes nothing as lost before the time-out: nothing is sent twice.
// An end that only knows its session is relayed (the far end, whose own leg is UDP) keeps room in
// its window for the bunches, so that the window does not follow its own stalls down.
TEST_P(RdxOverATcpLeg, NothingIsSentTwiceAndEveryPacketIsAcknowledged) {
    const LegCase& c = GetParam();
    VirtualLinkParams params;
    params.loss = c.loss;
    params.delayUs = 20000;
    params.bytesPerSecond = 12500000;
    params.inOrder = true;
    params.repairUs = c.repairUs;
    // Where the holds fall decides how the start-up goes: a few seeds.
    for (const uint32_t seed : {17u, 18u, 19u, 20u, 21u}) {
        SCOPED_TRACE(seed);
        // The far end of a relay whose own leg is UDP knows only that its session is relayed.
        VirtualPair pair = overATcpLeg(params, seed, c.senderKnows);
        ASSERT_TRUE(pair.connect());
        pair.setLogging(true);
        const size_t total = 16u << 20;
        const uint64_t start = pair.now();
        ASSERT_TRUE(relayedTransfer(pair, total, 21, 60000000));
        const double seconds = static_cast<double>(pair.now() - start) / 1e6;
        const double ratio = static_cast<double>(total) / seconds /
                             (static_cast<double>(params.bytesPerSecond) * 1280 / 1300);
        size_t dataPackets = 0, acks = 0;
        for (const auto& p : pair.sent(0)) {
            dataPackets += p.type == RDX_MSG_DATA;
        }
        for (const auto& p : pair.sent(1)) {
            acks += p.type == RDX_MSG_DATA_ACK2 || p.type == RDX_MSG_DATA_SACK2;
        }
        std::printf(
            "%s seed %u: %.3f of the link; %llu held for a repair, %llu sent again, %llu probes, "
            "window %u, %zu acknowledgements for %zu packets\n",
            c.name, seed, ratio, static_cast<unsigned long long>(pair.lost()),
            static_cast<unsigned long long>(pair.core(0).retransmissions()),
            static_cast<unsigned long long>(pair.core(0).tailProbes()), pair.core(0).window(), acks,
            dataPackets);
        if (c.senderKnows) {
            EXPECT_EQ(pair.core(0).retransmissions(), 0u);
        }
        EXPECT_GE(acks, dataPackets);
        EXPECT_GE(ratio, c.atLeast);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RdxOverATcpLeg,
    ::testing::Values(LegCase{"onePercentRepairedInARoundTrip", 0.01, 45000, true, 0.65},
                      LegCase{"twoPercentRepairedInARoundTrip", 0.02, 45000, true, 0.65},
                      LegCase{"twoPercentTheSenderUnaware", 0.02, 45000, false, 0.65}),
    [](const auto& info) { return std::string(info.param.name); });

// Through a relay with a deep buffer in front of a TCP leg, the room a relayed window keeps for
// bunches leaves a queue standing there, and the measurement of the round trip every ten
// seconds is too short to drain it: taken as the path's, the queued time would grow the
// window, the queue with it, until the round trip passes the time-out and everything in flight
// is sent again. A relayed channel's shortest round trip only ever falls.
TEST(RdxPathTest, ARelayedChannelsQueueDoesNotBecomeItsRoundTrip) {
    VirtualPair pair = overATcpLeg(longTcpLeg(0.02, 160000), 11);
    ASSERT_TRUE(pair.connect());
    uint32_t topMinRtt = 0;
    ASSERT_TRUE(relayedTransfer(pair, 64u << 20, 12, 300000000, [&](size_t) {
        topMinRtt = std::max(topMinRtt, pair.core(0).pathWindow().minRttUs());
    }));
    std::printf(
        "shortest round trip at most %u us; %llu sent again, %llu after a time-out, "
        "window %u\n",
        topMinRtt, static_cast<unsigned long long>(pair.core(0).retransmissions()),
        static_cast<unsigned long long>(pair.core(0).timeoutRetransmissions()),
        pair.core(0).window());
    EXPECT_LT(topMinRtt, 200000u);
    EXPECT_EQ(pair.core(0).timeoutRetransmissions(), 0u);
}

// A writer whose messages do not end on a packet's edge (the tunnel writes 8 KiB and a header
// at a time): while packets wait to be sent, the bytes short of a packet wait to be filled by the
// next message, so the stream goes out in whole packets (each short packet costs both ends as
// much as a whole one). Once nothing else waits, the short tail goes.
TEST(RdxPathTest, MessagesThatEndMidPacketGoOutInWholePackets) {
    VirtualLinkParams params;
    params.delayUs = 75000;
    params.bytesPerSecond = 2500000;
    params.queueBytes = 375000;
    VirtualPair pair = withPathModel(params, 9);
    ASSERT_TRUE(pair.connect());
    const size_t message = 8204;
    const size_t total = 1000 * message + 100;  // the last write leaves a short tail
    const std::vector<uint8_t> data = stream(total, 10);
    std::vector<uint8_t> got;
    got.reserve(total);
    size_t written = 0;
    uint64_t lastWriteUs = 0;
    const uint64_t firstIndex = pair.core(0).nextSendIndex();
    RdxChannelCore& a = pair.core(0);
    ASSERT_TRUE(pair.runUntil([&] { return got.size() == total; }, 60000000,
                              [&] {
                                  const size_t before = written;
                                  pumpTransfer(
                                      pair, data, written, got, [] { return 1048577u; },
                                      Writes{message, false});
                                  if (written != before)
                                      lastWriteUs = pair.now();
                              }));
    EXPECT_TRUE(got == data);
    const uint64_t packets = a.nextSendIndex() - firstIndex;
    const uint64_t whole = (total + 1279) / 1280;
    std::printf(
        "%llu data packets for %zu bytes (%llu if all were whole); the tail arrived "
        "%llu us after the last write\n",
        static_cast<unsigned long long>(packets), total, static_cast<unsigned long long>(whole),
        static_cast<unsigned long long>(pair.now() - lastWriteUs));
    EXPECT_LE(packets, whole + whole / 50);
    // The last write went in behind about 1 MiB (0.4 s of the link); its short tail followed the
    // backlog out rather than waiting for more bytes that never came.
    EXPECT_LT(pair.now() - lastWriteUs, 1000000u);
}

// A relay's TCP leg that repairs a lost segment holds everything behind it, here for 1.5 s, far
// beyond the round trip. The packets in flight are late, not lost: the sender waits for them
// (one packet goes again when the time-out runs out), and does not send its whole flight again
// behind the held one, which would double what the leg carries. The first copy of the packet the
// time-out sent again is acknowledged more than a round trip after the copy, once the hold ends:
// that shows nothing about the packets behind it, which the leg is still handing over (taken as
// the copy's, it marked them all lost, a few hundred to thousands a transfer depending on where
// the holds fell; hence several seeds).
TEST(RdxPathTest, ALegHoldingEverythingForSecondsDoesNotTimeOutTheWholeFlight) {
    for (const uint32_t seed : {11u, 12u, 13u, 14u, 15u}) {
        SCOPED_TRACE(seed);
        VirtualPair pair = overATcpLeg(longTcpLeg(0.0002, 1500000), seed);
        ASSERT_TRUE(pair.connect());
        const size_t total = 16u << 20;
        const uint64_t start = pair.now();
        ASSERT_TRUE(relayedTransfer(pair, total, 12, 120000000));
        const RdxChannelCore& a = pair.core(0);
        std::printf("seed %u: %.2f s; %llu sent again, %llu after a time-out\n", seed,
                    static_cast<double>(pair.now() - start) / 1e6,
                    static_cast<unsigned long long>(a.retransmissions()),
                    static_cast<unsigned long long>(a.timeoutRetransmissions()));
        const uint64_t packets = (total + 1279) / 1280;
        EXPECT_LT(a.retransmissions(), packets / 20);
        EXPECT_LT(a.timeoutRetransmissions(), 20u);
    }
}

// A direct path cut for 8 s in the middle of a transfer: the time-outs without progress come
// further apart, yet the sender finds the path again within four time-outs of its return, and
// everything arrives.
TEST(RdxPathTest, APathBackFromAnOutageIsFoundWithinFourTimeOuts) {
    const VirtualLinkParams params{
        .delayUs = 20000, .bytesPerSecond = 12500000, .queueBytes = 500000};
    VirtualPair pair = withPathModel(params, 5);
    ASSERT_TRUE(pair.connect());
    const size_t total = 32u << 20;
    uint64_t cutAt = 0;
    uint64_t restoredAt = 0;
    uint64_t resumedAt = 0;
    size_t gotAtRestore = 0;
    const auto each = [&](size_t got) {
        if (cutAt == 0 && got > total / 4) {
            cutAt = pair.now();
            pair.setCut(true);
        } else if (cutAt != 0 && restoredAt == 0 && pair.now() >= cutAt + 8000000) {
            restoredAt = pair.now();
            gotAtRestore = got;
            pair.setCut(false);
        } else if (restoredAt != 0 && resumedAt == 0 && got > gotAtRestore) {
            resumedAt = pair.now();
        }
    };
    ASSERT_TRUE(transfer(
        pair, total, 6, 120000000, [] { return 1048577u; }, each));
    const uint32_t rto = pair.core(0).rtt().rto();
    std::printf("data again %llu us after the path came back (time-out %u us); %llu time-outs\n",
                static_cast<unsigned long long>(resumedAt - restoredAt), rto,
                static_cast<unsigned long long>(pair.core(0).timeoutRetransmissions()));
    EXPECT_LE(resumedAt - restoredAt, 4ull * rto + 100000);
}
