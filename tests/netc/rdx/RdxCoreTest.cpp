// Tests of the RDX protocol core on virtual time: sequence numbers, the header, RTO and window
// arithmetic, malformed packets, staging, acknowledgements (cumulative, selective and the
// version-4 per-packet path), transfers over an impaired simulated link, the watchdog and the FIN.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "netc/Src/RDX/RdxChannelCore.h"
#include "netc/Src/RDX/RdxCubicWindow.h"
#include "netc/Src/RDX/RdxPacket.h"
#include "netc/Src/RDX/RdxRttEstimator.h"
#include "netc/Src/RDX/RdxSeq.h"
#include "netc/Src/RDX/RdxSink.h"
#include "tests/netc/rdx/RdxVirtualLink.h"

namespace {

// Stands in for the socket. send() keeps a copy of each packet, while requests for a pass or an
// ack flush are counted and not carried out. With this sink nothing runs on its own: after the
// call under test returns, a test must call runSender(), flushAcks() or onIdle() itself to see
// further packets.
class RecordingSink : public RdxSink {
  public:
    int send(const uint8_t* data, size_t length) override {
        // A copy, so the recorded bytes stay as they were sent whatever the core does with its
        // buffer afterwards.
        packets.emplace_back(data, data + length);
        // Reports the whole packet as accepted, so the core meets no partial or failed send in
        // these tests.
        return static_cast<int>(length);
    }
    void requestPass() override { ++passRequests; }
    void requestAckFlush() override { ++flushRequests; }
    // at() throws on an index with no packet, so a test that expects too many packets fails
    // instead of reading past the vector.
    RdxHeader header(size_t i) const { return rdxDecodeHeader(packets.at(i).data()); }
    std::vector<std::vector<uint8_t>> packets;
    int passRequests = 0;
    int flushRequests = 0;
};

// Builds a well-formed packet around the payload. The length field is taken from the payload, so
// tests that need the two to disagree alter the bytes afterwards. The length is cut to 16 bits,
// which limits useful payloads to 65,535 bytes. The index is the linear position of the packet,
// and rdxSeqFromIndex turns it into the low and high words.
std::vector<uint8_t> packet(uint8_t type, uint64_t index, const std::vector<uint8_t>& payload,
                            uint8_t version = 5, uint8_t channelId = 0) {
    RdxHeader h;
    h.magic = kRdxMagic;
    h.type = type;
    h.version = version;
    h.length = static_cast<uint16_t>(payload.size());
    h.seq = rdxSeqFromIndex(index);
    h.channelId = channelId;
    std::vector<uint8_t> out(kRdxHeaderSize + payload.size());
    rdxEncodeHeader(h, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kRdxHeaderSize);
    return out;
}

// Builds a selective ack. The count field is written as given, independent of the ranges, so a
// test can make it lie. The body has the count at byte 4 and 16-byte ranges from byte 8 on, each
// as from.low, from.high, to.low, to.high, with both ends included. Bytes 0 to 3 stay zero.
std::vector<uint8_t> sack(uint64_t lastInOrder, uint32_t count,
                          const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                          size_t payloadBytes = kRdxSackPayload) {
    std::vector<uint8_t> body(payloadBytes, 0);
    // A body shorter than 8 bytes has no room for the count, so it is left out rather than written
    // past the end.
    if (payloadBytes >= 8) {
        rdxPutU32(body.data() + 4, count);
    }
    // Ranges that do not fit in the body are dropped. A 24-byte body holds one, since 8 + 16 = 24
    // and a second would need 40; a 72-byte body holds four, since 8 + 64 = 72.
    for (size_t i = 0; i < ranges.size() && 8 + 16 * (i + 1) <= payloadBytes; ++i) {
        const RdxSeq from = rdxSeqFromIndex(ranges[i].first);
        const RdxSeq to = rdxSeqFromIndex(ranges[i].second);
        rdxPutU32(body.data() + 8 + 16 * i, from.low);
        rdxPutU32(body.data() + 12 + 16 * i, from.high);
        rdxPutU32(body.data() + 16 + 16 * i, to.low);
        rdxPutU32(body.data() + 20 + 16 * i, to.high);
    }
    return packet(RDX_MSG_DATA_SACK2, lastInOrder, body);
}

// Repeatable test bytes from a linear congruential generator in wrapping 32-bit arithmetic. The
// seed multiplier is odd, so different seeds start from different states and two streams that got
// mixed up do not compare equal.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after very short
        // periods.
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Start of virtual time in microseconds, 5,000 seconds. It is above 2^32, so a timestamp cut to 32
// bits somewhere would change its value.
constexpr uint64_t kT0 = 5000000000ull;

// A core whose peer was heard (a version-5 heartbeat from channel id 3) and which is created.
// Its acknowledgement of the heartbeat is sent and forgotten.
void makeCreated(RdxChannelCore& core, RecordingSink& sink) {
    const std::vector<uint8_t> hb = packet(RDX_MSG_HEARTBIT, 0, {}, 5, 3);
    core.receive(hb.data(), hb.size(), kT0);
    core.markCreated(kT0);
    // Flushing must come before the clear below. The acknowledgement of the heartbeat would
    // otherwise turn up later among the packets a test counts, where index 0 is meant to be the
    // first packet the test itself caused.
    core.flushAcks();
    sink.packets.clear();
}

}  // namespace

// The low word runs from 0 to 0xF0000000 inclusive and then carries, so each high word spans
// 0xF0000001 sequences. {0xF0000000, 0} is index 0xF0000000 and its successor {0, 1} is index
// 0xF0000001. The loop checks that the increment, the comparison and both index conversions agree
// on this.
TEST(RdxSeqTest, IncrementCarriesAtTheLimitAndCompareOrdersByHighWord) {
    struct Case {
        RdxSeq in;
        RdxSeq next;
    } cases[] = {
        {{0, 0}, {1, 0}},
        {{0xEFFFFFFFu, 0}, {0xF0000000u, 0}},
        {{0xF0000000u, 0}, {0, 1}},
        {{0xF0000000u, 7}, {0, 8}},
    };
    for (const Case& c : cases) {
        const RdxSeq n = U64_add(c.in);
        EXPECT_EQ(n.low, c.next.low);
        EXPECT_EQ(n.high, c.next.high);
        EXPECT_EQ(U64_compare(n, c.in), 1);
        EXPECT_EQ(U64_compare(c.in, n), -1);
        uint64_t a = 0;
        uint64_t b = 0;
        ASSERT_TRUE(rdxSeqToIndex(c.in, &a));
        ASSERT_TRUE(rdxSeqToIndex(n, &b));
        EXPECT_EQ(b, a + 1);
        const RdxSeq back = rdxSeqFromIndex(b);
        EXPECT_EQ(U64_compare(back, n), 0);
    }
    // The high word decides even though the low word 5 is far smaller than 0xF0000000.
    EXPECT_EQ(U64_compare({5, 1}, {0xF0000000u, 0}), 1);
    EXPECT_EQ(U64_compare(U64_zero(), U64_copy(RdxSeq{})), 0);
    uint64_t index = 0;
    // A low word one past the carry limit has no index, and neither has the sequence of the FIN,
    // so neither can be taken for a position in the data stream. The conversion reports this
    // through its result.
    EXPECT_FALSE(rdxSeqToIndex({0xF0000001u, 0}, &index));
    EXPECT_FALSE(rdxSeqToIndex(kRdxFinSeq, &index));
}

// Pins the wire layout with distinct values per field: magic at byte 0, type at 4, version at 5,
// length at 6, low sequence word at 8, high word at 12, reserved0 at 16, channel id at 17 and two
// zero bytes at the end. A length of 1280 is 0x0500 and is therefore stored as 00 05.
TEST(RdxPacketTest, HeaderIsLittleEndianAtFixedOffsets) {
    RdxHeader h;
    h.magic = kRdxMagic;
    h.type = RDX_MSG_DATA;
    h.version = 5;
    h.length = 1280;
    h.seq = RdxSeq{0x01020304u, 0x0A0B0C0Du};
    h.reserved0 = 7;
    h.channelId = 9;
    uint8_t bytes[kRdxHeaderSize];
    rdxEncodeHeader(h, bytes);
    const uint8_t golden[kRdxHeaderSize] = {0x5A, 0x97, 0xC2, 0xF1, 0x02, 0x05, 0x00,
                                            0x05, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C,
                                            0x0B, 0x0A, 0x07, 0x09, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, golden, sizeof golden));
    // Decodes the golden bytes, not the encoder's output, so an error made the same way in both
    // directions cannot cancel out.
    const RdxHeader back = rdxDecodeHeader(golden);
    EXPECT_EQ(back.length, 1280);
    EXPECT_EQ(back.seq.high, 0x0A0B0C0Du);
    EXPECT_EQ(back.channelId, 9);
}

TEST(RdxRttTest, RtoStaysBetweenThreeAndFifteenSeconds) {
    struct Case {
        std::vector<int64_t> samples;
        uint32_t rto;
    } cases[] = {
        {{}, 3000000},
        {{100000}, 3000000},            // 0.1 s + 0.5 s granularity, raised to the floor
        {{2800000}, 8400000},           // 2.8 s + 4 x 1.4 s
        {{5000000}, 15000000},          // exactly the ceiling
        {{10000000}, 15000000},         // above the ceiling
        {{1000000, 1000000}, 3000000},  // steady 1 s
        {{-5}, 3000000},                // a backward sample is ignored
        {{4000000, 4000000, 4000000}, 8500000},
    };
    // A fresh estimator per case, because the result depends on the whole sequence of samples.
    // With no sample at all the timeout is the floor.
    for (const Case& c : cases) {
        RdxRttEstimator e;
        for (int64_t s : c.samples) {
            e.addSample(s);
        }
        EXPECT_EQ(e.rto(), c.rto);
        EXPECT_GE(e.rto(), RdxRttEstimator::kMinRto);
        EXPECT_LE(e.rto(), RdxRttEstimator::kMaxRto);
    }
}

TEST(RdxWindowTest, CubicGrowthCapFloorAndMinimum) {
    // The integer cube root rounds down: 79^3 = 493,039 fits in 500,000 while 80^3 = 512,000 does
    // not. The last value checks that the search does not overflow near the top of 32 bits, where
    // 1625^3 = 4,291,015,625 still fits.
    EXPECT_EQ(icbrt(0), 0u);
    EXPECT_EQ(icbrt(26), 2u);
    EXPECT_EQ(icbrt(27), 3u);
    EXPECT_EQ(icbrt(500000), 79u);
    EXPECT_EQ(icbrt(0xFFFFFFFFu), 1625u);

    struct Case {
        const char* what;
        uint16_t maxWindow;  // 0: a fresh start() window
        uint64_t afterUs;
        // Packets waiting in the queue; a long queue can lift the window to a floor.
        uint32_t count;
        // Number of channels that share that floor. For 100 queued packets and one channel it is
        // 80. With two it no longer exceeds the 45 that the growth curve gives, so 45 stands.
        uint32_t divisor;
        uint16_t window;
        // Whether the window has reached its upper limit of 65,000. The case with 400,000 s since
        // the epoch, about 4.6 days, checks that the cubic term does not wrap round to a small
        // window instead.
        bool capped;
    } cases[] = {
        {"fresh channel, right away", 0, 0, 0, 1, 827, false},
        {"fresh channel after 7.9 s", 0, 7900000, 0, 1, 1000, false},
        {"fresh channel after 17.9 s", 0, 17900000, 0, 1, 1400, false},
        {"long quiet time hits the cap", 0, 100000000, 0, 1, 65000, true},
        {"days since the epoch still cap", 0, 400000000000ull, 0, 1, 65000, true},
        {"small window above the queue", 50, 0, 10, 1, 45, false},
        {"small window below the queue takes the floor", 50, 0, 100, 1, 80, false},
        {"floor shared by two channels", 50, 0, 100, 2, 45, false},
        {"never below one", 1, 0, 5, 200, 1, false},
        {"zero window never below one", 0xFFFF, 0, 5, 200, 1, false},
    };
    for (const Case& c : cases) {
        RdxCubicWindow w;
        w.start(kT0);
        // 0xFFFF marks a loss epoch that begins with a window of zero, since 0 in the table
        // already means that no loss epoch is started.
        if (c.maxWindow == 0xFFFF) {
            w.newEpoch(0, kT0);
        } else if (c.maxWindow != 0) {
            w.newEpoch(c.maxWindow, kT0);
        }
        // recompute() returns true when it has set a window. It returns false when the given time
        // lies before the epoch, which the steps after the loop provoke.
        ASSERT_TRUE(w.recompute(kT0 + c.afterUs, c.count, c.divisor)) << c.what;
        EXPECT_EQ(w.window(), c.window) << c.what;
        EXPECT_EQ(w.capped(), c.capped) << c.what;
        EXPECT_GE(w.window(), 1) << c.what;
        EXPECT_LE(w.window(), RdxCubicWindow::kMaxWindow) << c.what;
    }
    // Capped stays capped until the next loss epoch; the clock going back moves the epoch.
    RdxCubicWindow w;
    w.start(kT0);
    w.recompute(kT0 + 200000000, 0, 1);
    EXPECT_TRUE(w.capped());
    // A queue of 70,000 packets is above the cap, yet it must not lift the window past 65,000.
    w.recompute(kT0 + 200000001, 70000, 1);
    EXPECT_EQ(w.window(), 65000);
    // The new epoch lies at 300 s and the next call passes 200 s, as if the clock had gone back.
    // That call sets no window but moves the epoch to 200 s, so the repeated call sees zero
    // elapsed time and succeeds. Without the move the channel would have no new window until the
    // clock had caught up.
    w.newEpoch(65000, kT0 + 300000000);
    EXPECT_FALSE(w.recompute(kT0 + 200000000, 0, 1));
    EXPECT_EQ(w.epochUs(), kT0 + 200000000);
    ASSERT_TRUE(w.recompute(kT0 + 200000000, 0, 1));
    EXPECT_EQ(w.window(), 52394);  // about 0.8 x 65,000 right after a loss at the cap
}

// Every malformed message is dropped without a reply and without touching the channel.
TEST(RdxCoreReceiveTest, MalformedPacketsAreDroppedCleanly) {
    RecordingSink sink;
    RdxCoreConfig config;
    RdxChannelCore core(sink, config, kT0);
    makeCreated(core, sink);
    const size_t repliesBefore = sink.packets.size();
    // The model packet: 100 bytes at index 0, the next one the core expects. Most cases change one
    // thing about it, so that a drop can be put down to that change.
    const std::vector<uint8_t> good = packet(RDX_MSG_DATA, 0, pattern(100, 1));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
    cases.push_back({"empty", {}});
    {
        std::vector<uint8_t> b = good;
        // Flipping one bit is enough to spoil the magic while the rest of the packet stays valid.
        b[0] ^= 1;
        cases.push_back({"wrong magic", b});
    }
    cases.push_back({"length field above the bytes that arrived",
                     std::vector<uint8_t>(good.begin(), good.end() - 1)});
    {
        // The length field still says 100 while 101 payload bytes arrive. The length has to match
        // exactly, so trailing bytes are refused just like missing ones.
        std::vector<uint8_t> b = good;
        b.push_back(0);
        cases.push_back({"length field below the bytes that arrived", b});
    }
    cases.push_back({"payload above 1,280 bytes", packet(RDX_MSG_DATA, 0, pattern(1281, 2))});
    cases.push_back({"data without payload", packet(RDX_MSG_DATA, 0, {})});
    cases.push_back({"urgent without payload", packet(RDX_MSG_URGENT, 0, {})});
    {
        std::vector<uint8_t> b = good;
        // Byte 8 is the low sequence word. 0xF0000001 is one above the value at which senders
        // carry into the high word.
        rdxPutU32(b.data() + 8, 0xF0000001u);
        cases.push_back({"sequence that no sender produces", b});
    }
    cases.push_back({"unknown type", packet(200, 0, {})});
    // The range count sits in bytes 4 to 7 of the payload, so a payload of two bytes ends before
    // it.
    cases.push_back({"selective ack without range count", packet(RDX_MSG_DATA_SACK2, 0, {1, 2})});
    // The cases share one core, so the drop counter is compared with its value just before each
    // packet, and damage left by one case would show in those after it.
    for (const Case& c : cases) {
        const uint64_t droppedBefore = core.droppedPackets();
        // For the empty case the pointer may be null, so the core has to look at the size before
        // it reads anything.
        core.receive(c.bytes.data(), c.bytes.size(), kT0);
        EXPECT_EQ(core.droppedPackets(), droppedBefore + 1) << c.what;
        EXPECT_EQ(core.unreadBytes(), 0u) << c.what;
        EXPECT_EQ(core.flags().receiveState, RdxReceiveState::Receiving) << c.what;
    }
    EXPECT_EQ(sink.packets.size(), repliesBefore);
    // Counting packets in the sink alone would miss an acknowledgement that was queued but not yet
    // sent. The flush finds nothing to send.
    EXPECT_EQ(core.flushAcks(), 0);
    EXPECT_EQ(sink.packets.size(), repliesBefore);
    // The good packet still goes through afterwards.
    EXPECT_TRUE(core.receive(good.data(), good.size(), kT0));
    // Several of the dropped packets carried index 0 as well. Had one of them been counted as
    // received, this packet would be a duplicate and its 100 bytes would not be readable.
    EXPECT_EQ(core.unreadBytes(), 100u);
}

// A selective ack names at most the ranges its payload holds, whatever its count field says.
TEST(RdxCoreReceiveTest, SackRangeCountIsClampedToThePacket) {
    struct Case {
        const char* what;
        uint32_t count;
        size_t payloadBytes;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // Packets that remain unacknowledged. In the first case the 24-byte body holds just the
        // range 0 to 1, so 20 - 2 = 18. The range from 10 to 500 ends at 19, the last packet sent,
        // which leaves 10.
        uint32_t left;  // of 20 packets sent
    } cases[] = {
        {"count says 4, one range held", 4, 24, {{0, 1}, {4, 5}}, 18},
        {"count says 2^32-1, four held", 0xFFFFFFFFu, 72, {{0, 0}, {2, 2}, {4, 4}, {6, 6}}, 16},
        {"count 0 names nothing", 0, 72, {{0, 9}}, 20},
        {"range reaching past what was sent stops there", 1, 72, {{10, 500}}, 10},
        {"reversed range names nothing", 1, 72, {{9, 3}}, 20},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        RdxChannelCore core(sink, RdxCoreConfig{}, kT0);
        makeCreated(core, sink);
        const std::vector<uint8_t> data = pattern(20 * 1280, 3);
        // Exactly 20 full payloads, so nothing stays staged and the send list holds indexes 0 to
        // 19.
        ASSERT_TRUE(core.write(data.data(), data.size(), kT0));
        ASSERT_EQ(core.sendListCount(), 20u) << c.what;
        // The header names 0 as the last in-order sequence, but that alone releases nothing: with
        // a count of 0 all 20 packets stay in the list. Packets leave through the ranges.
        const std::vector<uint8_t> s = sack(0, c.count, c.ranges, c.payloadBytes);
        EXPECT_TRUE(core.receive(s.data(), s.size(), kT0 + 1000)) << c.what;
        EXPECT_EQ(core.sendListCount(), c.left) << c.what;
    }
}

// 3000 = 2 x 1280 + 440. Full payloads are cut and sent during the write, and the remainder waits
// in the staging buffer for more data or for the next pass.
TEST(RdxCoreSendTest, A3000ByteWriteQueuesTwoPacketsAndStagesTheRest) {
    RecordingSink sink;
    RdxChannelCore core(sink, RdxCoreConfig{}, kT0);
    makeCreated(core, sink);
    const std::vector<uint8_t> data = pattern(3000, 4);
    ASSERT_TRUE(core.write(data.data(), data.size(), kT0));
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(core.sendListCount(), 2u);
    EXPECT_EQ(core.stagedBytes(), 440);
    // Staged bytes are not part of this figure: it is 2 x 1280, without the 440 that have no
    // packet yet.
    EXPECT_EQ(core.unackedBytes(), 2560u);
    for (size_t i = 0; i < 2; ++i) {
        const RdxHeader h = sink.header(i);
        EXPECT_EQ(h.type, RDX_MSG_DATA);
        EXPECT_EQ(h.length, 1280);
        EXPECT_EQ(h.seq.low, i);
        EXPECT_EQ(
            0, std::memcmp(sink.packets[i].data() + kRdxHeaderSize, data.data() + 1280 * i, 1280));
    }
    // The next pass packs and sends the 440 staged bytes.
    core.runSender(kT0 + 20000);
    ASSERT_EQ(sink.packets.size(), 3u);
    EXPECT_EQ(sink.header(2).length, 440);
    EXPECT_EQ(sink.header(2).seq.low, 2u);
    EXPECT_EQ(core.stagedBytes(), 0);
    EXPECT_EQ(0, std::memcmp(sink.packets[2].data() + kRdxHeaderSize, data.data() + 2560, 440));
}

// Data and urgent packets draw on one sequence. The ten staged bytes are packed first and take
// sequence 0, so the urgent message gets 1 and the order of the writes is kept.
TEST(RdxCoreSendTest, UrgentDataIsSentAtOnceAndOnEveryPassUntilAcknowledged) {
    RecordingSink sink;
    RdxChannelCore core(sink, RdxCoreConfig{}, kT0);
    makeCreated(core, sink);
    const std::vector<uint8_t> staged = pattern(10, 5);
    ASSERT_TRUE(core.write(staged.data(), staged.size(), kT0));
    const std::vector<uint8_t> urgent = pattern(30, 6);
    // One byte above the payload limit. The buffer holds just 30 bytes, so the refusal has to come
    // before the data is read. It also uses up no sequence: the next urgent message still gets 1.
    EXPECT_FALSE(core.writeUrgent(urgent.data(), 1281, kT0));
    ASSERT_TRUE(core.writeUrgent(urgent.data(), 30, kT0));
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.header(0).type, RDX_MSG_DATA);  // the staged bytes first
    EXPECT_EQ(sink.header(0).length, 10);
    EXPECT_EQ(sink.header(1).type, RDX_MSG_URGENT);
    EXPECT_EQ(sink.header(1).seq.low, 1u);
    core.runSender(kT0 + 20000);
    core.runSender(kT0 + 40000);
    size_t urgentSends = 0;
    for (size_t i = 0; i < sink.packets.size(); ++i) {
        urgentSends += sink.header(i).type == RDX_MSG_URGENT;
    }
    // Once from the write itself and once from each of the two passes.
    EXPECT_EQ(urgentSends, 3u);
    // The acknowledgement has no payload; the header's sequence names the urgent packet, here 1.
    const std::vector<uint8_t> ack = packet(RDX_MSG_URGENT_ACK, 1, {});
    core.receive(ack.data(), ack.size(), kT0 + 50000);
    // Packets from here on are checked by type and not by number, because the data packet was not
    // acknowledged and a pass may have reason to send it again.
    const size_t before = sink.packets.size();
    core.runSender(kT0 + 60000);
    for (size_t i = before; i < sink.packets.size(); ++i) {
        EXPECT_NE(sink.header(i).type, RDX_MSG_URGENT);
    }
}

// One packet lost among 100: a selective ack range opens at the next packet and grows with each
// one, the sender retransmits the lost packet within 100 ms, and one ACK2 then covers all.
TEST(RdxCoreAckTest, SingleLossAmongOneHundredIsRepairedBySelectiveAcks) {
    VirtualLinkParams params;
    params.delayUs = 10000;
    VirtualPair pair(params, 1, RdxCoreConfig{}, RdxCoreConfig{});
    ASSERT_TRUE(pair.connect());
    bool dropped = false;
    // Drops the first copy of sequence 50 from side 0 and lets later copies pass, so the repair
    // itself can succeed.
    pair.setDropFilter([&](int from, const RdxHeader& h) {
        if (from == 0 && h.type == RDX_MSG_DATA && h.seq.low == 50 && !dropped) {
            dropped = true;
            return true;
        }
        return false;
    });
    // Switched on after connect(), so the log holds the transfer and not the opening exchange.
    pair.setLogging(true);
    const std::vector<uint8_t> data = pattern(100 * 1280, 7);
    ASSERT_TRUE(pair.core(0).write(data.data(), data.size(), pair.now()));
    std::vector<uint8_t> got;
    // Waiting for the bytes alone would stop too early: the last acknowledgement is still on its
    // way back when the receiver has everything, and the checks on the log need it.
    ASSERT_TRUE(pair.runUntil(
        [&] { return got.size() == data.size() && pair.core(0).sendListCount() == 0; }, 5000000,
        [&] {
            uint8_t buf[4096];
            size_t n = pair.core(1).read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }));
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    // Exactly one. A second would mean that packets after the gap were resent although the
    // selective acks had already named them.
    EXPECT_EQ(pair.core(0).retransmissions(), 1u);

    // The receiver's replies: ACK2 up to 49, a range opened at 51 and sent from 52 on, growing
    // by one each time, then one ACK2 for 99.
    uint64_t firstSackAt = 0;
    // Packet 51 merely opens the range, and 52 brings the first selective ack, naming 51 to 52.
    // Packets up to 99 each extend it by one, which makes 48 acks and leaves this counter at 100.
    uint64_t expectTo = 52;
    uint64_t lastAck2 = 0;
    for (const auto& s : pair.sent(1)) {
        if (s.type == RDX_MSG_DATA_SACK2) {
            const uint8_t* body = s.bytes.data() + kRdxHeaderSize;
            EXPECT_EQ(rdxGetU32(body + 4), 1u);
            EXPECT_EQ(rdxGetU32(body + 8), 51u);
            EXPECT_EQ(rdxGetU32(body + 16), expectTo);
            EXPECT_EQ(s.index, 49u);  // the last in-order sequence
            ++expectTo;
            if (firstSackAt == 0) {
                firstSackAt = s.atUs;
            }
        } else if (s.type == RDX_MSG_DATA_ACK2) {
            lastAck2 = s.index;
        }
    }
    EXPECT_EQ(expectTo, 100u);
    EXPECT_EQ(lastAck2, 99u);
    // The retransmission left the sender within 100 ms of the first selective ack reaching it.
    uint64_t retransmittedAt = 0;
    int sends50 = 0;
    for (const auto& s : pair.sent(0)) {
        // The dropped copy is in the log too, so the second entry for sequence 50 is the
        // retransmission.
        if (s.type == RDX_MSG_DATA && s.index == 50 && ++sends50 == 2) {
            retransmittedAt = s.atUs;
        }
    }
    // Without this check a missing retransmission would leave 0 here and pass the upper bound
    // below.
    ASSERT_NE(retransmittedAt, 0u);
    // The log holds the time of sending, so the link delay of 10 ms is added before the 100 ms
    // allowed to the sender.
    EXPECT_LE(retransmittedAt, firstSackAt + params.delayUs + 100000);
}

// The receiver's selective range only ever names packets it holds: when the in-order point
// advances but a gap remains before the range, the range keeps its start.
TEST(RdxCoreAckTest, SelectiveRangeNeverCoversAMissingPacket) {
    RecordingSink sink;
    RdxChannelCore core(sink, RdxCoreConfig{}, kT0);
    makeCreated(core, sink);
    const std::vector<uint8_t> body = pattern(100, 12);
    // Packet 7 opens a range behind the gap at 5 and 6, and 8 and 9 extend it. Packet 5 then moves
    // the in-order point from 4 to 5 while 6 is still missing. If the range were lowered to start
    // at 6 here, the sender would drop a packet that never arrived and the stream would stall.
    for (uint64_t index : {0, 1, 2, 3, 4, 7, 8, 9, 5}) {  // 6 never arrives
        const std::vector<uint8_t> p = packet(RDX_MSG_DATA, index, body);
        core.receive(p.data(), p.size(), kT0);
    }
    bool sawSack = false;
    for (size_t i = 0; i < sink.packets.size(); ++i) {
        const RdxHeader h = sink.header(i);
        if (h.type != RDX_MSG_DATA_SACK2) {
            continue;
        }
        sawSack = true;
        const uint8_t* range = sink.packets[i].data() + kRdxHeaderSize + 8;
        EXPECT_EQ(rdxGetU32(range), 7u);  // from: never lowered over the missing 6
        // A range is first sent once it has two packets, so its end is at least 8.
        EXPECT_GE(rdxGetU32(range + 8), 8u);
    }
    EXPECT_TRUE(sawSack);
    // After 5 arrived: the range again as it was, then an ACK2 for 5.
    const size_t last = sink.packets.size() - 1;
    EXPECT_EQ(sink.header(last).type, RDX_MSG_DATA_ACK2);
    EXPECT_EQ(sink.header(last).seq.low, 5u);
    EXPECT_EQ(sink.header(last - 1).type, RDX_MSG_DATA_SACK2);
    // The repeated range carries the new in-order point 5 in its header, although its own bounds
    // have not changed.
    EXPECT_EQ(sink.header(last - 1).seq.low, 5u);
}

// A full window behind one lost packet: every selective ack names the growing run after it, the
// worst case for a list walked from its head. The bookkeeping steps over a bounded number of
// slots per packet however long the run gets.
TEST(RdxCoreAckTest, SelectiveAcksOfAFullWindowCostConstantWorkPerPacket) {
    RecordingSink sink;
    RdxChannelCore core(sink, RdxCoreConfig{}, kT0);
    makeCreated(core, sink);
    constexpr uint64_t kPackets = 20000;
    const std::vector<uint8_t> data = pattern(kPackets * 1280, 13);
    ASSERT_TRUE(core.write(data.data(), data.size(), kT0));
    core.runSender(kT0 + 1000000);  // the window opens as time passes: everything goes out
    // No acknowledgement arrives, so the list does not empty and the passes run up to the count of
    // 200. They are 20 ms apart and end at 4.98 s, just before the 5 s at which the acks below
    // begin.
    for (int i = 0; i < 200 && core.sendListCount() > 0; ++i) {
        core.runSender(kT0 + 1000000 + i * 20000);
    }
    // Taken after the sending, so that the bounds measure the handling of acknowledgements alone.
    const uint64_t before = core.sendListSteps();
    uint64_t now = kT0 + 5000000;
    // Each ack repeats the whole range from 1 and adds one packet at its end. Walking the range
    // each time would take about 200 million steps in total; the bound below allows 160,000.
    for (uint64_t to = 1; to < kPackets; ++to) {
        const std::vector<uint8_t> s = sack(0, 1, {{1, to}});
        core.receive(s.data(), s.size(), ++now);
    }
    EXPECT_EQ(core.sendListCount(), 1u);  // only the lost packet is left
    EXPECT_LT(core.sendListSteps() - before, 8 * kPackets);
    // A cumulative ack for the last index also covers packet 0, which no range has named.
    const std::vector<uint8_t> ack = packet(RDX_MSG_DATA_ACK2, kPackets - 1, {});
    core.receive(ack.data(), ack.size(), ++now);
    EXPECT_EQ(core.sendListCount(), 0u);
    EXPECT_LT(core.sendListSteps() - before, 10 * kPackets);
}

namespace {

// Both ends write `bytes` and read what the other wrote; returns when both have everything.
struct TransferResult {
    bool done = false;
    // Indexed by the side that read the bytes, so got[1] is to be compared with what side 0 wrote.
    std::vector<uint8_t> got[2];
};

// Runs in virtual time for at most limitUs and checks the bytes itself; the caller still has to
// check `done`. The default chunk of 7000 is no multiple of 1280: it makes five full packets and
// leaves 600 bytes, so staging across writes is exercised too.
TransferResult transfer(VirtualPair& pair, size_t bytes, uint64_t limitUs, uint32_t seed,
                        size_t chunk = 7000) {
    TransferResult r;
    // Different seeds per direction, so data handed back to its own writer would not compare
    // equal.
    std::vector<uint8_t> data[2] = {pattern(bytes, seed), pattern(bytes, seed + 1)};
    size_t written[2] = {0, 0};
    r.done =
        pair.runUntil([&] { return r.got[0].size() == bytes && r.got[1].size() == bytes; }, limitUs,
                      [&] {
                          for (int side = 0; side < 2; ++side) {
                              RdxChannelCore& c = pair.core(side);
                              // As RDX_Write in its default mode: wait while 1 MiB is
                              // unacknowledged.
                              if (written[side] < bytes && c.unackedBytes() < 1048577) {
                                  const size_t n = std::min(chunk, bytes - written[side]);
                                  c.write(data[side].data() + written[side], n, pair.now());
                                  written[side] += n;
                                  // The end of the stream rarely fills a packet, so what is still
                                  // staged is packed at once.
                                  if (written[side] == bytes) {
                                      c.packStaged(pair.now());
                                  }
                              }
                              // Reading belongs to the same step as writing, so that neither
                              // side's received data piles up unread while the other keeps
                              // sending.
                              uint8_t buf[16384];
                              const size_t n = c.read(buf, sizeof buf);
                              r.got[side].insert(r.got[side].end(), buf, buf + n);
                          }
                      });
    EXPECT_TRUE(r.got[1] == data[0]) << r.got[1].size() << " of " << data[0].size();
    EXPECT_TRUE(r.got[0] == data[1]) << r.got[0].size() << " of " << data[1].size();
    return r;
}

}  // namespace

TEST(RdxCoreTransferTest, BothWaysByteIdenticalOverImpairedLinks) {
    struct Case {
        const char* what;
        VirtualLinkParams params;
        // Index of the first packet in both directions. Starting 300 below the carry limit crosses
        // it early in the transfer, since 1 MiB needs at least 820 packets. Starting 100 below
        // suffices for 256 KiB, which needs at least 205.
        uint64_t firstSeq;
        size_t bytes;
    } cases[] = {
        {"clean", {}, 0, 2 << 20},
        {"clean, sequence carry from low into high word", {}, kRdxSeqLowMax - 300, 1 << 20},
        {"5% loss, reordering, duplication, 40 ms round trip",
         {0.05, 0.02, 0.05, 20000, 15000, 0},
         0,
         2 << 20},
        {"20% loss both ways", {0.20, 0, 0, 5000, 0, 0}, kRdxSeqLowMax - 100, 256 << 10},
        {"rate limited to 4 MB/s, 1% loss", {0.01, 0, 0, 2000, 0, 4000000}, 0, 1 << 20},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RdxCoreConfig config;
        // Both ends get this configuration, because the receiver has to expect the index at which
        // its peer starts.
        config.firstSeqIndex = c.firstSeq;
        // The seed is raised after the link has taken it, so the link and the data of one case use
        // different seeds: 10 for the first link, then 11 and 12 for its two streams.
        VirtualPair pair(c.params, seed++, config, config);
        ASSERT_TRUE(pair.connect());
        const TransferResult r = transfer(pair, c.bytes, 600000000, seed);
        EXPECT_TRUE(r.done);
        if (c.firstSeq != 0) {
            // The start index lies below the limit and has a high word of 0, so a higher one here
            // proves that the transfer did cross the carry.
            EXPECT_GT(rdxSeqFromIndex(pair.core(0).nextSendIndex()).high, 0u);
        }
    }
}

// A peer of version 4 gets per-packet acknowledgements (66) through the ack queue, never
// cumulative or selective ones, and the data still arrives whole over a lossy link.
TEST(RdxCoreAckTest, VersionFourPeerGetsPerPacketAcks) {
    // Side 0 announces version 4 while side 1 keeps its default; the replies of side 1 are what is
    // under test.
    RdxCoreConfig old;
    old.sendVersion = 4;
    VirtualLinkParams params;
    params.loss = 0.03;
    params.delayUs = 5000;
    VirtualPair pair(params, 3, old, RdxCoreConfig{});
    ASSERT_TRUE(pair.connect());
    EXPECT_EQ(pair.core(1).flags().peerVersion, 4);
    pair.setLogging(true);
    const std::vector<uint8_t> data = pattern(300 * 1280 + 77, 9);
    ASSERT_TRUE(pair.core(0).write(data.data(), data.size(), pair.now()));
    // The last 77 bytes do not fill a packet, and packing them now gives 301 packets in total.
    pair.core(0).packStaged(pair.now());
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.runUntil(
        [&] { return got.size() == data.size() && pair.core(0).sendListCount() == 0; }, 600000000,
        [&] {
            uint8_t buf[4096];
            const size_t n = pair.core(1).read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }));
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    size_t perPacket = 0;
    for (const auto& s : pair.sent(1)) {
        EXPECT_NE(s.type, RDX_MSG_DATA_ACK2);
        EXPECT_NE(s.type, RDX_MSG_DATA_SACK2);
        perPacket += s.type == RDX_MSG_DATA_ACK;
    }
    // Each of the 301 packets needs its own acknowledgement before the send list can empty. Lost
    // acks and repeated packets add more, hence a lower bound.
    EXPECT_GE(perPacket, 301u);
}

// NETC arms its idle call for an RDX channel only when the core says it wants one, so the core
// must say so exactly when its idle call would send: a held acknowledgement it failed to report
// would wait for the next packet, or for ever at the end of a stream. Each prefix of each stream
// is replayed into a fresh core, which then reports and runs its idle call.
TEST(RdxCoreAckTest, IdleCallIsWantedExactlyWhenItWouldSend) {
    RdxCoreConfig path;
    path.pathModel = true;
    struct Case {
        const char* name;
        RdxCoreConfig config;
        uint8_t peerVersion;
        uint8_t type;
        // Indexes in order of arrival; repeats are duplicates and jumps are gaps.
        std::vector<uint64_t> indexes;
        bool holds;  // some prefix leaves an acknowledgement for the idle call
    };
    const std::vector<Case> cases = {
        {"held in-order acks", path, 5, RDX_MSG_DATA, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
        {"duplicates", path, 5, RDX_MSG_DATA, {0, 1, 2, 1, 3, 3, 4, 0}, true},
        {"gap, growing range, repair", path, 5, RDX_MSG_DATA,
         {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 2, 3, 14, 20, 21, 17}, true},
        {"acks at once without the path model", RdxCoreConfig{}, 5, RDX_MSG_DATA,
         {0, 1, 2, 1, 5, 6, 3, 4, 7}, true},
        {"per-packet acks of a version-4 peer", path, 4, RDX_MSG_DATA, {0, 1, 2, 4, 3, 3, 5}, false},
        {"acknowledgements in, at a sender", path, 5, RDX_MSG_DATA_ACK2, {0, 1, 2, 3}, false},
    };
    const std::vector<uint8_t> body = pattern(100, 21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts the prefixes that leave something held, so that a case in which the idle call has
        // nothing to do cannot pass as one that tests it.
        int wanted = 0;
        // A fresh core for each prefix, because the idle call empties what was held and would
        // change the state that longer prefixes are to reach.
        for (size_t length = 1; length <= c.indexes.size(); ++length) {
            SCOPED_TRACE(length);
            RecordingSink sink;
            RdxChannelCore core(sink, c.config, kT0);
            // Done by hand and not through makeCreated, which fixes the peer version at 5. The
            // sink is not cleared either, so packets are counted from `before` on.
            const std::vector<uint8_t> hb = packet(RDX_MSG_HEARTBIT, 0, {}, c.peerVersion, 3);
            core.receive(hb.data(), hb.size(), kT0);
            core.markCreated(kT0);
            core.flushAcks();
            for (size_t i = 0; i < length; ++i) {
                // An acknowledgement packet has its meaning in the header and gets no payload,
                // while data needs one to be accepted.
                const std::vector<uint8_t> p =
                    packet(c.type, c.indexes[i], c.type == RDX_MSG_DATA ? body : std::vector<uint8_t>{},
                           c.peerVersion);
                // Duplicates are accepted too: a repeated packet may mean that its acknowledgement
                // was lost, and it is not malformed.
                ASSERT_TRUE(core.receive(p.data(), p.size(), kT0));
            }
            // Sends what is due without the idle call, so anything still held afterwards is the
            // idle call's to send.
            core.flushAcks();
            const bool wants = core.idleWanted();
            const size_t before = sink.packets.size();
            core.onIdle();
            // Checked both ways: a false "no" would strand an acknowledgement, and a false "yes"
            // would arm the idle call for nothing.
            EXPECT_EQ(wants, sink.packets.size() > before);
            EXPECT_FALSE(core.idleWanted());  // the idle call sent what was held
            wanted += wants ? 1 : 0;
        }
        EXPECT_EQ(wanted > 0, c.holds);
    }
}

TEST(RdxCoreWatchdogTest, SilentPeerEndsTheChannelUnlessNoTimeout) {
    for (const bool noTimeout : {false, true}) {
        SCOPED_TRACE(noTimeout ? "notimeout" : "default");
        RdxCoreConfig config;
        config.noTimeout = noTimeout;
        VirtualPair pair(VirtualLinkParams{}, 4, config, config);
        ASSERT_TRUE(pair.connect());
        // The condition is never true, so this runs for the full 3 s and shows the counter still
        // full while the peer can be heard.
        pair.runUntil([] { return false; }, 3000000);
        EXPECT_EQ(pair.core(0).flags().watchdog, RdxChannelCore::kWatchdogPeriods);
        pair.setCut(true);
        const uint64_t cutAt = pair.now();
        // The limit of 300 s is well beyond the expected 120 s, so for the channel without a
        // timeout it shows real endurance.
        pair.runUntil([&] { return pair.senderEnded(0); }, 300000000);
        if (noTimeout) {
            EXPECT_FALSE(pair.senderEnded(0));
            EXPECT_FALSE(pair.core(0).flags().ended);
            // Without a timeout the counter is not run down at all, as opposed to running out and
            // being ignored.
            EXPECT_EQ(pair.core(0).flags().watchdog, RdxChannelCore::kWatchdogPeriods);
        } else {
            ASSERT_TRUE(pair.senderEnded(0));
            EXPECT_TRUE(pair.core(0).flags().ended);
            EXPECT_EQ(pair.core(0).flags().watchdog, 0);
            const uint64_t silentUs = pair.now() - cutAt;
            // The silence is measured from the cut. The window of 119 to 121.2 s leaves room for
            // where in a watchdog period the cut falls.
            EXPECT_GE(silentUs, 119000000u);
            EXPECT_LE(silentUs, 121200000u);
        }
    }
}

// Orderly close: the FIN leaves only after every data packet was acknowledged; its
// acknowledgement (or the peer's QUIT) ends the sender, and the peer reads everything.
TEST(RdxCoreFinTest, FinFollowsTheLastAcknowledgedData) {
    VirtualLinkParams params;
    params.loss = 0.05;
    params.delayUs = 15000;
    VirtualPair pair(params, 5, RdxCoreConfig{}, RdxCoreConfig{});
    ASSERT_TRUE(pair.connect());
    pair.setLogging(true);
    // 200 full packets and five bytes that stay staged, so the close has a partial packet to deal
    // with.
    const std::vector<uint8_t> data = pattern(200 * 1280 + 5, 11);
    RdxChannelCore& a = pair.core(0);
    ASSERT_TRUE(a.write(data.data(), data.size(), pair.now()));
    a.flags().destroying = true;
    // Packing has to come before appendFin(): the last five bytes need their place in the stream
    // ahead of the FIN.
    a.packStaged(pair.now());
    a.flags().writable = false;
    a.appendFin(pair.now());
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.runUntil([&] { return pair.senderEnded(0); }, 600000000,
                              [&] {
                                  uint8_t buf[4096];
                                  const size_t n = pair.core(1).read(buf, sizeof buf);
                                  got.insert(got.end(), buf, buf + n);
                              }));
    uint8_t buf[4096];
    // The loop above stops as soon as the sender has ended, when the peer may still hold unread
    // data. Reading goes on until read() returns 0.
    for (size_t n; (n = pair.core(1).read(buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_TRUE(pair.core(1).flags().finReceived);
    EXPECT_EQ(pair.core(1).flags().receiveState, RdxReceiveState::Ended);
    size_t lastData = 0;
    // SIZE_MAX stands for "no FIN seen". It is ruled out before the comparison, which it would
    // otherwise pass.
    size_t firstFin = SIZE_MAX;
    const auto& log = pair.sent(0);
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].type == RDX_MSG_DATA) {
            lastData = i;
        }
        if (log[i].type == RDX_MSG_FIN && firstFin == SIZE_MAX) {
            firstFin = i;
        }
    }
    ASSERT_NE(firstFin, SIZE_MAX);
    // lastData is the last data packet in the log, retransmissions included. With 5% loss some of
    // those leave late, and the first FIN still has to come after them.
    EXPECT_GT(firstFin, lastData);
}
