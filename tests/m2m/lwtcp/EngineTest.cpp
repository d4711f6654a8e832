// The user-space TCP engine on its own: wire format, option rules, windows, closing, resets,
// retransmission limits, and what a user may do inside the engine's callbacks.

#include "tests/m2m/lwtcp/Segments.h"
#include "tests/m2m/lwtcp/SimLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace lwtcp_test {
namespace {

using namespace lwtcp;
using Side = SimLink::Side;

// A connection with no peer: everything it emits is captured.
struct Lone {
    Side side;
    explicit Lone(bool listen = false) {
        side.pcb = tcp_new();
        side.capture = true;
        SimLink::attach(side);
        if (listen) {
            side.pcb->state = LISTEN;
            tcp_accept(side.pcb, [](void* arg, tcp_pcb*, err_t) -> err_t {
                static_cast<Side*>(arg)->accepted = true;
                return ERR_OK;
            });
        }
    }
    ~Lone() { SimLink::release(side); }
    tcp_pcb* pcb() { return side.pcb; }
    void ticks(int ms) {
        for (int i = 0; i < ms && side.pcb != nullptr; ++i)
            tcp_tmr(side.pcb);
    }
};

const std::vector<uint8_t> kSynOptions = {0x02, 0x04, 0x02, 0x18, 0x01, 0x03, 0x03, 0x06};

// The SYN of the first connection of a process (counter 6510, no ticks yet): sequence 6509
// (the SYN takes "next to buffer", one below the initial sequence number), no ACK, data offset
// 6, window 192,960 cut to 16 bits (61,888), MSS 536 and window scale 6.
const std::vector<uint8_t> kGoldenSyn = {
    0x00, 0x00, 0x19, 0x6D,  // sequence 6509
    0x00, 0x00, 0x00, 0x00,  // acknowledgement 0
    0x60, 0x02,              // 6 words, SYN
    0xF1, 0xC0,              // window 61,888
    0x8C, 0x8C,              // checksum
    0x00, 0x00,              // urgent pointer
    0x02, 0x04, 0x02, 0x18,  // MSS 536
    0x01, 0x03, 0x03, 0x06,  // NOP, window scale 6
};

// The SYN-ACK of a listener whose initial sequence number is 1000, answering kGoldenSyn.
const std::vector<uint8_t> kGoldenSynAck = {
    0x00, 0x00, 0x03, 0xE8,  // sequence 1000
    0x00, 0x00, 0x19, 0x6E,  // acknowledgement 6510
    0x60, 0x12,              // 6 words, SYN ACK
    0xF1, 0xC0,              // window 61,888
    0x88, 0x93,              // checksum
    0x00, 0x00,              // urgent pointer
    0x02, 0x04, 0x02, 0x18,  // MSS 536
    0x01, 0x03, 0x03, 0x06,  // NOP, window scale 6 (the SYN offered scaling)
};

TEST(LwtcpWire, GoldenSyn) {
    tcp_iss_set(6510);
    Lone c;
    ASSERT_EQ(tcp_connect(c.pcb(), nullptr), ERR_OK);
    ASSERT_EQ(c.side.captured.size(), 1u);
    EXPECT_EQ(c.side.captured[0], kGoldenSyn);
    EXPECT_TRUE(checksumValid(kGoldenSyn));
    EXPECT_EQ(c.pcb()->state, SYN_SENT);
}

TEST(LwtcpWire, GoldenSynAck) {
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), kGoldenSyn);
    ASSERT_EQ(l.side.captured.size(), 1u);
    EXPECT_EQ(l.side.captured[0], kGoldenSynAck);
    EXPECT_TRUE(checksumValid(kGoldenSynAck));
    EXPECT_EQ(l.pcb()->state, SYN_RCVD);
    EXPECT_EQ(l.pcb()->rcv_nxt, 6510u);
}

TEST(LwtcpWire, SynAckWithoutScalingWhenThePeerOffersNone) {
    Lone l(true);
    feed(l.pcb(), makeSegment(5000, 0, HDR_SYN, 65535, {0x02, 0x04, 0x05, 0xB4}));
    ASSERT_EQ(l.side.captured.size(), 1u);
    const ParsedSegment synack = parseSegment(l.side.captured[0]);
    EXPECT_EQ(synack.flags, HDR_SYN | HDR_ACK);
    EXPECT_EQ(synack.options, (std::vector<uint8_t>{0x02, 0x04, 0x02, 0x18}));
    // Unscaled: the largest window a 16-bit field holds.
    EXPECT_EQ(synack.wnd, 0xFFFF);
    EXPECT_FALSE(l.pcb()->flags & TF_WND_SCALE);
    EXPECT_EQ(l.pcb()->snd_scale, 0);
    EXPECT_EQ(l.pcb()->snd_wnd, 65535u);
}

TEST(LwtcpWire, EverySegmentOfAConnectionCarriesAValidChecksum) {
    SimLink link(7, {});
    link.a.capture = true;
    link.b.capture = true;
    link.open();
    ASSERT_TRUE(link.runUntil([&] { return link.b.accepted; }, 100));
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(tcp_write(link.a.pcb, data.data(), 3001, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_write(link.a.pcb, data.data() + 3001, 1999, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_TRUE(link.runUntil([&] { return link.b.received == 5000; }, 100));
    tcp_close(link.a.pcb);
    ASSERT_TRUE(link.runUntil([&] { return link.b.fins == 1; }, 100));
    link.step(10);
    size_t total = 0;
    for (const auto* side : {&link.a, &link.b}) {
        for (const auto& seg : side->captured) {
            EXPECT_TRUE(checksumValid(seg)) << "segment of " << seg.size() << " bytes";
            ++total;
        }
    }
    EXPECT_GE(total, 8u);
}

// --- Options -------------------------------------------------------------------------------------

struct MssCase {
    const char* name;
    std::vector<uint8_t> options;
    uint16_t expectedMss;
};

class LwtcpMss : public ::testing::TestWithParam<MssCase> {};

TEST_P(LwtcpMss, ReceivedOptionSetsTheSendMss) {
    Lone l(true);
    feed(l.pcb(), makeSegment(100, 0, HDR_SYN, 8000, GetParam().options));
    EXPECT_EQ(l.pcb()->state, SYN_RCVD);
    EXPECT_EQ(l.pcb()->mss, GetParam().expectedMss);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LwtcpMss,
    ::testing::Values(MssCase{"mss1460", {0x02, 0x04, 0x05, 0xB4}, 1420},
                      MssCase{"mss512", {0x02, 0x04, 0x02, 0x00}, 1420},
                      MssCase{"mss65535", {0x02, 0x04, 0xFF, 0xFF}, 1420}, MssCase{"none", {}, 536},
                      MssCase{"badLength", {0x02, 0x03, 0x05, 0xB4}, 536},
                      MssCase{"afterNops", {0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x01, 0x00}, 1420},
                      MssCase{"afterEnd", {0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x01, 0x00}, 536},
                      MssCase{"zeroLengthUnknown", {0x08, 0x00, 0x02, 0x04, 0x05, 0xB4}, 536},
                      MssCase{"truncated", {0x01, 0x01, 0x01, 0x02}, 536}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LwtcpOptions, WindowScaleIsClampedTo14) {
    Lone l(true);
    feed(l.pcb(), makeSegment(100, 0, HDR_SYN, 8000, {0x01, 0x03, 0x03, 20}));
    EXPECT_TRUE(l.pcb()->flags & TF_WND_SCALE);
    EXPECT_EQ(l.pcb()->snd_scale, 14);
    EXPECT_EQ(l.pcb()->rcv_scale, 6);
}

TEST(LwtcpOptions, WindowScaleOutsideTheSynIsIgnored) {
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), makeSegment(100, 0, HDR_SYN, 8000));
    ASSERT_EQ(l.pcb()->state, SYN_RCVD);
    // The handshake's ACK carries a window-scale option: too late.
    feed(l.pcb(), makeSegment(101, 1001, HDR_ACK, 9000, {0x01, 0x03, 0x03, 0x05}));
    EXPECT_EQ(l.pcb()->state, ESTABLISHED);
    EXPECT_TRUE(l.side.accepted);
    EXPECT_FALSE(l.pcb()->flags & TF_WND_SCALE);
    EXPECT_EQ(l.pcb()->snd_scale, 0);
    EXPECT_EQ(l.pcb()->snd_wnd, 9000u);
}

// RFC 7323: the window field of a SYN or SYN-ACK is never scaled; later ones are.
TEST(LwtcpOptions, WindowOfSynAndSynAckIsTakenUnscaled) {
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), kGoldenSyn);
    EXPECT_EQ(l.pcb()->snd_wnd, 61888u);
    EXPECT_EQ(l.pcb()->ssthresh, 61888u);
    feed(l.pcb(), makeSegment(6510, 1001, HDR_ACK, 3015));
    EXPECT_EQ(l.pcb()->state, ESTABLISHED);
    EXPECT_EQ(l.pcb()->snd_wnd, 192960u);

    tcp_iss_set(6510);
    Lone c;
    ASSERT_EQ(tcp_connect(c.pcb(), nullptr), ERR_OK);
    feed(c.pcb(), kGoldenSynAck);
    EXPECT_EQ(c.pcb()->state, ESTABLISHED);
    EXPECT_EQ(c.pcb()->snd_wnd, 61888u);
    EXPECT_EQ(c.pcb()->snd_scale, 6);
    EXPECT_EQ(c.pcb()->mss, 1420);
    EXPECT_EQ(c.pcb()->ssthresh, 14200u);
    EXPECT_EQ(c.pcb()->cwnd, 4380u);
    feed(c.pcb(), makeSegment(1001, 6510, HDR_ACK, 3015));
    EXPECT_EQ(c.pcb()->snd_wnd, 192960u);
}

// --- Input validation ----------------------------------------------------------------------------

TEST(LwtcpInput, MalformedSegmentsAreDroppedAndAHeaderOnlyAckIsValid) {
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), kGoldenSyn);
    ASSERT_EQ(l.side.captured.size(), 1u);
    const std::vector<uint8_t> ten(10, 0);
    feed(l.pcb(), ten);
    std::vector<uint8_t> offset3 = makeSegment(6510, 1001, HDR_ACK, 3015);
    offset3[8] = 0x30;
    feed(l.pcb(), offset3);
    std::vector<uint8_t> offsetTooLong = makeSegment(6510, 1001, HDR_ACK, 3015);
    offsetTooLong[8] = 0x60;  // 24 header bytes in a 16-byte segment
    feed(l.pcb(), offsetTooLong);
    EXPECT_EQ(l.pcb()->state, SYN_RCVD);
    EXPECT_EQ(l.side.captured.size(), 1u);
    // 16 bytes, data offset 4, ACK: a valid empty segment that completes the handshake.
    const std::vector<uint8_t> ack = makeSegment(6510, 1001, HDR_ACK, 3015);
    ASSERT_EQ(ack.size(), 16u);
    feed(l.pcb(), ack);
    EXPECT_EQ(l.pcb()->state, ESTABLISHED);
}

TEST(LwtcpInput, SegmentsForAClosedRecordAreIgnored) {
    Lone c;
    feed(c.pcb(), kGoldenSynAck);
    feed(c.pcb(), makeSegment(1, 2, HDR_RST, 3015));
    EXPECT_EQ(c.pcb()->state, CLOSED);
    EXPECT_TRUE(c.side.captured.empty());
    EXPECT_TRUE(c.side.errors.empty());
}

// A listener's SYN_RCVD time-out counts from the SYN, not from when it started listening.
TEST(LwtcpListen, SynAfterALongWaitGetsItsFullHandshakeTime) {
    Lone l(true);
    l.ticks(60000);  // 30 s of listening
    feed(l.pcb(), kGoldenSyn);
    ASSERT_EQ(l.pcb()->state, SYN_RCVD);
    l.ticks(19000);
    EXPECT_EQ(l.pcb()->state, SYN_RCVD);
    EXPECT_TRUE(l.side.errors.empty());
    l.ticks(2000);  // 20 s without the handshake's ACK
    EXPECT_EQ(l.pcb()->state, CLOSED);
    EXPECT_EQ(l.side.errors, std::vector<err_t>{ERR_ABRT});
}

// Out-of-order data is bounded however a sender slices it.
TEST(LwtcpReceive, OutOfOrderQueueIsBounded) {
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), kGoldenSyn);
    feed(l.pcb(), makeSegment(6510, 1001, HDR_ACK, 3015));
    ASSERT_EQ(l.pcb()->state, ESTABLISHED);
    // 3,000 one-byte segments, each with a gap in front of it.
    for (uint32_t i = 0; i < 3000; ++i) {
        feed(l.pcb(), makeSegment(6510 + 1 + 2 * i, 1001, HDR_ACK, 3015, {}, {0x42}));
    }
    size_t queued = 0;
    for (const tcp_seg* s = l.pcb()->ooseq; s != nullptr; s = s->next)
        ++queued;
    EXPECT_GT(queued, 100u);
    EXPECT_LE(queued, 1024u);
    EXPECT_EQ(l.side.received, 0u);
    // The first gap filled: everything in sequence behind it comes up.
    feed(l.pcb(), makeSegment(6510, 1001, HDR_ACK, 3015, {}, {0x41}));
    EXPECT_EQ(l.side.received, 2u);
}

// Pieces of one 60,000-byte stream arrive out of order, some more than once or overlapping what
// is held (a run held out of order is kept as few segments, each a chain of the datagrams'
// buffers): every byte comes up once, in order, and a long run stays a short queue.
using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;  // (offset, length), in arrival order

struct OoseqCase {
    const char* name;
    Pieces pieces;
    size_t queuedAtMost;  // segments on the out-of-order queue before the last piece (0: any)
};

class LwtcpOoseq : public ::testing::TestWithParam<OoseqCase> {};

// Pieces of 1,000 bytes from..to (exclusive), in order.
Pieces thousands(uint32_t from, uint32_t to) {
    Pieces out;
    for (uint32_t k = from; k < to; ++k)
        out.emplace_back(k * 1000, 1000);
    return out;
}

Pieces operator+(Pieces a, const Pieces& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(LwtcpOoseq, EveryByteComesUpOnceInOrder) {
    const OoseqCase& c = GetParam();
    tcp_iss_set(1000);
    Lone l(true);
    feed(l.pcb(), kGoldenSyn);
    feed(l.pcb(), makeSegment(6510, 1001, HDR_ACK, 3015));
    ASSERT_EQ(l.pcb()->state, ESTABLISHED);
    std::vector<uint8_t> stream(60000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>(i * 13 + i / 251);
    std::vector<uint8_t> got;
    l.side.onData = [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); };
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        const auto [offset, length] = c.pieces[i];
        if (i + 1 == c.pieces.size() && c.queuedAtMost > 0) {
            size_t queued = 0;
            for (const tcp_seg* s = l.pcb()->ooseq; s != nullptr; s = s->next)
                ++queued;
            EXPECT_LE(queued, c.queuedAtMost);
        }
        feed(l.pcb(), makeSegment(6510 + offset, 1001, HDR_ACK, 3015, {},
                                  std::vector<uint8_t>(stream.begin() + offset,
                                                       stream.begin() + offset + length)));
    }
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_EQ(got, stream);
    EXPECT_EQ(l.pcb()->ooseq, nullptr);
    EXPECT_EQ(l.pcb()->rcv_nxt, 6510u + 60000u);
}

Pieces alternate() {
    Pieces v;
    for (uint32_t k = 2; k < 60; k += 2)
        v.emplace_back(k * 1000, 1000);
    for (uint32_t k = 1; k < 60; k += 2)
        v.emplace_back(k * 1000, 1000);
    v.emplace_back(0, 1000);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LwtcpOoseq,
    ::testing::Values(
        // 59 pieces behind one hole: a run of 59,000 bytes in one segment.
        OoseqCase{"oneLongRun", thousands(1, 60) + thousands(0, 1), 1},
        // Copies of pieces inside the run, and of a stretch across several of them.
        OoseqCase{"copiesInsideARun",
                  thousands(1, 60) + Pieces{{10000, 1000},
                                            {30000, 1000},
                                            {5500, 3000},
                                            {1000, 1000},
                                            {58000, 2000},
                                            {0, 1000}},
                  1},
        // Two runs; a piece overlapping the end of one, the gap and the start of the other; a
        // piece overlapping the end of the last run and going beyond it.
        OoseqCase{"overlapsAcrossRuns",
                  thousands(2, 20) + thousands(30, 50) +
                      Pieces{{15500, 20000}, {49500, 1500}, {51000, 9000}, {1000, 1000}, {0, 1000}},
                  0},
        // Last piece first: each arrival lands in front of what is held.
        OoseqCase{"backwards",
                  Pieces{{59000, 1000}, {40000, 19000}, {20000, 20000}, {1000, 19000}, {0, 1000}},
                  4},
        // Every other piece, then the ones between (each fills a hole), then the first.
        OoseqCase{"alternate", alternate(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Writing -------------------------------------------------------------------------------------

struct Established {
    SimLink link;
    explicit Established(uint64_t seed = 1, Impairment imp = {}) : link(seed, imp) { link.open(); }
    bool up() {
        return link.runUntil([&] { return link.a.connected && link.b.accepted; }, 200);
    }
};

TEST(LwtcpWrite, WritesFillSegmentsUpToTheMss) {
    Established e;
    ASSERT_TRUE(e.up());
    e.link.a.capture = true;
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(tcp_write(e.link.a.pcb, data.data(), 1024, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_write(e.link.a.pcb, data.data() + 1024, 1024, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(e.link.a.pcb->snd_buf, kTcpSndBuf - 2048);
    ASSERT_EQ(tcp_output(e.link.a.pcb), ERR_OK);
    ASSERT_EQ(e.link.a.captured.size(), 2u);
    const ParsedSegment s1 = parseSegment(e.link.a.captured[0]);
    const ParsedSegment s2 = parseSegment(e.link.a.captured[1]);
    EXPECT_EQ(s1.data.size(), 1420u);
    EXPECT_EQ(s2.data.size(), 628u);
    EXPECT_EQ(s2.seq, s1.seq + 1420);
    std::vector<uint8_t> joined = s1.data;
    joined.insert(joined.end(), s2.data.begin(), s2.data.end());
    EXPECT_EQ(joined, data);
    EXPECT_TRUE(s2.flags & HDR_PSH);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.a.acked == 2048; }, 100));
    EXPECT_EQ(e.link.a.pcb->snd_buf, kTcpSndBuf);
}

TEST(LwtcpWrite, NagleHoldsASmallSegmentWhileDataIsUnacknowledged) {
    Established e;
    ASSERT_TRUE(e.up());
    tcp_nagle_enable(e.link.a.pcb);
    e.link.a.capture = true;
    const uint8_t bytes[300] = {};
    ASSERT_EQ(tcp_write(e.link.a.pcb, bytes, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(e.link.a.pcb);
    ASSERT_EQ(e.link.a.captured.size(), 1u);
    // Two more small writes coalesce and wait for the ACK of the first.
    ASSERT_EQ(tcp_write(e.link.a.pcb, bytes, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_write(e.link.a.pcb, bytes, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(e.link.a.pcb);
    EXPECT_EQ(e.link.a.captured.size(), 1u);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.received == 300; }, 100));
    std::vector<size_t> sizes;
    for (const auto& seg : e.link.a.captured) {
        const size_t n = parseSegment(seg).data.size();
        if (n > 0)
            sizes.push_back(n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 200}));
}

TEST(LwtcpWrite, StateAndBufferLimits) {
    Lone closed;
    const uint8_t byte = 0;
    EXPECT_EQ(tcp_write(closed.pcb(), &byte, 1, TCP_WRITE_FLAG_COPY), ERR_CONN);
    Lone listening(true);
    EXPECT_EQ(tcp_write(listening.pcb(), &byte, 1, TCP_WRITE_FLAG_COPY), ERR_CONN);

    Established e;
    ASSERT_TRUE(e.up());
    std::vector<uint8_t> chunk(60000, 1);
    uint32_t written = 0;
    while (e.link.a.pcb->snd_buf >= chunk.size()) {
        ASSERT_EQ(tcp_write(e.link.a.pcb, chunk.data(), 60000, TCP_WRITE_FLAG_COPY), ERR_OK);
        written += 60000;
    }
    EXPECT_EQ(e.link.a.pcb->snd_buf, kTcpSndBuf - written);
    const uint16_t tooMuch = static_cast<uint16_t>(e.link.a.pcb->snd_buf + 1);
    EXPECT_EQ(tcp_write(e.link.a.pcb, chunk.data(), tooMuch, TCP_WRITE_FLAG_COPY), ERR_MEM);
    EXPECT_TRUE(e.link.a.pcb->flags & TF_NAGLEMEMERR);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.received == written; }, 2000));
    tcp_close(e.link.a.pcb);
    EXPECT_EQ(e.link.a.pcb->state, FIN_WAIT_1);
    EXPECT_EQ(tcp_write(e.link.a.pcb, &byte, 1, TCP_WRITE_FLAG_COPY), ERR_CONN);
}

// --- Receive window ------------------------------------------------------------------------------

// Reopening the window sends an ACK at once only when the window that can be announced grew by
// 48,240 bytes or more since the last announcement.
struct ThresholdCase {
    std::vector<uint16_t> recveds;
    std::vector<int> immediateAcks;  // after each tcp_recved
};

class LwtcpWindowUpdate : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LwtcpWindowUpdate, Threshold) {
    Established e;
    e.link.b.autoRecved = false;
    ASSERT_TRUE(e.up());
    std::vector<uint8_t> data(60000, 0x5A);
    ASSERT_EQ(tcp_write(e.link.a.pcb, data.data(), 60000, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.received == 60000; }, 1000));
    e.link.step(20);  // delayed ACKs are out
    e.link.b.capture = true;
    for (size_t i = 0; i < GetParam().recveds.size(); ++i) {
        const uint64_t before = e.link.b.segmentsOut;
        tcp_recved(e.link.b.pcb, GetParam().recveds[i]);
        EXPECT_EQ(e.link.b.segmentsOut - before, static_cast<uint64_t>(GetParam().immediateAcks[i]))
            << "after tcp_recved #" << i;
    }
    if (!e.link.b.captured.empty()) {
        const ParsedSegment ack = parseSegment(e.link.b.captured.back());
        EXPECT_EQ(ack.flags, HDR_ACK);
        EXPECT_EQ(ack.wnd, e.link.b.pcb->rcv_wnd >> 6);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LwtcpWindowUpdate,
                         ::testing::Values(ThresholdCase{{48239}, {0}}, ThresholdCase{{48240}, {1}},
                                           ThresholdCase{{48239, 1}, {0, 1}},
                                           ThresholdCase{{20000, 20000, 8240}, {0, 0, 1}}));

TEST(LwtcpWindow, ClosedWindowIsProbedAndTransferResumes) {
    Established e;
    e.link.b.autoRecved = false;
    ASSERT_TRUE(e.up());
    e.link.a.capture = true;
    const uint64_t total = 300000;
    uint64_t written = 0;
    std::vector<uint8_t> chunk(8192);
    auto pump = [&] {
        while (written < total && e.link.a.pcb != nullptr) {
            const auto n = static_cast<uint16_t>(
                std::min<uint64_t>({chunk.size(), total - written, e.link.a.pcb->snd_buf}));
            if (n == 0)
                break;
            for (uint16_t i = 0; i < n; ++i)
                chunk[i] = static_cast<uint8_t>((written + i) % 251);
            if (tcp_write(e.link.a.pcb, chunk.data(), n, TCP_WRITE_FLAG_COPY) != ERR_OK)
                break;
            written += n;
        }
    };
    std::vector<uint8_t> got;
    e.link.b.onData = [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); };
    e.link.a.onSent = pump;
    pump();
    // The reader takes nothing: its window fills and closes (to less than a segment), and the
    // sender starts probing it.
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.a.pcb->persist_backoff > 0; }, 5000));
    e.link.step(200);
    const uint64_t stalled = e.link.b.received;
    EXPECT_GE(stalled, kTcpWnd - 1420);
    EXPECT_LE(stalled, kTcpWnd);
    e.link.step(1000);
    EXPECT_EQ(e.link.b.received, stalled);
    const size_t probes = static_cast<size_t>(
        std::count_if(e.link.a.captured.begin(), e.link.a.captured.end(),
                      [](const auto& s) { return parseSegment(s).data.size() == 1; }));
    EXPECT_GE(probes, 3u);
    EXPECT_TRUE(e.link.a.errors.empty());
    // The reader catches up: the window opens and the rest arrives.
    e.link.b.autoRecved = true;
    for (uint64_t left = e.link.b.received; left > 0;) {
        const auto n = static_cast<uint16_t>(std::min<uint64_t>(left, 60000));
        tcp_recved(e.link.b.pcb, n);
        left -= n;
    }
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.received == total; }, 20000));
    ASSERT_EQ(got.size(), total);
    for (uint64_t i = 0; i < total; ++i) {
        ASSERT_EQ(got[i], static_cast<uint8_t>(i % 251)) << "byte " << i;
    }
}

// --- Receiving -----------------------------------------------------------------------------------

TEST(LwtcpReceive, RefusedDataIsOfferedAgainAndTheFinFollowsIt) {
    Established e;
    ASSERT_TRUE(e.up());
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> got;
    e.link.b.onData = [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); };
    e.link.b.refuse = true;
    ASSERT_EQ(tcp_write(e.link.a.pcb, data.data(), 3000, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_close(e.link.a.pcb);
    e.link.step(30);
    EXPECT_EQ(e.link.b.received, 0u);
    EXPECT_NE(e.link.b.pcb->refused_data, nullptr);
    EXPECT_EQ(e.link.b.fins, 0);
    e.link.b.refuse = false;
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.fins == 1; }, 5000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(e.link.b.pcb->state, CLOSE_WAIT);
}

TEST(LwtcpReceive, ReassembledDataComesInPiecesOfAtMost65535Bytes) {
    Established e;
    ASSERT_TRUE(e.up());
    // Lose the first data segment once: everything behind it waits out of order.
    bool lost = false;
    e.link.a.dropIf = [&](const std::vector<uint8_t>& seg) {
        if (!lost && parseSegment(seg).data.size() > 0)
            return lost = true;
        return false;
    };
    size_t largest = 0;
    std::vector<uint8_t> got;
    e.link.b.onData = [&](const uint8_t* p, size_t n) {
        largest = std::max(largest, n);
        got.insert(got.end(), p, p + n);
    };
    // Open the congestion window first so that a whole receive window is in flight at once.
    e.link.a.pcb->cwnd = kTcpWnd;
    e.link.a.pcb->ssthresh = kTcpWnd;
    e.link.a.pcb->snd_wnd = kTcpWnd;
    std::vector<uint8_t> data(180000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    for (size_t off = 0; off < data.size(); off += 60000) {
        ASSERT_EQ(tcp_write(e.link.a.pcb, data.data() + off, 60000, TCP_WRITE_FLAG_COPY), ERR_OK);
    }
    ASSERT_TRUE(e.link.runUntil([&] { return got.size() == data.size(); }, 20000));
    EXPECT_EQ(got, data);
    EXPECT_LE(largest, 65535u);
    EXPECT_GT(largest, 60000u);
}

// --- Closing and resets --------------------------------------------------------------------------

TEST(LwtcpClose, FinGivesTheReceiverANullBufferOnceAndBothSidesClose) {
    Established e;
    ASSERT_TRUE(e.up());
    ASSERT_EQ(tcp_close(e.link.a.pcb), ERR_OK);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.fins == 1; }, 100));
    e.link.step(50);
    EXPECT_EQ(e.link.b.fins, 1);
    EXPECT_EQ(e.link.b.pcb->state, CLOSE_WAIT);
    EXPECT_EQ(e.link.a.pcb->state, FIN_WAIT_2);
    ASSERT_EQ(tcp_close(e.link.b.pcb), ERR_OK);
    EXPECT_EQ(e.link.b.pcb->state, LAST_ACK);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.pcb->state == CLOSED; }, 100));
    EXPECT_EQ(e.link.a.pcb->state, TIME_WAIT);
    // Closed by its user: no error for b.
    EXPECT_TRUE(e.link.b.errors.empty());
    EXPECT_TRUE(e.link.a.errors.empty());
    // TIME_WAIT ends after 60,000 slow ticks (120 s).
    e.link.step(119000);
    EXPECT_EQ(e.link.a.pcb->state, TIME_WAIT);
    e.link.step(2000);
    EXPECT_EQ(e.link.a.pcb->state, CLOSED);
    EXPECT_EQ(e.link.a.errors, std::vector<err_t>{ERR_ABRT});
}

TEST(LwtcpClose, PeerClosingCompletelyReportsClosed) {
    Established e;
    ASSERT_TRUE(e.up());
    // b answers the FIN with its own, a's user never closes its receive side.
    e.link.b.onFin = [&] { tcp_close(e.link.b.pcb); };
    ASSERT_EQ(tcp_shutdown(e.link.a.pcb, 0, 1), ERR_OK);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.a.fins == 1; }, 100));
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.pcb->state == CLOSED; }, 100));
    EXPECT_TRUE(e.link.b.errors.empty());
    EXPECT_EQ(e.link.a.pcb->state, TIME_WAIT);
}

TEST(LwtcpClose, UnreadDataResetsInsteadOfSendingAFin) {
    Established e;
    e.link.b.autoRecved = false;
    ASSERT_TRUE(e.up());
    const uint8_t bytes[100] = {};
    ASSERT_EQ(tcp_write(e.link.a.pcb, bytes, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_TRUE(e.link.runUntil([&] { return e.link.b.received == 100; }, 100));
    e.link.step(10);
    e.link.b.capture = true;
    ASSERT_EQ(tcp_close(e.link.b.pcb), ERR_OK);
    EXPECT_EQ(e.link.b.pcb->state, TIME_WAIT);
    e.link.step(10);
    for (const auto& seg : e.link.b.captured)
        EXPECT_FALSE(parseSegment(seg).flags & HDR_FIN);
    // No reset goes out either: the peer still believes in the connection.
    EXPECT_EQ(e.link.a.pcb->state, ESTABLISHED);
    EXPECT_EQ(e.link.a.fins, 0);
}

TEST(LwtcpClose, ClosingUnstartedOrConnectingRecordsFreesThem) {
    // Under AddressSanitizer a leak or a double free would fail these.
    tcp_pcb* fresh = tcp_new();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(tcp_close(fresh), ERR_OK);
    tcp_pcb* listener = tcp_new();
    listener->state = LISTEN;
    EXPECT_EQ(tcp_close(listener), ERR_OK);
    Side s;
    s.pcb = tcp_new();
    SimLink::attach(s);
    ASSERT_EQ(tcp_connect(s.pcb, nullptr), ERR_OK);
    EXPECT_EQ(tcp_connect(s.pcb, nullptr), ERR_CONN);
    EXPECT_EQ(tcp_close(s.pcb), ERR_OK);
    EXPECT_EQ(tcp_shutdown(nullptr, 1, 1), ERR_ARG);
}

TEST(LwtcpReset, AcceptableResetIsReportedOnceAndLeavesTheRecord) {
    Established e;
    ASSERT_TRUE(e.up());
    e.link.a.capture = true;
    const uint32_t rcvNxt = e.link.a.pcb->rcv_nxt;
    // In the window but not exact: only an ACK comes back.
    feed(e.link.a.pcb, makeSegment(rcvNxt + 100, 0, HDR_RST, 3015));
    EXPECT_EQ(e.link.a.pcb->state, ESTABLISHED);
    EXPECT_TRUE(e.link.a.errors.empty());
    ASSERT_FALSE(e.link.a.captured.empty());
    EXPECT_EQ(parseSegment(e.link.a.captured.back()).ack, rcvNxt);
    // Outside the window: ignored.
    feed(e.link.a.pcb, makeSegment(rcvNxt + 500000, 0, HDR_RST, 3015));
    EXPECT_TRUE(e.link.a.errors.empty());
    // Exact: the connection is reset.
    feed(e.link.a.pcb, makeSegment(rcvNxt, 0, HDR_RST, 3015));
    EXPECT_EQ(e.link.a.errors, std::vector<err_t>{ERR_RST});
    EXPECT_EQ(e.link.a.pcb->state, CLOSED);
    e.link.step(500);
    EXPECT_EQ(e.link.a.errors.size(), 1u);
}

TEST(LwtcpReset, ResetWhileConnectingMustAcknowledgeTheSyn) {
    Lone c;
    ASSERT_EQ(tcp_connect(c.pcb(), nullptr), ERR_OK);
    const uint32_t sndNxt = c.pcb()->snd_nxt;
    feed(c.pcb(), makeSegment(0, sndNxt + 5, HDR_RST | HDR_ACK, 3015));
    EXPECT_TRUE(c.side.errors.empty());
    feed(c.pcb(), makeSegment(0, sndNxt, HDR_RST | HDR_ACK, 3015));
    EXPECT_EQ(c.side.errors, std::vector<err_t>{ERR_RST});
    EXPECT_EQ(c.pcb()->state, CLOSED);
}

// --- Retransmission ------------------------------------------------------------------------------

TEST(LwtcpRetransmit, UnansweredSynGivesUpAfterSixRetransmissionsAndReportsOnce) {
    Lone c;
    ASSERT_EQ(tcp_connect(c.pcb(), nullptr), ERR_OK);
    c.ticks(60000);  // 60 s
    const auto syns = std::count_if(c.side.captured.begin(), c.side.captured.end(),
                                    [](const auto& s) { return parseSegment(s).flags & HDR_SYN; });
    EXPECT_EQ(syns, 7);
    EXPECT_EQ(c.side.errors, std::vector<err_t>{ERR_ABRT});
    EXPECT_EQ(c.pcb()->state, CLOSED);
    // The record is still there for its user to remove.
    EXPECT_EQ(c.pcb()->unacked, nullptr);
}

// The retransmission time-out doubles up to 1500 << 7 slow ticks; 16-bit timer fields would
// overflow on the way.
TEST(LwtcpRetransmit, BackOffReachesLongTimeOutsAndGivesUpOnce) {
    Established e;
    ASSERT_TRUE(e.up());
    e.link.step(10);
    tcp_pcb* pcb = e.link.a.pcb;
    // A fresh estimator: smoothed RTT 0, variance 1500 ticks.
    pcb->sa = 0;
    pcb->sv = 1500;
    pcb->rto = 1500;
    e.link.a.cut = true;
    e.link.a.capture = true;
    const uint8_t bytes[500] = {};
    ASSERT_EQ(tcp_write(pcb, bytes, 500, TCP_WRITE_FLAG_COPY), ERR_OK);
    int32_t largestRto = 0;
    for (int i = 0; i < 200000 && e.link.a.errors.empty(); ++i) {
        e.link.step();
        largestRto = std::max(largestRto, pcb->rto);
    }
    std::vector<uint64_t> times;
    for (size_t i = 0; i < e.link.a.captured.size(); ++i) {
        if (parseSegment(e.link.a.captured[i]).data.size() == 500) {
            times.push_back(e.link.a.capturedAt[i]);
        }
    }
    ASSERT_EQ(times.size(), 7u);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    EXPECT_EQ(gaps, (std::vector<uint64_t>{3000, 6000, 12000, 24000, 48000, 96000}));
    EXPECT_EQ(largestRto, 1500 << 6);
    EXPECT_EQ(e.link.a.errors, std::vector<err_t>{ERR_ABRT});
    e.link.step(10000);
    EXPECT_EQ(e.link.a.errors.size(), 1u);
    EXPECT_EQ(pcb->state, CLOSED);
}

TEST(LwtcpRetransmit, LostSegmentsAreRecoveredByFastRetransmit) {
    Established e;
    ASSERT_TRUE(e.up());
    int dataSeen = 0;
    e.link.a.dropIf = [&](const std::vector<uint8_t>& seg) {
        // Lose the third data segment once.
        return parseSegment(seg).data.size() > 0 && ++dataSeen == 3;
    };
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> got;
    e.link.b.onData = [&](const uint8_t* p, size_t n) { got.insert(got.end(), p, p + n); };
    ASSERT_EQ(tcp_write(e.link.a.pcb, data.data(), 40000, TCP_WRITE_FLAG_COPY), ERR_OK);
    // Well before the 3 s retransmission time-out.
    ASSERT_TRUE(e.link.runUntil([&] { return got.size() == data.size(); }, 1000));
    EXPECT_EQ(got, data);
}

// --- Callbacks and lifetime ----------------------------------------------------------------------

TEST(LwtcpAccept, WithoutAnAcceptCallbackTheConnectionIsAborted) {
    SimLink link(3, {});
    link.open();
    tcp_accept(link.b.pcb, nullptr);
    link.step(50);
    EXPECT_EQ(link.b.errors, std::vector<err_t>{ERR_ABRT});
    EXPECT_EQ(link.b.pcb->state, CLOSED);
    EXPECT_FALSE(link.b.accepted);
}

TEST(LwtcpAccept, ARefusingAcceptCallbackAbortsTheConnection) {
    SimLink link(3, {});
    link.b.onAccept = [] { return ERR_MEM; };
    link.open();
    link.step(50);
    EXPECT_TRUE(link.b.accepted);
    EXPECT_EQ(link.b.errors, std::vector<err_t>{ERR_ABRT});
    EXPECT_EQ(link.b.pcb->state, CLOSED);
}

// A user may end (remove and free) its connection inside any of the engine's callbacks; the
// engine frees the record when it is done with it. AddressSanitizer checks the rest.
enum class EndIn { Connected, Accept, Data, Fin, Sent, Error };

class LwtcpLifetime : public ::testing::TestWithParam<EndIn> {};

TEST_P(LwtcpLifetime, UserEndsTheConnectionInsideACallback) {
    SimLink link(5, {});
    bool ended = false;
    auto endA = [&] {
        SimLink::release(link.a);
        ended = true;
    };
    auto endB = [&] {
        SimLink::release(link.b);
        ended = true;
    };
    switch (GetParam()) {
        case EndIn::Connected:
            link.a.onConnected = endA;
            break;
        case EndIn::Accept:
            link.b.onAccept = [&] {
                endB();
                return ERR_OK;
            };
            break;
        case EndIn::Data:
            link.b.onData = [&](const uint8_t*, size_t) { endB(); };
            break;
        case EndIn::Fin:
            link.b.onFin = endB;
            break;
        case EndIn::Sent:
            link.a.onSent = endA;
            break;
        case EndIn::Error:
            link.a.onError = [&](err_t) { endA(); };
            break;
    }
    link.open();
    link.step(20);
    std::vector<uint8_t> data(100000, 7);
    if (link.a.pcb != nullptr && link.a.pcb->state == ESTABLISHED) {
        tcp_write(link.a.pcb, data.data(), 60000, TCP_WRITE_FLAG_COPY);
    }
    link.step(20);
    if (GetParam() == EndIn::Fin && link.a.pcb != nullptr)
        tcp_close(link.a.pcb);
    if (GetParam() == EndIn::Error && link.a.pcb != nullptr) {
        feed(link.a.pcb, makeSegment(link.a.pcb->rcv_nxt, 0, HDR_RST, 3015));
    }
    link.step(200);
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Table, LwtcpLifetime,
                         ::testing::Values(EndIn::Connected, EndIn::Accept, EndIn::Data, EndIn::Fin,
                                           EndIn::Sent, EndIn::Error));

TEST(LwtcpApi, NullConnectionIsNeverUsed) {
    const uint8_t byte = 0;
    EXPECT_EQ(tcp_write(nullptr, &byte, 1, TCP_WRITE_FLAG_COPY), ERR_ARG);
    EXPECT_EQ(tcp_output(nullptr), ERR_ARG);
    EXPECT_EQ(tcp_connect(nullptr, nullptr), ERR_ARG);
    EXPECT_EQ(tcp_close(nullptr), ERR_ARG);
    EXPECT_EQ(tcp_txnow(nullptr), ERR_ARG);
    tcp_recved(nullptr, 10);
    tcp_tmr(nullptr);
    tcp_pcb_remove(nullptr);
    tcp_abort(nullptr);
    tcp_arg(nullptr, nullptr);
    tcp_recv(nullptr, nullptr);
    tcp_input(buf_from_bytes(kGoldenSyn.data(), kGoldenSyn.size()), nullptr);
    tcp_input(nullptr, nullptr);
    EXPECT_STREQ(tcp_debug_state_str(ESTABLISHED), "ESTABLISHED");
}

TEST(LwtcpIss, EachConnectionAddsItsTicksToTheCounter) {
    tcp_iss_set(6510);
    Lone first;       // takes 6510 with 0 ticks
    first.ticks(20);  // 10 slow ticks
    ASSERT_EQ(first.pcb()->ticks, 10u);
    ASSERT_EQ(tcp_connect(first.pcb(), nullptr), ERR_OK);
    EXPECT_EQ(parseSegment(first.side.captured.at(0)).seq, 6510u + 10 - 1);
    EXPECT_EQ(tcp_iss_peek(), 6520u);
    Lone second;
    ASSERT_EQ(tcp_connect(second.pcb(), nullptr), ERR_OK);
    EXPECT_EQ(parseSegment(second.side.captured.at(0)).seq, 6520u - 1);
}

// Received bytes of every length a segment can have come back whole, in buffers that are reused
// once freed; buffers may be freed on another thread than the one that made them, also after
// that thread has ended (its reuse list is gone by then).
TEST(LwtcpBuffers, BytesOfEveryLengthComeBackAndBuffersCrossThreads) {
    const size_t lengths[] = {0, 1, 255, 256, 1460, 1984, 1985, 9000, 65535};
    auto bytesOf = [](size_t n, int salt) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(salt));
        return v;
    };
    auto makeAll = [&](int salt) {
        std::vector<pbuf*> made;
        for (const size_t n : lengths) {
            const std::vector<uint8_t> v = bytesOf(n, salt);
            made.push_back(buf_from_bytes(v.data(), v.size()));
        }
        return made;
    };
    auto checkAndFree = [&](const std::vector<pbuf*>& made, int salt) {
        for (size_t k = 0; k < made.size(); ++k) {
            SCOPED_TRACE(lengths[k]);
            ASSERT_NE(made[k], nullptr);
            std::vector<uint8_t> out(lengths[k] + 1, 0xEE);
            ASSERT_EQ(buf_chain_len(made[k]), lengths[k]);
            ASSERT_EQ(buf_copy(made[k], out.data(), out.size()), lengths[k]);
            out.pop_back();
            EXPECT_EQ(out, bytesOf(lengths[k], salt));
            buf_free(made[k]);
        }
    };
    for (int round = 0; round < 3; ++round)  // freed buffers are made again
        checkAndFree(makeAll(round), round);
    EXPECT_EQ(buf_from_bytes(nullptr, 65536), nullptr);

    // Made on a thread that ends before they are freed here, and made here and freed on a thread.
    std::vector<pbuf*> fromThread;
    std::thread([&] { fromThread = makeAll(5); }).join();
    checkAndFree(fromThread, 5);
    const std::vector<pbuf*> fromHere = makeAll(6);
    std::thread([&] { checkAndFree(fromHere, 6); }).join();
    checkAndFree(makeAll(7), 7);
}

}  // namespace
}  // namespace lwtcp_test
