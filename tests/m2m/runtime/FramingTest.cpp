// CBasePacket masking and BaseReliableClient's cutting of received bytes into frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "FakeStream.h"

namespace {

std::string hex(const char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string wire(int command, const std::string& payload) {
    CBasePacket p(command, static_cast<int>(payload.size()), payload.data());
    return std::string(p.getRawPacketPtr(), static_cast<size_t>(p.getRawPacketLength()));
}

std::string header(int command, int length) {
    std::string h(8, '\0');
    std::memcpy(&h[0], &command, 4);
    std::memcpy(&h[4], &length, 4);
    return h;
}

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
    return s;
}

struct Received {
    int command;
    std::string payload;
    bool nullData;
};

// A stream whose packet callback (or, for a frame reader, frame callback: the payload unmasked
// here) records every frame.
struct Recorder {
    FakeStream stream;
    std::vector<Received> packets;
    int disconnects = 0;
    explicit Recorder(bool frameReader = false) {
        stream.packetCallback = [this](const BaseReliableClient*, const CBasePacket& p) {
            packets.push_back({p.GetCommandID(),
                               p.GetData() ? std::string(p.GetData(), p.GetLength()) : "",
                               p.GetData() == nullptr});
        };
        if (frameReader) {
            stream.frameCallback = [this](const BaseReliableClient*, int command,
                                          const char* masked, int length) {
                std::string payload(masked, static_cast<size_t>(length));
                CBasePacket::GetDataThruMask(payload.data(), length);
                packets.push_back({command, payload, length == 0});
            };
        }
        stream.disconnectCallback = [this](const BaseReliableClient*) { ++disconnects; };
    }
};

}  // namespace

TEST(M2MBasePacket, MasksEveryGroupButTheLast) {
    struct Case {
        int length;
        const char* wireHex;  // frame of an all-zero payload, command 7
    };
    const Case cases[] = {
        {0, "0700000000000000"},
        {1, "070000000100000000"},
        {4, "070000000400000000000000"},
        {5, "07000000050000002e6c000000"},
        {8, "07000000080000002e6c000000000000"},
        {9, "07000000090000002e6c00002e6c000000"},
    };
    for (const Case& c : cases) {
        const std::string zeros(static_cast<size_t>(c.length), '\0');
        CBasePacket p(7, c.length, zeros.data());
        EXPECT_EQ(hex(p.getRawPacketPtr(), static_cast<size_t>(p.getRawPacketLength())), c.wireHex)
            << "length " << c.length;
        EXPECT_EQ(p.GetLength(), c.length);
        EXPECT_EQ(p.GetData() == nullptr, c.length == 0);
    }
}

TEST(M2MBasePacket, MaskingIsItsOwnInverse) {
    for (int length : {1, 3, 4, 5, 7, 8, 9, 16, 17, 1000}) {
        const std::string plain = pattern(static_cast<size_t>(length));
        CBasePacket sent(3, length, plain.data());
        CBasePacket received(3, length, sent.GetData());
        ASSERT_EQ(std::string(received.GetData(), length), plain) << length;
        std::string copy = plain;
        CBasePacket::GetDataThruMask(copy.data(), length);
        CBasePacket::GetDataThruMask(copy.data(), length);
        EXPECT_EQ(copy, plain);
    }
    CBasePacket::GetDataThruMask(nullptr, 10);  // nothing happens
}

// The mask works on whole words; its bytes must be those of the group rule (the first two bytes
// of every 4-byte group but the last), for every length and at any alignment.
TEST(M2MBasePacket, MaskMatchesTheGroupRuleAtEveryLengthAndAlignment) {
    std::vector<char> source(300);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 37 + 11);
    for (int offset = 0; offset < 3; ++offset) {
        for (int length = 0; length <= 260; ++length) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
            std::vector<char> ours(source), expected(source);
            CBasePacket::GetDataThruMask(ours.data() + offset, length);
            for (int g = 0; length > 4 && g < (length + 3) / 4 - 1; ++g) {
                expected[offset + 4 * g] ^= 0x2E;
                expected[offset + 4 * g + 1] ^= 0x6C;
            }
            ASSERT_EQ(ours, expected);
            // Copied into another buffer: the same bytes there, the source as it was, and
            // nothing written past the length.
            std::vector<char> copy(source.size(), '\x55');
            CBasePacket::CopyThruMask(copy.data() + offset, source.data() + offset, length);
            std::vector<char> expectedCopy(source.size(), '\x55');
            std::copy(expected.begin() + offset, expected.begin() + offset + length,
                      expectedCopy.begin() + offset);
            ASSERT_EQ(copy, expectedCopy);
        }
    }
}

TEST(M2MBasePacket, HeaderNeedsEightBytes) {
    int command = -1, length = -1;
    const std::string h = header(0x1234, 99);
    EXPECT_FALSE(CBasePacket::getHeaderInfo(h.data(), 7, command, length));
    EXPECT_EQ(command, -1);
    EXPECT_TRUE(CBasePacket::getHeaderInfo(h.data(), 8, command, length));
    EXPECT_EQ(command, 0x1234);
    EXPECT_EQ(length, 99);
}

TEST(M2MBasePacket, CopiesAreIndependent) {
    CBasePacket a(5, 6, "hello");
    CBasePacket b = a;
    CBasePacket c(1, 0, nullptr);
    c = b;
    EXPECT_EQ(std::string(c.getRawPacketPtr(), 14), std::string(a.getRawPacketPtr(), 14));
}

TEST(M2MFraming, SendBasePacketWritesOneFrame) {
    FakeStream s;
    s.SendBasePacket(100, 6, "hello");  // text payloads carry their NUL
    EXPECT_EQ(s.sent, wire(100, std::string("hello", 6)));
    EXPECT_EQ(s.getSentBytes(), 14u);
    s.sent.clear();
    s.SendBasePacket(101, 0, nullptr);
    EXPECT_EQ(s.sent, header(101, 0));
    s.sent.clear();
    s.SendBasePacket(102, CBasePacket::MaxPayloadLength + 1ul, "x");  // dropped, never read
    EXPECT_TRUE(s.sent.empty());
}

TEST(M2MFraming, CutsFramesAcrossAndWithinChunks) {
    const std::string a = wire(1, pattern(13, 1));
    const std::string b = wire(2, "");
    const std::string c = wire(3, pattern(5, 3));
    const std::string all = a + b + c;

    struct Split {
        const char* name;
        std::vector<size_t> cuts;  // chunk boundaries inside `all`
    };
    const std::vector<Split> splits = {
        {"one chunk", {}},
        {"header split in three", {3, 6}},
        {"every byte", {}},
        {"boundary at frame end", {a.size(), a.size() + b.size()}},
        {"inside payload", {a.size() - 2}},
        // a read that finishes a waiting frame also brings whole frames and the start of one
        {"finish, whole, start", {a.size() - 2, a.size() + b.size() + 3}},
    };
    // Both deliveries: a packet (copied, unmasked) or the frame as it arrived.
    for (bool frameReader : {false, true}) {
        for (const Split& split : splits) {
            SCOPED_TRACE(frameReader ? "frame callback" : "packet callback");
            Recorder r(frameReader);
            std::vector<size_t> cuts = split.cuts;
            if (std::string(split.name) == "every byte") {
                for (size_t i = 1; i < all.size(); ++i)
                    cuts.push_back(i);
            }
            size_t from = 0;
            for (size_t cut : cuts) {
                r.stream.feed(all.substr(from, cut - from));
                from = cut;
            }
            r.stream.feed(all.substr(from));
            ASSERT_EQ(r.packets.size(), 3u) << split.name;
            EXPECT_EQ(r.packets[0].command, 1);
            EXPECT_EQ(r.packets[0].payload, pattern(13, 1)) << split.name;
            EXPECT_EQ(r.packets[1].command, 2);
            EXPECT_TRUE(r.packets[1].nullData);
            EXPECT_EQ(r.packets[2].payload, pattern(5, 3)) << split.name;
            EXPECT_EQ(r.stream.getReceivedBytes(), all.size());
            EXPECT_EQ(r.disconnects, 0);
        }
    }
}

// framesDoneCallback follows the last frame a chunk completes (one finished from the buffer and
// the whole ones behind it), once per such chunk, and never a chunk that completes none.
TEST(M2MFraming, FramesDoneFollowsTheLastFrameOfAChunk) {
    Recorder r(true);
    std::vector<size_t> doneAfter;  // frames delivered when it ran
    r.stream.framesDoneCallback = [&] { doneAfter.push_back(r.packets.size()); };
    const std::string a = wire(1, pattern(13, 1)), b = wire(2, ""), c = wire(3, pattern(9, 2));
    const std::string all = a + b + c;
    r.stream.feed(all.substr(0, 5));  // a header's start: nothing
    r.stream.feed(all.substr(5, a.size() - 7));
    EXPECT_TRUE(doneAfter.empty());
    r.stream.feed(all.substr(a.size() - 2, b.size() + 4));  // finishes a, brings b, starts c
    r.stream.feed(all.substr(a.size() + b.size() + 2));     // finishes c
    EXPECT_EQ(doneAfter, (std::vector<size_t>{2, 3}));
}

TEST(M2MFraming, HeaderSplitDeliversOnlyAfterTheLastPiece) {
    Recorder r;
    const std::string f = wire(9, "abcdef");
    r.stream.feed(f.substr(0, 3));
    r.stream.feed(f.substr(3, 3));
    EXPECT_TRUE(r.packets.empty());
    r.stream.feed(f.substr(6));
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].payload, "abcdef");
}

TEST(M2MFraming, LargePayloadIsReassembledWhole) {
    Recorder r;
    const std::string payload = pattern(100000, 9);
    const std::string f = wire(42, payload);
    for (size_t off = 0; off < f.size(); off += 4096)
        r.stream.feed(f.substr(off, 4096));
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0].payload, payload);
    // The stream stays usable for small frames afterwards.
    r.stream.feed(wire(43, "x"));
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[1].payload, "x");
}

TEST(M2MFraming, BrokenLengthEndsTheStreamWithoutAllocating) {
    const int lengths[] = {-1, INT32_MIN, CBasePacket::MaxPayloadLength + 1, INT32_MAX};
    for (int length : lengths) {
        Recorder r;
        // A good frame first, then the broken header and more bytes in the same chunk.
        r.stream.feed(wire(1, "ok") + header(2, length) + wire(3, "after"));
        ASSERT_EQ(r.packets.size(), 1u) << length;
        EXPECT_EQ(r.packets[0].payload, "ok");
        EXPECT_EQ(r.disconnects, 1);
        EXPECT_FALSE(r.stream.isReadingEnabled());
        EXPECT_EQ(r.stream.disableCalls, 1);
        // Nothing after the broken header is ever delivered.
        r.stream.feed(wire(4, "later"));
        EXPECT_EQ(r.packets.size(), 1u);
        EXPECT_EQ(r.disconnects, 1);
    }
    // The broken header split across reads, after a frame that also came in two reads.
    Recorder split;
    const std::string bytes = wire(1, "ok") + header(2, -1) + wire(3, "after");
    split.stream.feed(bytes.substr(0, 5));
    split.stream.feed(bytes.substr(5, 8));  // the first frame's end, the broken header's start
    split.stream.feed(bytes.substr(13));
    ASSERT_EQ(split.packets.size(), 1u);
    EXPECT_EQ(split.packets[0].payload, "ok");
    EXPECT_EQ(split.disconnects, 1);
    Recorder atLimit;  // the largest legitimate length is only waited for
    atLimit.stream.feed(header(5, CBasePacket::MaxPayloadLength));
    EXPECT_EQ(atLimit.disconnects, 0);
}

TEST(M2MFraming, AllFramesOfAChunkArriveEvenWhenReadingStops) {
    Recorder r;
    r.stream.packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        r.packets.push_back({p.GetCommandID(), "", false});
        r.stream.DisableReading();
    };
    r.stream.feed(wire(1, "a") + wire(2, "b") + wire(3, "c"));
    EXPECT_EQ(r.packets.size(), 3u);
}

TEST(M2MFraming, CallbackMayDestroyTheStream) {
    auto stream = std::make_unique<FakeStream>();
    int delivered = 0;
    stream->packetCallback = [&](const BaseReliableClient*, const CBasePacket&) {
        ++delivered;
        stream.reset();  // the owner drops the stream in the middle of a chunk
    };
    const std::string chunk = wire(1, "a") + wire(2, "b");
    stream->feed(chunk);  // must not touch the freed stream (ASan would report it)
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(stream, nullptr);

    auto reader = std::make_unique<FakeStream>();
    delivered = 0;
    reader->frameCallback = [&](const BaseReliableClient*, int, const char*, int) {
        ++delivered;
        reader.reset();
    };
    reader->feed(chunk);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(reader, nullptr);

    auto broken = std::make_unique<FakeStream>();
    broken->disconnectCallback = [&](const BaseReliableClient*) { broken.reset(); };
    broken->feed(header(1, -5));
    EXPECT_EQ(broken, nullptr);
}

TEST(M2MFraming, RawDataCallbackBypassesFraming) {
    // The read path of libuv streams picks raw delivery when the callback is set; the framing
    // keeps working when it is cleared again.
    Recorder r;
    std::string raw;
    r.stream.rawDataCallback = [&](const BaseReliableClient*, const char* d, unsigned long n) {
        raw.append(d, n);
    };
    std::string f = wire(1, "payload");
    const std::string sent = f;
    const uv_buf_t buf = uv_buf_init(f.data(), static_cast<unsigned int>(f.size()));
    uv_tcp_t fakeHandle{};
    fakeHandle.data = static_cast<BaseReliableClient*>(&r.stream);
    BaseReliableClient::UVReadCB(reinterpret_cast<uv_stream_t*>(&fakeHandle),
                                 static_cast<ssize_t>(f.size()), &buf);  // the caller keeps buf
    f.assign(f.size(), '\0');  // what the callback kept must not point into the read buffer
    EXPECT_EQ(raw, sent);
    EXPECT_TRUE(r.packets.empty());
    EXPECT_EQ(r.stream.getReceivedBytes(), 0u);
}
