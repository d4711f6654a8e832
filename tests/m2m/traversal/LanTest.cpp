// LAN discovery: the container's byte layout, a host and a client through the facade on
// loopback, a host fed with bad datagrams, and two hosts and a client on a bridge between
// network namespaces with the default port and broadcast target.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bonjour.h"
#include "ConnInvoker.h"
#include "JsonText.h"
#include "LanClient.h"
#include "LanHost.h"
#include "UdpPacket.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/support/TwoNatNetwork.h"

namespace {

// Size field and length are set apart from each other so that they can disagree. The field goes in
// with the machine's own byte order over the 0x5A filler; a length under 4 has no room for it, so
// that datagram is filler throughout.
std::vector<unsigned char> datagram(int32_t sizeField, size_t length) {
    std::vector<unsigned char> bytes(length, 0x5A);
    if (length >= 4)
        std::memcpy(bytes.data(), &sizeField, 4);
    return bytes;
}

// Writes 20 bytes, reads them back, then tries malformed input. The content is padded to the AES
// block size, so 20 becomes 32, and the 4-byte size field in front makes 36 on the wire.
TEST(LanPacket, LayoutAndRejectedDatagrams) {
    const std::string content(20, 'x');
    udp_packet* out = udp_packet_creat_to_write(content.data(), content.size());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(udp_packet_content_buffer_size(out), 32u);
    ASSERT_EQ(udp_packet_internet_buffer_size(out), 36u);
    int32_t sizeField = 0;
    // The size field counts itself: 36, not the 32 bytes that follow it.
    std::memcpy(&sizeField, udp_packet_internet_buffer(out), 4);
    EXPECT_EQ(sizeField, 36);
    EXPECT_EQ(udp_packet_aes_size(out), 32u);
    // Encrypted, not copied; padding is zeros.
    EXPECT_NE(std::memcmp(udp_packet_aes_buf(out), content.data(), 20), 0);

    udp_packet* in = udp_packet_creat_by_read(udp_packet_internet_buffer(out), 36);
    ASSERT_NE(in, nullptr);
    // The reader reports the padded length. The original 20 is not carried in the datagram, so the
    // zeros after the text are what marks its end.
    ASSERT_EQ(udp_packet_content_buffer_size(in), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(udp_packet_content_buffer(in)), 20), content);
    for (size_t i = 20; i < 32; ++i)
        EXPECT_EQ(udp_packet_content_buffer(in)[i], 0) << i;
    // Every datagram starts from the IV: the same content gives the same bytes.
    udp_packet* again = udp_packet_creat_to_write(content.data(), content.size());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::memcmp(udp_packet_internet_buffer(again), udp_packet_internet_buffer(out), 36),
              0);
    free_udp_packet(&again);
    free_udp_packet(&in);
    // Freeing takes the address of the pointer and leaves it null.
    EXPECT_EQ(in, nullptr);
    free_udp_packet(&out);

    // 36 and 52 are both well-formed sizes (4 + 32 and 4 + 48), so the rows pairing them fail on
    // the mismatch alone. In the row with 4 and 4 the two agree, but no content follows.
    struct Case {
        const char* name;
        int32_t sizeField;
        size_t length;
    } const rejected[] = {
        {"size field 37", 37, 36},
        {"35 bytes with size 36", 36, 35},
        {"size field smaller than the datagram", 36, 52},
        {"size field larger than the datagram", 52, 36},
        {"header only", 4, 4},
        {"shorter than the size field", 36, 3},
        {"negative size", -12, 36},
    };
    for (const Case& c : rejected) {
        const auto bytes = datagram(c.sizeField, c.length);
        EXPECT_EQ(udp_packet_creat_by_read(bytes.data(), bytes.size()), nullptr) << c.name;
    }
    EXPECT_EQ(udp_packet_create_by_size(0, false), nullptr);
    EXPECT_EQ(udp_packet_create_by_size(37, true), nullptr);
    EXPECT_EQ(udp_packet_creat_to_write("", 0), nullptr);
}

TEST(LanPacket, MessagesHoldTextValuesInKeyOrder) {
    Json::Value request;
    ASSERT_TRUE(ParseJsonText(CBonjour::DiscoveryRequest(), request));
    EXPECT_EQ(request["CmdID"].asString(), "1");
    EXPECT_FALSE(request.isMember("Sid"));
    // The time itself changes from run to run, so the length of the text is compared: 16
    // characters, down to the minute.
    EXPECT_EQ(request["TimeStamp"].asString().size(), std::string("2026-01-02 03:04").size());
    const std::string answer = CBonjour::DiscoveryAnswer("SID-1");
    // rfind with position 0 finds the text at the very start or not at all, so this fixes the key
    // order and the absence of blanks up to the time.
    EXPECT_EQ(answer.rfind("{\"CmdID\":\"2\",\"Sid\":\"SID-1\",\"TimeStamp\":\"", 0), 0u) << answer;
    EXPECT_NE(answer.back(), '\n');
}

// A plain UDP socket on 127.0.0.1 for talking to a host by hand.
class RawSocket {
  public:
    // The address leaves the port at 0, so the kernel picks a free one, which port() reads back.
    RawSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // 300 ms for one recv. receiveMessage() therefore gives up after about 0.3 s with one try
        // and after about 3 s with ten.
        timeval tv{0, 300 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawSocket() { ::close(fd); }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void sendTo(uint16_t port, const void* data, size_t length) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // text must not be empty, since no packet is made for zero bytes. The buffer belongs to the
    // packet, so it is sent before the packet is freed.
    void sendMessage(uint16_t port, const std::string& text) {
        udp_packet* p = udp_packet_creat_to_write(text.data(), text.size());
        sendTo(port, udp_packet_internet_buffer(p), udp_packet_internet_buffer_size(p));
        free_udp_packet(&p);
    }
    // The next decoded message within the receive time-out (several tries); empty when none.
    std::string receiveMessage(int tries = 1) {
        for (int i = 0; i < tries; ++i) {
            char buf[2048];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A time-out (-1) and an empty datagram (0) both use up one try.
            if (n <= 0)
                continue;
            udp_packet* p = udp_packet_creat_by_read(buf, static_cast<size_t>(n));
            // The marker differs from the empty result, so a test that expects silence also fails
            // on an answer it cannot decode.
            if (!p)
                return "<undecodable>";
            std::string text(reinterpret_cast<char*>(udp_packet_content_buffer(p)));
            free_udp_packet(&p);
            return text;
        }
        return {};
    }
    int fd = -1;
};

// The socket closes on return, which leaves the port free for the host under test to bind; nothing
// reserves it in between.
uint16_t freeUdpPort() {
    RawSocket s;
    return s.port();
}

// LanSettings is shared by the whole process. Each test here gets a free port and sends its
// requests to loopback; TearDown puts the defaults back, which the bridge test depends on.
class LanLoopback : public ::testing::Test {
  protected:
    void SetUp() override {
        port = freeUdpPort();
        LanSettings::SetPort(port);
        LanSettings::SetBroadcastTarget("127.0.0.1");
    }
    void TearDown() override {
        ConnInvoker::StopLan();
        LanSettings::SetPort(5004);
        LanSettings::SetBroadcastTarget("255.255.255.255");
    }
    uint16_t port = 0;
};

TEST_F(LanLoopback, FacadeHostAnswersDiscoveryAndStopsAtOnce) {
    ASSERT_EQ(ConnInvoker::StartHostLAN("SID-LOOP").code, 0);
    EXPECT_EQ(ConnInvoker::StartHostLAN("SID-OTHER").code, P2P_LAN_HOST_EXISTS);

    // The result maps a host's Sid to its address. The list passed in does not filter: SID-LOOP is
    // found although only "ignored" was named. The refused second start left the first host's Sid
    // in place.
    const auto found = ConnInvoker::StartClientLAN({"ignored"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at("SID-LOOP"), "127.0.0.1");

    // The duration is only printed; no expectation depends on it.
    const auto before = std::chrono::steady_clock::now();
    ConnInvoker::StopLan();
    const auto took = std::chrono::steady_clock::now() - before;
    std::printf("StopLan took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // A stopped host is gone: a new one can start, and nothing answers in between.
    EXPECT_TRUE(ConnInvoker::StartClientLAN({}).empty());
    // The port setting is unchanged, so this start also shows that the stopped host gave its port
    // back. TearDown stops this one.
    EXPECT_EQ(ConnInvoker::StartHostLAN("SID-AGAIN").code, 0);
}

TEST_F(LanLoopback, HostIgnoresBadDatagramsAndAnswersTheSender) {
    CLanHost host("SID-RAW");
    ASSERT_EQ(host.Start(nullptr).code, 0);
    EXPECT_EQ(host.Start(nullptr).code, P2P_LAN_HOST_EXISTS);
    RawSocket peer;

    const std::string text = "{\"CmdID\":\"1\"}";
    std::vector<unsigned char> shortened;
    {
        // The 13 characters of text are padded to 16, and with the size field the datagram has 20
        // bytes. The byte added below makes 21 while the field still says 20. The bytes are copied
        // out because the buffer goes with the packet.
        udp_packet* p = udp_packet_creat_to_write(text.data(), text.size());
        shortened.assign(udp_packet_internet_buffer(p),
                         udp_packet_internet_buffer(p) + udp_packet_internet_buffer_size(p));
        free_udp_packet(&p);
    }
    shortened.push_back(0);  // one byte more than its size field says
    peer.sendTo(port, shortened.data(), shortened.size());
    peer.sendTo(port, "hello", 5);
    // These are properly encrypted, so they get as far as the JSON handling. JsonCpp throws when
    // an array is indexed by key or an object is read as text, and it turns the number 1 into "1",
    // so the host has to check types first. The last row is an answer, not a request.
    const std::string ignored[] = {
        "not json",
        "[\"CmdID\",\"1\"]",
        "{\"CmdID\":1}",
        "{\"CmdID\":{\"x\":\"1\"}}",
        "{\"CmdID\":\"2\",\"Sid\":\"X\"}",
    };
    for (const std::string& m : ignored)
        peer.sendMessage(port, m);
    // One wait covers all seven datagrams sent so far, as an answer to any of them would arrive on
    // this socket.
    EXPECT_EQ(peer.receiveMessage(), "") << "a bad datagram was answered";

    // Content is read up to its first NUL; what follows does not spoil the request.
    std::string withTail = text;
    withTail.push_back('\0');
    withTail += "garbage}";
    peer.sendMessage(port, withTail);
    // The peer's port was picked by the kernel and is not the LAN port, so an answer arriving here
    // shows that the host replies to the sender's address.
    const std::string answer = peer.receiveMessage(10);
    Json::Value root;
    ASSERT_TRUE(ParseJsonText(answer, root)) << answer;
    EXPECT_EQ(root["CmdID"].asString(), "2");
    EXPECT_EQ(root["Sid"].asString(), "SID-RAW");
    host.Stop();
}

// Finding no host is still success (code 0) with an empty list. A further search needs a new
// CLanClient.
TEST_F(LanLoopback, DiscoveryRunsOncePerClient) {
    CLanClient client({"A"});
    EXPECT_EQ(client.Discover(nullptr).code, 0);
    EXPECT_TRUE(client.getDiscoveredHost().empty());
    EXPECT_NE(client.Discover(nullptr).code, 0);
}

TEST_F(LanLoopback, HostOnABusyPortFails) {
    CLanHost first("SID-1");
    ASSERT_EQ(first.Start(nullptr).code, 0);
    CLanHost second("SID-2");
    // Another object on the same port gets the port error; P2P_LAN_HOST_EXISTS is for starting the
    // same object twice.
    EXPECT_EQ(second.Start(nullptr).code, P2P_HOST_PORT_USED);
    first.Stop();
}

// --- Two hosts and a client on a bridge ----------------------------------------------------

TEST(LanBridge, TwoHostsAndAClientWithTheDefaults) {
    vbtest::checkInNetworkNamespace("", [] {
        int failures = 0;
        // The process id keeps the namespace names of parallel runs apart.
        const std::string tag = std::to_string(::getpid());
        const std::string a = "vblanA" + tag, b = "vblanB" + tag;
        const std::string setup =
            "ip link add br0 type bridge && ip link set br0 up && "
            "ip addr add 10.77.0.1/24 dev br0 && ip route add default dev br0 && "
            "ip netns add " +
            a + " && ip netns add " + b +
            " && "
            "ip link add va type veth peer name eth0 netns " +
            a +
            " && "
            "ip link add vb type veth peer name eth0 netns " +
            b +
            " && "
            "ip link set va master br0 up && ip link set vb master br0 up && "
            "ip netns exec " +
            a +
            " sh -c 'ip link set lo up && ip link set eth0 up && "
            "ip addr add 10.77.0.2/24 dev eth0' && "
            "ip netns exec " +
            b +
            " sh -c 'ip link set lo up && ip link set eth0 up && "
            "ip addr add 10.77.0.3/24 dev eth0'";
        // A setup that stopped halfway may have left a namespace behind, so both are deleted
        // before leaving.
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
            std::system(("ip netns del " + a + "; ip netns del " + b + " 2>/dev/null").c_str());
            return 77;
        }
        // Each host answers until its parent closes the pipe (bounded by the read time-out).
        int pipes[2][2];
        pid_t hosts[2] = {-1, -1};
        const std::string names[2] = {a, b};
        const std::string sids[2] = {"SID-HOST-A", "SID-HOST-B"};
        int ready[2][2];
        // The pipes must exist before the forks so that the children inherit their ends.
        for (int i = 0; i < 2; ++i) {
            if (::pipe(pipes[i]) != 0 || ::pipe(ready[i]) != 0)
                return 1;
        }
        vbtest::ChildGate gate;
        for (int i = 0; i < 2; ++i) {
            // Both write ends are closed in each child. If host B's process kept its copy of A's,
            // closing it in the parent would not wake A, which would then sit out its 20 s limit.
            hosts[i] = vbtest::spawnIn(names[i], gate, [&, i] {
                ::close(pipes[0][1]);
                ::close(pipes[1][1]);
                CLanHost host(sids[i]);
                const int code = host.Start(nullptr).code;
                // A failed start is reported too, so the parent need not wait out its time limit
                // to learn of it.
                const char byte = code == 0 ? 'y' : 'n';
                (void)!::write(ready[i][1], &byte, 1);
                // Nothing is written to this pipe. poll returns on the hang-up when the last write
                // end closes.
                pollfd p{pipes[i][0], POLLIN, 0};
                ::poll(&p, 1, 20000);
                host.Stop();
                return code == 0 ? 0 : 1;
            });
            ::close(pipes[i][0]);
            ::close(ready[i][1]);
        }
        gate.release();
        for (int i = 0; i < 2; ++i) {
            char byte = 0;
            pollfd p{ready[i][0], POLLIN, 0};
            // A host that died sends no byte, so the check fails either on a read of 0 or at the
            // 10 s limit. Discovery has to wait for both hosts, because one not yet listening
            // would miss the broadcast.
            NS_CHECK(failures, ::poll(&p, 1, 10000) == 1 && ::read(ready[i][0], &byte, 1) == 1 &&
                                   byte == 'y');
        }
        const auto found = ConnInvoker::StartClientLAN({});
        NS_CHECK(failures, found.size() == 2);
        for (const auto& [sid, ip] : found)
            std::fprintf(stderr, "found %s at %s\n", sid.c_str(), ip.c_str());
        // count comes first because at() throws on a missing Sid, which would cut the run short
        // instead of counting a failure.
        NS_CHECK(failures, found.count("SID-HOST-A") && found.at("SID-HOST-A") == "10.77.0.2");
        NS_CHECK(failures, found.count("SID-HOST-B") && found.at("SID-HOST-B") == "10.77.0.3");
        for (int i = 0; i < 2; ++i) {
            ::close(pipes[i][1]);
            int st = 0;
            // Without this test, a failed spawn's -1 would make waitpid wait for any child and
            // could take the other host's status.
            if (hosts[i] > 0) {
                NS_CHECK(failures, ::waitpid(hosts[i], &st, 0) == hosts[i] && WIFEXITED(st) &&
                                       WEXITSTATUS(st) == 0);
            }
        }
        std::system(("ip netns del " + a + "; ip netns del " + b + " 2>/dev/null").c_str());
        return failures;
    });
}

}  // namespace
