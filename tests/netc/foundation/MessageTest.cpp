// Sending NETC messages and the UDP and TCP receive paths, over loopback and through the
// connection's read sizes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"  // compiles beside the codec in C++ too
#include "netc/Include/netc_message.h"
#include "netc/Src/Platform/Linux/Common/tconn_internal.h"
#include "tests/netc/foundation/GoldenVectors.h"
#include "tests/netc/foundation/NetcTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The helpers below copy the header with memcpy and index its bytes directly, which holds only
// while the first body byte is at offset 16.
static_assert(sizeof(NETCMessageHeader) == 16, "the header is 16 bytes");

// Takes two digits per byte, so "0a1" gives the single byte 0x0a: an odd last digit is dropped by
// the loop condition.
Bytes fromHex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Byte i is i * 37 + 11 + seed, modulo 256, so seed 0 starts 11, 48, 85 and seed 1 starts 12, 49,
// 86. Because 37 is odd, 256 neighbouring bytes are all different, and a shifted or lost byte
// shows up in a comparison.
Bytes pattern(size_t n, int seed = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 37 + 11 + seed);
    }
    return v;
}

// A plain message: header fields, then the body.
Bytes message(uint16_t type, uint8_t flags, const Bytes& body, uint16_t sequence = 0) {
    // Value initialisation zeroes the fields that are not set below, so messages can be compared
    // byte for byte.
    NETCMessageHeader h{};
    h.magic = NETC_MAGIC;
    h.protoVersion = NETC_PROTOCOL_VERSION;
    // The scrambled flag is set even in the plain form, because the receive paths deliver the
    // header with that flag still on and the tests compare against this form.
    h.flags = flags | NETC_FLAG_SCRAMBLED;
    h.bodyLength = static_cast<uint16_t>(body.size());
    h.sequence = sequence;
    h.type = type;
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The message as it travels.
Bytes wire(const Bytes& plain) {
    Bytes out(plain.size());
    // The flags are read from byte 3 of the plain form, so the input must hold at least a header.
    // A partial message has only its first 64 bytes scrambled, any other its whole length. A
    // partial message with an empty body still passes 64 as the limit although it is 16 bytes
    // long.
    const bool partial = (plain[3] & NETC_FLAG_PARTIAL) != 0;
    const auto n = static_cast<uint16_t>(plain.size());
    _NETC_Scramble(plain.data(), out.data(), n, partial ? 64 : n);
    return out;
}

// What the packet handler received.
struct Received {
    // Guards the vectors, which the manager's thread fills while the test thread reads them. The
    // mutex is not recursive, so count() must not be called while the test holds it; the tests
    // wait on count() first and lock afterwards.
    std::mutex lock;
    std::vector<Bytes> messages;
    std::vector<std::string> addresses;
    std::vector<uint16_t> ports;
    std::vector<int32_t> transports;
    // Once false it stays false, so one bad message among many is still seen at the end.
    bool zeroAfterBody = true;

    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
};
// The packet handler is a plain function without a context argument, so it finds the running
// test's record through this pointer. The fixture sets it before any connection exists.
Received* gReceived = nullptr;

// Stores a copy of each delivered message. It reads NETC_MAX_MESSAGE bytes from msg whatever the
// body length, so whoever calls it must pass a buffer of at least that size.
void recordingHandler(const uint8_t* msg, const char* address, uint16_t port, TConnection*,
                      int32_t transport) {
    NETCMessageHeader h;
    // The copy avoids reading the header through a pointer that may not be aligned for it.
    std::memcpy(&h, msg, sizeof h);
    const size_t total = NETC_HEADER_SIZE + h.bodyLength;
    std::lock_guard<std::mutex> guard(gReceived->lock);
    gReceived->messages.emplace_back(msg, msg + total);
    // Everything after the message must be zero. With a 16-byte body the check starts at byte 32,
    // so bytes left over from an earlier, longer message would clear the flag.
    for (size_t i = total; i < NETC_MAX_MESSAGE; ++i) {
        gReceived->zeroAfterBody = gReceived->zeroAfterBody && msg[i] == 0;
    }
    gReceived->addresses.emplace_back(address);
    gReceived->ports.push_back(port);
    gReceived->transports.push_back(transport);
}

// Gives each test its own manager, its own record of deliveries and a list of connections to
// destroy. The handler is installed before the manager is created, so it is in place before any
// traffic can arrive.
class NetcMessage : public ::testing::Test {
  protected:
    void SetUp() override {
        gReceived = &received_;
        netc_Set_Packet_Handler(recordingHandler);
        ASSERT_EQ(TConnManager_create(&manager_), TERROR_OK);
    }
    // The order matters: connections go while their manager still exists, then the manager, and
    // gReceived is cleared last because the handler dereferences it without a null check.
    void TearDown() override {
        for (TConnection* c : owned_) {
            LinuxConnMgr_destroyConnection(manager_, c);
        }
        TObject_decRef(manager_);  // joins the thread: no handler call after this
        netc_Set_Packet_Handler(nullptr);
        gReceived = nullptr;
    }

    // Each connection is entered in owned_ and destroyed in TearDown, so a test must not destroy
    // it itself.
    TConnection* make(int32_t type, int32_t role) {
        TConnection* c = nullptr;
        EXPECT_EQ(LinuxConnMgr_createConnection(manager_, type, role, 0, &c), TERROR_OK);
        owned_.push_back(c);
        return c;
    }

    // A bound UDP connection on 127.0.0.1 whose datagrams go to _NETC_UdpRecvCB.
    TConnection* udp(uint16_t* port) {
        TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND);
        // Set before setup, so that the first datagram already finds its callback.
        LinuxTConnection_setRecvCallback(c, _NETC_UdpRecvCB, nullptr);
        *port = 0;
        // Port 0 lets the system choose a free port. Setup writes the chosen one back in network
        // byte order, which is why callers apply ntohs to it.
        EXPECT_EQ(LinuxTConnection_setup(c, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
                  TERROR_OK);
        return c;
    }

    // A TCP connection framed by _NETC_TcpRecvCB, connected to a listener of the test; returns
    // the test's end of it.
    int tcpPair(TConnection** out) {
        // The helper reports its port in host order, while setup takes network order, hence the
        // htons below.
        uint16_t listenPort = 0;
        int listener = netctest::loopbackSocket(SOCK_STREAM, &listenPort);
        EXPECT_GE(listener, 0);
        TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT);
        LinuxTConnection_setRecvCallback(c, _NETC_TcpRecvCB, nullptr);
        uint16_t port = htons(listenPort);
        EXPECT_EQ(LinuxTConnection_setup(c, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
                  TERROR_OK);
        // One thread is enough for both ends: the kernel completes the connection from the
        // listener's backlog, and accept only picks it up afterwards. Closing the listener leaves
        // the accepted socket open.
        int peer = accept(listener, nullptr, nullptr);
        close(listener);
        int one = 1;
        // Without Nagle's algorithm small writes leave at once, which the tests that send a few
        // bytes at a time rely on.
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *out = c;
        // The caller owns this descriptor and closes it.
        return peer;
    }

    TConnManager* manager_ = nullptr;
    std::vector<TConnection*> owned_;
    Received received_;
};

// The header's fields, set by name, give the hand-written bytes of the golden header.
TEST(NetcHeader, FieldsSitWhereTheHandWrittenBytesPutThem) {
    NETCMessageHeader h{};
    h.magic = NETC_MAGIC;
    h.protoVersion = NETC_PROTOCOL_VERSION;
    h.flags = NETC_FLAG_SCRAMBLED;
    h.bodyLength = 5;
    // The two bytes of 0x1234 differ, as do those of 0xBEEF below, so a swapped byte order cannot
    // pass the comparison.
    h.sequence = 0x1234;
    h.type = NETC_MSG_DATA_CLIENT;
    h.route = 0x21;
    h.infoFlags = 0;
    h.sessionId = 0xBEEF;
    h.channel = 3;
    h.mark = 0;
    EXPECT_EQ(std::memcmp(&h, golden::kHeaderPlain, sizeof h), 0);
}

TEST_F(NetcMessage, SendMessagePutsTheGoldenBytesOnTheWire) {
    uint16_t port = 0;
    TConnection* c = udp(&port);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);

    Bytes msg(golden::kHeaderPlain, golden::kHeaderPlain + sizeof golden::kHeaderPlain);
    msg[3] = 0;  // the send sets the scrambled flag itself
    // The expected result, 21, is the 16-byte header plus 5 body bytes.
    ASSERT_EQ(netc_SendMessage(c, msg.data(), static_cast<int32_t>(msg.size()), "127.0.0.1",
                               htons(peerPort)),
              21);
    EXPECT_EQ(msg[3], NETC_FLAG_SCRAMBLED);  // in the caller's header too
    const std::string got = netctest::receiveDatagram(peer, 5000);
    EXPECT_EQ(Bytes(got.begin(), got.end()), fromHex(golden::kHeaderScrambled));

    Bytes partial = message(0x0504, NETC_FLAG_PARTIAL, pattern(100));
    // Drops the scrambled flag that message() put in, so that the check after the send proves the
    // send added it.
    partial[3] = NETC_FLAG_PARTIAL;
    partial[10] = 0x24;
    partial[12] = 1;
    ASSERT_EQ(netc_SendMessage(c, partial.data(), static_cast<int32_t>(partial.size()), "127.0.0.1",
                               htons(peerPort)),
              116);
    EXPECT_EQ(partial[3], NETC_FLAG_PARTIAL | NETC_FLAG_SCRAMBLED);
    const std::string got2 = netctest::receiveDatagram(peer, 5000);
    ASSERT_EQ(got2.size(), 116u);
    // Of the 116 bytes (16 + 100) the first 64 must match the golden scrambled bytes, and the
    // remaining 52 must travel unchanged.
    EXPECT_EQ(Bytes(got2.begin(), got2.begin() + 64), fromHex(golden::kPartialFirst64));
    EXPECT_EQ(Bytes(got2.begin() + 64, got2.end()), Bytes(partial.begin() + 64, partial.end()));

    // Refused input returns 0, not a negative error. The buffer holds 16 bytes, a full header, so
    // length is not what refuses the three calls with a null argument; the fourth is one byte
    // short.
    Bytes small(16);
    EXPECT_EQ(netc_SendMessage(nullptr, small.data(), 16, "127.0.0.1", htons(peerPort)), 0);
    EXPECT_EQ(netc_SendMessage(c, nullptr, 16, "127.0.0.1", htons(peerPort)), 0);
    EXPECT_EQ(netc_SendMessage(c, small.data(), 16, nullptr, htons(peerPort)), 0);
    EXPECT_EQ(netc_SendMessage(c, small.data(), 15, "127.0.0.1", htons(peerPort)), 0);
    // One byte more than the send buffer takes.
    Bytes huge(NETC_SEND_BUFFER + 1);
    EXPECT_EQ(netc_SendMessage(c, huge.data(), static_cast<int32_t>(huge.size()), "127.0.0.1",
                               htons(peerPort)),
              0);
    close(peer);
}

TEST_F(NetcMessage, UdpDatagramsReachTheHandlerUnscrambled) {
    uint16_t port = 0;
    udp(&port);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    sockaddr_in to = netctest::loopback(ntohs(port));
    const Bytes plain = message(0x0408, 0, pattern(1400), 7);
    const Bytes partial = message(0x0408, NETC_FLAG_PARTIAL, pattern(300, 1), 8);
    for (const Bytes* m : {&plain, &partial}) {
        const Bytes w = wire(*m);
        ASSERT_EQ(sendto(peer, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(w.size()));
    }
    // Datagrams arrive on the manager's thread, so the test has to wait. The predicate locks
    // inside count(), and the lock below is taken only once the wait is over.
    ASSERT_TRUE(vbtest::eventually([&] { return received_.count() == 2; }));
    std::lock_guard<std::mutex> guard(received_.lock);
    // Equality covers the header too, including the scrambled flag, which stays set after
    // unscrambling.
    EXPECT_EQ(received_.messages[0], plain);
    EXPECT_EQ(received_.messages[1], partial);
    EXPECT_EQ(received_.transports[0], NETC_TRANSPORT_UDP);
    EXPECT_EQ(received_.ports[0], htons(peerPort));
    // A substring search, so the handler may receive the address with other text around it.
    EXPECT_NE(received_.addresses[0].find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(received_.zeroAfterBody);
    close(peer);
}

TEST_F(NetcMessage, UdpPathDropsDatagramsThatAreNotWholeMessages) {
    const Bytes good = wire(message(0x0a02, 0, pattern(16)));
    Bytes announcesMore = message(0x0a02, 0, pattern(50));
    // Changed before scrambling, so the receiver decodes a valid header that announces 116 bytes
    // in all while only 66 arrive.
    announcesMore[4] = 100;  // says 100 body bytes; 50 arrive
    const Bytes shortOne = wire(announcesMore);
    Bytes longer = good;
    // The ten extra bytes are added after scrambling, so the 32-byte message in front of them is
    // intact.
    longer.resize(good.size() + 10, 0x77);  // trailing bytes past the announced body
    // The cases run from shorter than a header, through empty, cut short and one byte over the
    // maximum, to the two that must be delivered. For the empty case data() may be null, so the
    // callback has to accept that with length 0.
    struct Case {
        Bytes datagram;
        bool delivered;
    } cases[] = {
        {Bytes(good.begin(), good.begin() + 10), false}, {Bytes(), false}, {shortOne, false},
        {Bytes(NETC_MAX_MESSAGE + 1, 0), false},         {good, true},     {longer, true},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        // Called directly on the test's thread, so the count can be checked at once without
        // waiting.
        _NETC_UdpRecvCB(nullptr, "127.0.0.1", htons(1), c.datagram.data(),
                        static_cast<int32_t>(c.datagram.size()), nullptr);
        expected += c.delivered ? 1 : 0;
        EXPECT_EQ(received_.count(), expected) << "datagram of " << c.datagram.size();
    }
    std::lock_guard<std::mutex> guard(received_.lock);
    // The last delivery is the 42-byte datagram, cut to 16 header and 16 body bytes. The check
    // below also shows that the 0x77 bytes were not left behind the body.
    EXPECT_EQ(received_.messages.back().size(), 32u);  // the announced body only
    EXPECT_TRUE(received_.zeroAfterBody);
}

// A list of messages of every kind of size, in stream form.
std::vector<Bytes> streamMessages() {
    std::vector<Bytes> out;
    // The sizes surround the limits of the format: 15, 16 and 17 lie around the header size, and
    // 47, 48 and 49 give totals of 63, 64 and 65, around the 64-byte limit of partial scrambling.
    // Every third message, beginning with the first, is partial, among them the one of exactly 64
    // bytes.
    const size_t sizes[] = {0, 1, 15, 16, 17, 47, 48, 49, 100, 700, 1388, 1400, 3, 1000};
    uint16_t seq = 0;
    for (size_t s : sizes) {
        out.push_back(
            message(0x0501, (seq % 3 == 0) ? NETC_FLAG_PARTIAL : 0, pattern(s, seq), seq));
        ++seq;
    }
    return out;
}

Bytes concat(const std::vector<Bytes>& messages) {
    Bytes out;
    for (const Bytes& m : messages) {
        // Each message is scrambled on its own, so the receiver must find the exact message
        // boundary before it can decode the next header.
        const Bytes w = wire(m);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

TEST_F(NetcMessage, TcpFramingSurvivesAWriterThatDribblesOneByteAtATime) {
    TConnection* c = nullptr;
    int peer = tcpPair(&c);
    ASSERT_GE(peer, 0);
    const std::vector<Bytes> messages = streamMessages();
    const Bytes stream = concat(messages);
    // The 14 messages make 5,008 bytes on the wire (4,784 body and 224 header), so nearly every
    // read can end inside a header or a body. MSG_NOSIGNAL turns a closed connection into a failed
    // assertion instead of a SIGPIPE that ends the process.
    for (uint8_t b : stream) {
        ASSERT_EQ(send(peer, &b, 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(vbtest::eventually([&] { return received_.count() == messages.size(); }));
    std::lock_guard<std::mutex> guard(received_.lock);
    EXPECT_EQ(received_.messages, messages);
    EXPECT_EQ(received_.transports[0], NETC_TRANSPORT_TCP);
    EXPECT_TRUE(received_.zeroAfterBody);
    close(peer);
}

TEST_F(NetcMessage, TcpFramingTakesManyMessagesPerWrite) {
    TConnection* c = nullptr;
    int peer = tcpPair(&c);
    ASSERT_GE(peer, 0);
    std::vector<Bytes> messages;
    for (int round = 0; round < 4; ++round) {
        for (const Bytes& m : streamMessages()) {
            messages.push_back(m);
        }
    }
    // Small messages first, so that the first read (up to 1,540 bytes) holds several of them.
    std::vector<Bytes> tiny;
    // Bodies of 0 to 8 bytes make messages of 16 to 24 bytes. All 40 together take 790 bytes, so
    // they fit into one read of 1,540.
    for (uint16_t i = 0; i < 40; ++i) {
        tiny.push_back(message(0x0427, 0, pattern(i % 9, i), i));
    }
    messages.insert(messages.begin(), tiny.begin(), tiny.end());
    const Bytes stream = concat(messages);
    size_t sent = 0;
    // send may accept only part of the data, so the loop continues from where the last call
    // stopped.
    while (sent < stream.size()) {
        ssize_t n = send(peer, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    ASSERT_TRUE(vbtest::eventually([&] { return received_.count() == messages.size(); }));
    std::lock_guard<std::mutex> guard(received_.lock);
    EXPECT_EQ(received_.messages, messages);
    close(peer);
}

// Garbage bytes that never line up as a header (checked, so the expectation is exact).
Bytes garbage(size_t n) {
    // Tries seeds 1, 2, 3 and so on until one gives bytes that qualify. The generator's sequence
    // is fixed by the C++ standard, so each run uses the same garbage.
    for (unsigned seed = 1;; ++seed) {
        std::mt19937 rng(seed);
        Bytes g(n);
        for (uint8_t& b : g) {
            b = static_cast<uint8_t>(rng());
        }
        bool clean = true;
        // Written as i + 16 <= n because n - 16 would wrap around for n below 16. In that case no
        // window is checked and the first seed is taken.
        for (size_t i = 0; clean && i + 16 <= n; ++i) {
            uint8_t h[16];
            // Each window is decoded from its own start, as the receiver does when it drops one
            // byte and tries again. One that begins 04 02 could be taken for a header, so the
            // whole buffer is rejected.
            _NETC_Unscramble(g.data() + i, h, 16, 16);
            clean = !(h[0] == 0x04 && h[1] == 0x02);
        }
        if (clean) {
            return g;
        }
    }
}

TEST_F(NetcMessage, TcpFramingResynchronisesAfterGarbageAndImpossibleLengths) {
    TConnection* c = nullptr;
    int peer = tcpPair(&c);
    ASSERT_GE(peer, 0);
    const std::vector<Bytes> first = {message(0x0501, 0, pattern(40), 1)};
    const std::vector<Bytes> later = streamMessages();
    // Valid apart from its length, 0x07D0 or 2,000. If the framing waited for that body, it would
    // swallow the real messages that follow.
    Bytes bogus = message(0x0501, 0, {});
    bogus[4] = 0xD0;  // body length 2,000: can never fit in a message
    bogus[5] = 0x07;
    Bytes stream = concat(first);
    // 5,003 is 312 * 16 + 11, so a receiver that skipped 16 bytes at a time would miss the next
    // header.
    const Bytes junk = garbage(5003);  // not a multiple of 16: the alignment is lost
    stream.insert(stream.end(), junk.begin(), junk.end());
    const Bytes bogusWire = wire(bogus);
    stream.insert(stream.end(), bogusWire.begin(), bogusWire.end());
    const Bytes rest = concat(later);
    stream.insert(stream.end(), rest.begin(), rest.end());
    ASSERT_EQ(send(peer, stream.data(), stream.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(stream.size()));
    // Neither the garbage nor the impossible header may produce a delivery: 1 + 14 = 15 messages
    // are expected.
    std::vector<Bytes> expected = first;
    expected.insert(expected.end(), later.begin(), later.end());
    ASSERT_TRUE(vbtest::eventually([&] { return received_.count() == expected.size(); }));
    std::lock_guard<std::mutex> guard(received_.lock);
    EXPECT_EQ(received_.messages, expected);
    close(peer);
}

// A read that fails after poll() reported the socket readable (EAGAIN, EINTR) leaves the bytes
// held from earlier reads as they are: the message they begin still arrives whole.
TEST_F(NetcMessage, AFailedReadKeepsTheHeldBytes) {
    TConnection* c = nullptr;
    int peer = tcpPair(&c);
    ASSERT_GE(peer, 0);
    // The descriptor is needed to aim the injected read errors at this connection alone.
    const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
    auto readSize = [&] {
        int32_t size = 0;
        LinuxTConnection_getOption(c, TCONN_OPTION_RECEIVE_SIZE, &size);
        return size;
    };
    const Bytes plain = message(0x0501, 0, pattern(100), 9);
    const Bytes w = wire(plain);
    ASSERT_EQ(send(peer, w.data(), 10, MSG_NOSIGNAL), 10);
    // Ten header bytes held leave 6 to ask for. Waiting for that value makes sure they are held
    // before the errors are armed.
    ASSERT_TRUE(vbtest::eventually([&] { return readSize() == 6; }));

    // Armed before the send, so that the reads woken by the new bytes are the ones that fail.
    netctest::recvFault().arm(fd, 3, EAGAIN);
    ASSERT_EQ(send(peer, w.data() + 10, 20, MSG_NOSIGNAL), 20);  // the header's rest, 14 body
    // 30 of 116 bytes have now arrived, so 86 are missing. Losing the held ten would give another
    // number.
    ASSERT_TRUE(vbtest::eventually([&] { return readSize() == 86; }));
    EXPECT_GE(netctest::recvFault().calls.load(), 4);  // three failed reads, then real ones

    netctest::recvFault().arm(fd, 3, EINTR);
    ASSERT_EQ(send(peer, w.data() + 30, w.size() - 30, MSG_NOSIGNAL),
              static_cast<ssize_t>(w.size() - 30));
    ASSERT_TRUE(vbtest::eventually([&] { return received_.count() == 1; }));
    EXPECT_GE(netctest::recvFault().calls.load(), 4);
    // The injector is shared by the whole process and descriptor numbers are reused, so it is
    // switched off before the socket closes.
    netctest::recvFault().disarm();
    std::lock_guard<std::mutex> guard(received_.lock);
    EXPECT_EQ(received_.messages[0], plain);
    close(peer);
}

// The read sizes the framing asks of the connection, driven through the connection's read path
// without a socket.
TEST_F(NetcMessage, TcpFramingSizesEachReadToWhatIsMissing) {
    TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT);
    LinuxTConnection_setRecvCallback(c, _NETC_TcpRecvCB, nullptr);
    // Reports how many bytes the next read will ask for, which is how the framing tells the
    // connection what is missing.
    auto readSize = [&] {
        int32_t size = 0;
        LinuxTConnection_getOption(c, TCONN_OPTION_RECEIVE_SIZE, &size);
        return size;
    };
    const Bytes m = wire(message(0x0501, 0, pattern(100)));
    EXPECT_EQ(netc::connectionInject(c, m.data(), 10), 10);
    EXPECT_EQ(readSize(), 6);
    EXPECT_EQ(netc::connectionInject(c, m.data() + 10, 0), 0);  // a read that brings nothing
    EXPECT_EQ(readSize(), 6);                                   // leaves the held bytes as they are
    // 56 bytes are offered but 6 are taken, so the read ends exactly at the header and the
    // 100-byte body becomes the next request.
    EXPECT_EQ(netc::connectionInject(c, m.data() + 10, 56), 6);  // the read asks for 6 only
    EXPECT_EQ(readSize(), 100);
    EXPECT_EQ(netc::connectionInject(c, m.data() + 16, 50), 50);
    EXPECT_EQ(readSize(), 50);
    EXPECT_EQ(received_.count(), 0u);
    // The last 50 body bytes complete the message. It is delivered within this call, and the read
    // size returns to 16 for the next header.
    EXPECT_EQ(netc::connectionInject(c, m.data() + 66, 50), 50);
    EXPECT_EQ(received_.count(), 1u);
    EXPECT_EQ(readSize(), 16);

    // A header and half its body in one read: held, and the next read asks for the rest.
    EXPECT_EQ(netc::connectionInject(c, m.data(), 16), 16);
    EXPECT_EQ(netc::connectionInject(c, m.data() + 16, 100), 100);
    EXPECT_EQ(received_.count(), 2u);

    // Sixteen bytes that are not a header: one byte is dropped, fifteen are kept.
    const Bytes junk = garbage(16);
    EXPECT_EQ(netc::connectionInject(c, junk.data(), 16), 16);
    // Fifteen kept bytes need just one more to form the next 16-byte window.
    EXPECT_EQ(readSize(), 1);
    EXPECT_EQ(received_.count(), 2u);
}

TEST_F(NetcMessage, HoldingStopsWhenTheBufferIsFull) {
    TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT);
    // Static because the callback is a lambda without captures, as a plain function pointer
    // requires. It is reset below so that a repeated run starts clean.
    static TERROR holdResult;
    holdResult = 0;
    LinuxTConnection_setRecvCallback(
        c,
        [](TConnection* conn, const char*, uint16_t, const uint8_t*, int32_t, void*) {
            holdResult = LinuxTConnection_holdPartial(conn);
        },
        nullptr);
    const Bytes full(TCONN_BUFFER_SIZE, 0x41);
    // The data fills the buffer to the end, so holding it would leave the next read no space.
    EXPECT_EQ(netc::connectionInject(c, full.data(), TCONN_BUFFER_SIZE), TCONN_BUFFER_SIZE);
    EXPECT_EQ(holdResult, TERROR_NO_ROOM);
    // Not held: the next read starts afresh at the buffer's start.
    EXPECT_EQ(netc::connectionInject(c, full.data(), 10), 10);
    EXPECT_EQ(holdResult, TERROR_OK);
    // Ten bytes came in, so a tail of 11 cannot exist. A negative length gets a different error
    // code.
    EXPECT_EQ(LinuxTConnection_holdTail(c, 11), TERROR_NO_ROOM);  // more than is held
    EXPECT_EQ(LinuxTConnection_holdTail(c, -1), TERROR_INVALID_ARGUMENT);
}

TEST(NetcMessageV6, OnlyPrintsTheQueryDeviceSixAnswer) {
    NETCMessageHeader h{};
    h.type = NETC_MSG_QUERY_DEVICE6_R;
    // Both calls fall within one capture, so the single expected line also proves that the second
    // message type prints nothing. GetCapturedStdout ends the capture and must follow.
    testing::internal::CaptureStdout();
    // Only the 16-byte header exists behind this pointer, so the handler must not read a body for
    // these two types.
    _NETC_Packet_Handler_V6(reinterpret_cast<const uint8_t*>(&h));
    h.type = NETC_MSG_OPENER;
    _NETC_Packet_Handler_V6(reinterpret_cast<const uint8_t*>(&h));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NETC_Handler_MSG_QUERY_DEVICE6_R\n");
}

}  // namespace
