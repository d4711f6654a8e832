// The STUN-over-UDP path: its records, and the path with its probe and shunt clients against
// the simulated UDP probe and shunt servers in a network namespace (root only), up to the
// kit's TCP over the punched socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopRunner.h"
#include "NetworkUtil.h"
#include "STUNUDP.h"
#include "StunUdpRecords.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace {

using cloudsim::StunUdpCloud;
using ShuntState = CUDPShuntClient::State;

int32_t intAt(const std::string& b, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

TEST(StunUdpRecords, ClientInfoAndShuntLayouts) {
    Client_Info info;
    info.command = 1;
    info.id = "SID_10";
    info.localIp = "10.1.2.3";
    info.localPort = 40000;
    info.serverPort1 = 10240;
    info.serverIp1 = "192.0.2.1";
    info.serverIp2 = "192.0.2.2";
    info.serverPort2 = 10241;
    info.serverPort3 = 10242;
    const std::string wire = info.encode();
    ASSERT_EQ(wire.size(), 420u);
    EXPECT_EQ(intAt(wire, 0), 1);
    EXPECT_STREQ(wire.c_str() + 4, "SID_10");
    EXPECT_STREQ(wire.c_str() + 259, "10.1.2.3");
    EXPECT_EQ(intAt(wire, 292), 40000);
    EXPECT_EQ(intAt(wire, 296), -1);
    EXPECT_EQ(intAt(wire, 300), -1);
    EXPECT_EQ(intAt(wire, 340), -1);
    EXPECT_STREQ(wire.c_str() + 348, "192.0.2.1");
    EXPECT_STREQ(wire.c_str() + 380, "192.0.2.2");
    EXPECT_EQ(intAt(wire, 416), 10242);
    Client_Info back;
    EXPECT_FALSE(Client_Info::decode(wire.data(), 419, back));
    EXPECT_FALSE(Client_Info::decode((wire + "x").data(), 421, back));
    ASSERT_TRUE(Client_Info::decode(wire.data(), wire.size(), back));
    EXPECT_EQ(back.serverIp2, "192.0.2.2");
    const std::string full(420, 'Z');
    ASSERT_TRUE(Client_Info::decode(full.data(), full.size(), back));
    EXPECT_EQ(back.id.size(), 255u);

    _Shunt_Struct shunt;
    shunt.nShuntCmd = SHUNT_CMD_REGISTER;
    shunt.ownId = "SID";
    shunt.ip = "198.51.100.7";
    EXPECT_TRUE(shunt.appendEntry("198.51.100.7", 4000, 2));
    EXPECT_TRUE(shunt.appendEntry("198.51.100.8", 4001, -1));
    const std::string s = shunt.encode();
    ASSERT_EQ(s.size(), 848u);
    EXPECT_EQ(intAt(s, 0), 500);
    EXPECT_STREQ(s.c_str() + 514, "198.51.100.7");
    EXPECT_EQ(intAt(s, 556), 2);
    EXPECT_STREQ(s.c_str() + 560, "2:-1:");
    EXPECT_STREQ(s.c_str() + 592, "198.51.100.7:4000;198.51.100.8:4001;");
    _Shunt_Struct again;
    EXPECT_FALSE(_Shunt_Struct::decode(s.data(), 847, again));
    ASSERT_TRUE(_Shunt_Struct::decode(s.data(), s.size(), again));
    EXPECT_EQ(again.addresses, shunt.addresses);

    // Only whole entries that fit their fields (32 and 256 bytes with the NUL); the count says
    // how many went in.
    _Shunt_Struct many;
    int added = 0;
    while (many.appendEntry("198.51.100.200", 65000, 12) && added < 100)
        ++added;
    EXPECT_EQ(many.count, added);
    EXPECT_LT(many.natTypes.size(), 32u);
    EXPECT_LT(many.addresses.size(), 256u);
    EXPECT_EQ(many.natTypes.size(), static_cast<size_t>(added) * 3);
}

TEST(StunUdpRecords, PeerAddressLists) {
    struct Case {
        const char* text;
        std::vector<std::string> endpoints;
    } const cases[] = {
        {"10.0.0.1:1;10.0.0.2;10.0.0.3:3", {"10.0.0.1:1", "10.0.0.3:3"}},
        {"10.0.0.1:1;", {"10.0.0.1:1"}},
        {"", {}},
        {"10.0.0.1:0;10.0.0.1:65536;10.0.0.1:;10.0.0.1:1:2;host:5;10.0.0.9:9", {"10.0.0.9:9"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : StunUdpText::ParsePeerAddrs(c.text))
            got.push_back(e.printIPAddress());
        EXPECT_EQ(got, c.endpoints) << c.text;
    }
}

// --- The path against the simulated servers --------------------------------------------------

const char* const kNamespaceSetup =
    "ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo";

std::unique_ptr<StunUdpCloud> startCloud(const StunUdpCloud::Faults& faults) {
    StunUdpCloud::Options o;
    o.ip1 = "10.9.0.1";
    o.ip2 = "10.9.0.2";
    o.shuntIp = "10.9.0.1";
    std::string error;
    auto cloud = StunUdpCloud::start(o, &error);
    if (cloud)
        cloud->setFaults(faults);
    else
        std::fprintf(stderr, "%s\n", error.c_str());
    return cloud;
}

CP2PProxyInstanceParam params() {
    CP2PProxyInstanceParam p;
    p.serverId = "SID-U";
    p.ownId = "SID-U_p2pclient";
    p.stunIp1 = "10.9.0.1";
    p.stunIp2 = "10.9.0.2";
    p.shuntIp = "10.9.0.1";
    return p;
}

void useLocals(std::vector<std::string> locals) {
    NetworkUtil::SetLocalAddressSource([locals] { return locals; });
}

// A plain UDP socket (at 10.9.0.2 unless told) standing in for the peer or a server: keeps every
// datagram with its TTL, source and kernel arrival time (the gaps measure the sender's spacing,
// not how late this thread got round to reading).
class WirePeer {
  public:
    struct Got {
        int ttl = -1;
        std::string data;
        std::chrono::nanoseconds at{};
        sockaddr_in from{};
    };

    explicit WirePeer(uint16_t port, const char* ip = "10.9.0.2") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &addr_.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        awaitArrivalStamps();
    }
    ~WirePeer() { ::close(fd_); }
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    // The kernel stamps datagrams on arrival only once the first socket asking for stamps has
    // switched stamping on, which it does later, from a work queue; until then a datagram is
    // stamped when it is read, and a gap measured then is the reader's, not the sender's.
    // Waits (bounded) until a datagram sent to itself comes back stamped before it is read.
    void awaitArrivalStamps() {
        for (int i = 0; i < 200; ++i) {
            (void)::sendto(fd_, "s", 1, 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto readAt = std::chrono::system_clock::now().time_since_epoch();
            drain();
            const bool stampedOnArrival =
                !got.empty() && readAt - got.back().at >= std::chrono::milliseconds(10);
            got.clear();
            if (stampedOnArrival)
                return;
        }
    }
    // Reads what is waiting into got.
    void drain() {
        for (int i = 0; i < 64; ++i) {
            char buf[2048];
            char control[256];
            Got g;
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &g.from;
            msg.msg_namelen = sizeof g.from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0)
                return;
            timespec arrived{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    std::memcpy(&g.ttl, CMSG_DATA(c), sizeof g.ttl);
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            }
            g.at = std::chrono::seconds(arrived.tv_sec) + std::chrono::nanoseconds(arrived.tv_nsec);
            g.data.assign(buf, static_cast<size_t>(n));
            got.push_back(std::move(g));
        }
    }
    // until(done, limitMs) on runner's loop: runs the loop until done holds, reading what
    // arrives meanwhile; false when limitMs passed first.
    auto untilOn(LoopRunner& runner) {
        return [this, &runner](const std::function<bool()>& done, int limitMs) {
            return runner.runUntil(
                [&] {
                    drain();
                    return done();
                },
                limitMs);
        };
    }
    void sendTo(const sockaddr_in& to, const std::string& bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    // The shunt record registering this peer (and asking for wanted when given).
    void registerAt(const std::string& ownId, const std::string& wanted) const {
        _Shunt_Struct r;
        r.nShuntCmd = SHUNT_CMD_REGISTER;
        r.ownId = ownId;
        r.peerId = wanted;
        r.ip = "10.9.0.2";
        r.appendEntry("10.9.0.2", ntohs(addr_.sin_port), 1);
        sockaddr_in shunt{};
        shunt.sin_family = AF_INET;
        shunt.sin_port = htons(10243);
        ::inet_pton(AF_INET, "10.9.0.1", &shunt.sin_addr);
        sendTo(shunt, r.encode());
    }
    // The datagrams of exactly this content so far.
    std::vector<Got> with(const std::string& data) const {
        std::vector<Got> out;
        for (const Got& g : got)
            if (g.data == data)
                out.push_back(g);
        return out;
    }

    std::vector<Got> got;

  private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

const std::string kScoutBytes(CSTUNUDP::kScout, sizeof CSTUNUDP::kScout);

TEST(StunUdpPath, DetectionAndRegistrationOnTheWire) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        // Behind a NAT (as the server says): four probes and the query right after the basic
        // answer; registration without a peer ID from the listening side.
        {
            StunUdpCloud::Faults f;
            f.alwaysBehind = true;
            auto cloud = startCloud(f);
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            useLocals({"10.9.0.1"});
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XListen(params(), nullptr);
            NS_CHECK(failures,
                     runner.runUntil(
                         [&] { return path->shunt().state() == ShuntState::AwaitingPeer; }, 10000));
            const auto all = cloud->records();
            std::vector<std::string> where;
            int basicCommands[2] = {0, 0};
            for (const auto& r : all) {
                if (r.server == "shunt")
                    continue;
                where.push_back(r.server == "basic" ? "basic" : r.local);
                if (r.server == "basic" && r.bytes.size() == 420)
                    ++basicCommands[intAt(r.bytes, 0) == 1 ? 1 : 0];
            }
            // basic, four probes in order, then queries (the first may come before the server
            // has seen every probe: it is asked again).
            NS_CHECK(failures, where.size() >= 6);
            if (where.size() >= 6) {
                NS_CHECK(failures, where[0] == "basic");
                NS_CHECK(failures, where[1] == "10.9.0.1:10241");
                NS_CHECK(failures, where[2] == "10.9.0.1:10242");
                NS_CHECK(failures, where[3] == "10.9.0.2:10241");
                NS_CHECK(failures, where[4] == "10.9.0.2:10242");
            }
            NS_CHECK(failures, basicCommands[1] == 1 && basicCommands[0] >= 1);
            const auto& rec = *path->records()[0];
            NS_CHECK(failures, rec.natType == 1 && rec.publicPort == rec.localPort);
            NS_CHECK(failures, rec.localPort >= 8192);
            const auto& reg = path->shunt().registration();
            NS_CHECK(failures, reg.peerId.empty() && reg.count == 1 && reg.ip == "10.9.0.1");
            NS_CHECK(failures, reg.addresses == "10.9.0.1:" + std::to_string(rec.localPort) + ";");
            NS_CHECK(failures, path->shunt().deregistration().ip == "10.9.0.1");
            // The withdrawal (nothing in the kit calls it): 504 from the registration's socket,
            // with the own ID and that socket's local address.
            path->XUnInit();
            auto withdrawals = [&] {
                std::vector<StunUdpCloud::Record> w;
                for (const auto& r : cloud->records())
                    if (r.server == "shunt" && r.bytes.size() == 848 && intAt(r.bytes, 0) == 504)
                        w.push_back(r);
                return w;
            };
            NS_CHECK(failures, runner.runUntil([&] { return !withdrawals().empty(); }, 10000));
            const auto w = withdrawals();
            if (w.size() == 1) {
                NS_CHECK(failures, std::string(w[0].bytes.c_str() + 4) == "SID-U");
                NS_CHECK(failures, std::string(w[0].bytes.c_str() + 259).empty());
                NS_CHECK(failures, std::string(w[0].bytes.c_str() + 514) == "10.9.0.1");
                NS_CHECK(failures, intAt(w[0].bytes, 548) == 0);
                NS_CHECK(failures, w[0].peer == "10.9.0.1:" + std::to_string(rec.localPort));
            } else {
                ++failures;
            }
        }
        // The NAT type never known: asked again, paced, not in a tight loop.
        {
            StunUdpCloud::Faults f;
            f.alwaysBehind = true;
            f.typeNeverKnown = true;
            auto cloud = startCloud(f);
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XListen(params(), nullptr);
            auto queries = [&] {
                std::vector<StunUdpCloud::Record> q;
                for (const auto& r : cloud->records())
                    if (r.server == "basic" && r.bytes.size() == 420 && intAt(r.bytes, 0) == 0)
                        q.push_back(r);
                return q;
            };
            NS_CHECK(failures, runner.runUntil([&] { return queries().size() >= 4; }, 10000));
            const auto q = queries();
            for (size_t i = 1; i < q.size(); ++i)
                NS_CHECK(failures, q[i].at - q[i - 1].at >= std::chrono::milliseconds(80));
            NS_CHECK(failures, path->shunt().state() == ShuntState::Idle);
        }
        // Two local addresses: two sockets, detect IDs _00 and _10; not behind a NAT (the
        // server saw the record's own endpoint, nBehind 0): no probe, no query.
        {
            auto cloud = startCloud({});
            useLocals({"10.9.0.1", "10.9.0.2"});
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XConnect(params(), nullptr);
            NS_CHECK(
                failures,
                runner.runUntil([&] { return path->shunt().state() != ShuntState::Idle; }, 10000));
            std::vector<std::string> ids;
            int probesAndQueries = 0;
            for (const auto& r : cloud->records()) {
                if (r.server == "basic" && r.bytes.size() == 420 && intAt(r.bytes, 0) == 1)
                    ids.push_back(r.bytes.c_str() + 4);
                else if (r.server != "shunt")
                    ++probesAndQueries;
            }
            NS_CHECK(failures, probesAndQueries == 0);
            for (const auto& rec : path->records())
                NS_CHECK(failures, rec->natType == 0 && rec->publicPort == rec->localPort);
            std::sort(ids.begin(), ids.end());
            NS_CHECK(failures,
                     (ids == std::vector<std::string>{"SID-U_p2pclient_00", "SID-U_p2pclient_10"}));
            NS_CHECK(failures, path->records().size() == 2);
        }
        // The connecting side asks for a peer that is never there: 503, asked again every
        // 100 ms.
        {
            StunUdpCloud::Faults f;
            f.peerNeverThere = true;
            auto cloud = startCloud(f);
            useLocals({"10.9.0.1"});
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XConnect(params(), nullptr);
            NS_CHECK(failures,
                     runner.runUntil([&] { return path->shunt().retries() >= 4; }, 10000));
            std::vector<StunUdpCloud::Record> asks;
            for (const auto& r : cloud->records())
                if (r.server == "shunt" && r.bytes.size() == 848 &&
                    std::string(r.bytes.c_str() + 259) == "SID-U")
                    asks.push_back(r);
            NS_CHECK(failures, asks.size() >= 4);
            for (size_t i = 2; i < asks.size(); ++i)
                NS_CHECK(failures, asks[i].at - asks[i - 1].at >= std::chrono::milliseconds(80));
            // The first registration carries no peer ID; only after 501 is it asked for.
            const auto first = cloud->records();
            for (const auto& r : first) {
                if (r.server == "shunt") {
                    NS_CHECK(failures, std::string(r.bytes.c_str() + 259).empty());
                    break;
                }
            }
        }
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

TEST(StunUdpPath, VolleysKeepTheirTtlsAndSpacingWithoutBlocking) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        useLocals({"10.9.0.1"});
        WirePeer peer(20555);
        LoopRunner runner;
        auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
        path->XListen(params(), nullptr);  // no servers: the socket just exists
        const InetAddress to("10.9.0.2", 20555);
        path->adjustUDPTTL(to, true, CSTUNUDP::kScout, sizeof CSTUNUDP::kScout);
        path->adjustUDPTTL(to, false, CSTUNUDP::PeerStringA().data(), 20);
        // The first datagram leaves at once, the rest on timers: the loop is not held.
        runner.spin(1);
        peer.drain();
        NS_CHECK(failures, peer.got.size() == 1);
        peer.untilOn(runner)([&] { return peer.got.size() >= 4; }, 10000);
        const auto& got = peer.got;
        NS_CHECK(failures, got.size() == 4);
        if (got.size() == 4) {
            NS_CHECK(failures, got[0].ttl == 3 && got[0].data == kScoutBytes);
            NS_CHECK(failures, got[1].ttl == 4 && got[1].data == kScoutBytes);
            NS_CHECK(failures, got[2].ttl == 5 && got[2].data == kScoutBytes);
            NS_CHECK(failures, got[3].ttl == 64 && got[3].data == CSTUNUDP::PeerStringA());
            // The volleys leave 50, 50 and 200 ms apart. The arrival stamps come from the
            // receiving side's soft interrupt, which a loaded machine may run a little late for
            // one datagram and not the next: each gap keeps a margin, the whole run a small one.
            using std::chrono::milliseconds;
            NS_CHECK(failures, got[1].at - got[0].at >= milliseconds(30));
            NS_CHECK(failures, got[2].at - got[1].at >= milliseconds(30));
            NS_CHECK(failures, got[3].at - got[2].at >= milliseconds(180));
            NS_CHECK(failures, got[3].at - got[0].at >= milliseconds(285));
        }
        path.reset();
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

TEST(StunUdpPath, BothSidesPunchAndCarryTheKitsTcp) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        auto cloud = startCloud({});
        NS_CHECK(failures, cloud != nullptr);
        if (!cloud)
            return failures;
        useLocals({"10.9.0.1"});
        LoopRunner runner;
        std::unique_ptr<BaseReliableClient> listenStream, connectStream;
        int types = 0;
        bool readingOff = true;
        auto listener = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
        auto connector = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
        auto take = [&](std::unique_ptr<BaseReliableClient>& slot) {
            return [&](std::unique_ptr<BaseReliableClient> s, int type) {
                types |= type;
                readingOff = readingOff && !s->isReadingEnabled();
                slot = std::move(s);
                return true;
            };
        };
        listener->XListen(params(), take(listenStream));
        connector->XConnect(params(), take(connectStream));
        NS_CHECK(failures, runner.runUntil([&] { return listenStream && connectStream; }, 8000));
        NS_CHECK(failures, types == 4 && readingOff);
        NS_CHECK(failures, cloud->notifies() == 1);
        if (listenStream && connectStream) {
            std::string got;
            connectStream->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
                got.append(p.GetData(), p.GetLength());
            };
            connectStream->EnableReading();
            const std::string block(3000, 'x');
            for (int i = 0; i < 20; ++i)
                listenStream->SendBasePacket(9, block.size(), block.data());
            NS_CHECK(failures, runner.runUntil([&] { return got.size() == 60000; }, 5000));
        }
        listener.reset();
        connector.reset();
        listenStream.reset();
        connectStream.reset();
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

// The detection waits 400 ms for the answers: what answered by then is registered, the rest is
// marked -1; with no answer at all nothing happens at 400 ms.
TEST(StunUdpPath, DetectionEndsAt400MsWithWhatAnswered) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        useLocals({"10.9.0.1", "10.9.0.2"});
        {
            StunUdpCloud::Faults f;
            f.silentTo = "10.9.0.2";
            auto cloud = startCloud(f);
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XListen(params(), nullptr);
            NS_CHECK(failures,
                     runner.runUntil(
                         [&] { return path->shunt().state() == ShuntState::AwaitingPeer; }, 10000));
            NS_CHECK(failures, path->records().size() == 2);
            if (path->records().size() == 2) {
                const auto& answered = *path->records()[0];
                NS_CHECK(failures, answered.natType != -1 && answered.publicPort != 0);
                NS_CHECK(failures, path->records()[1]->natType == -1);
                const auto& reg = path->shunt().registration();
                NS_CHECK(failures, reg.count == 1);
                NS_CHECK(failures,
                         reg.addresses == "10.9.0.1:" + std::to_string(answered.localPort) + ";");
            }
            // The registration left at the 400 ms mark, not with the first answer.
            std::chrono::steady_clock::time_point firstBasic{}, registration{};
            for (const auto& r : cloud->records()) {
                if (r.server == "basic" && firstBasic == std::chrono::steady_clock::time_point{})
                    firstBasic = r.at;
                if (r.server == "shunt" && registration == std::chrono::steady_clock::time_point{})
                    registration = r.at;
            }
            NS_CHECK(failures, registration - firstBasic >= std::chrono::milliseconds(350));
        }
        {
            StunUdpCloud::Faults f;
            f.silent = true;
            auto cloud = startCloud(f);
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XListen(params(), nullptr);
            runner.runUntil([] { return false; }, 700);
            NS_CHECK(failures, path->shunt().state() == ShuntState::Idle);
            for (const auto& r : path->records())
                NS_CHECK(failures, r->natType == 0);
            int shunted = 0;
            for (const auto& r : cloud->records())
                shunted += r.server == "shunt" ? 1 : 0;
            NS_CHECK(failures, shunted == 0);
        }
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

// Detection answers count only from the configured probe servers, and the records go only to
// them, whatever addresses an answer names.
TEST(StunUdpPath, DetectionHearsOnlyTheConfiguredServers) {
    vbtest::checkInNetworkNamespace(
        std::string(kNamespaceSetup) + " && ip addr add 10.9.0.3/32 dev lo", [] {
            int failures = 0;
            useLocals({"10.9.0.1"});
            WirePeer server(10240, "10.9.0.1");    // plays probe server 1
            WirePeer stranger(10241, "10.9.0.3");  // anyone else, on a probe port
            LoopRunner runner;
            auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
            path->XListen(params(), nullptr);
            auto until = [&](const std::function<bool()>& done, int limitMs) {
                return runner.runUntil(
                    [&] {
                        server.drain();
                        stranger.drain();
                        return done();
                    },
                    limitMs);
            };
            NS_CHECK(failures, until([&] { return !server.got.empty(); }, 10000));
            if (server.got.empty())
                return failures;
            const sockaddr_in socket = server.got[0].from;
            Client_Info answer;
            NS_CHECK(failures, Client_Info::decode(server.got[0].data.data(),
                                                   server.got[0].data.size(), answer));
            const auto& record = *path->records()[0];

            // A stranger's answer, however complete, is dropped.
            Client_Info forged = answer;
            forged.nBehind = 0;
            forged.nNATType = 0;
            forged.publicIp = "203.0.113.9";
            forged.publicPort = 4242;
            stranger.sendTo(socket, forged.encode());
            until([] { return false; }, 200);
            NS_CHECK(failures, record.publicIp[0] == '\0' && record.natType == 0);

            // The server says "behind a NAT" and names the stranger as both servers: the probes
            // and the query still go to the configured servers only.
            Client_Info behind = answer;
            behind.nBehind = 1;
            behind.serverIp1 = "10.9.0.3";
            behind.serverIp2 = "10.9.0.3";
            server.sendTo(socket, behind.encode());
            NS_CHECK(failures, until([&] { return server.got.size() >= 2; }, 10000));
            until([] { return false; }, 200);
            NS_CHECK(failures, stranger.got.empty());
            if (server.got.size() >= 2) {
                Client_Info query;
                NS_CHECK(failures, Client_Info::decode(server.got[1].data.data(),
                                                       server.got[1].data.size(), query));
                NS_CHECK(failures, query.command == 0);
            }
            // The server's result is taken.
            Client_Info result = behind;
            result.nNATType = 1;
            result.publicIp = "203.0.113.9";
            result.publicPort = 4242;
            server.sendTo(socket, result.encode());
            NS_CHECK(failures,
                     until([&] { return std::string(record.publicIp) == "203.0.113.9"; }, 10000));
            NS_CHECK(failures, record.publicPort == 4242 && record.natType == 1);
            path.reset();
            NetworkUtil::SetLocalAddressSource({});
            return failures;
        });
}

// The listening side against a peer on the wire: 19 letters A and a scout are ignored, 20
// letters A are answered with 20 letters B from the punched socket and end the punching.
TEST(StunUdpPath, ListeningSideAnswersPeerStringAWithB) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        auto cloud = startCloud({});
        NS_CHECK(failures, cloud != nullptr);
        if (!cloud)
            return failures;
        useLocals({"10.9.0.1"});
        WirePeer peer(20556);
        LoopRunner runner;
        auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
        path->XListen(params(), nullptr);
        NS_CHECK(failures,
                 runner.runUntil([&] { return path->shunt().state() == ShuntState::AwaitingPeer; },
                                 10000));
        peer.registerAt("RAWPEER", "SID-U");  // the shunt tells the path about this peer
        auto until = peer.untilOn(runner);
        NS_CHECK(failures, until([&] { return !peer.with(kScoutBytes).empty(); }, 10000));
        NS_CHECK(failures, path->shunt().state() == ShuntState::Punching);
        if (peer.with(kScoutBytes).empty())
            return failures;
        const sockaddr_in punched = peer.with(kScoutBytes)[0].from;
        const std::string b = CSTUNUDP::PeerStringB();
        peer.sendTo(punched, std::string(19, 'A'));
        peer.sendTo(punched, kScoutBytes);
        // The first datagram makes the socket the chosen one; then give both time to be read.
        NS_CHECK(failures, until([&] { return path->shunt().chosenSocket() != nullptr; }, 10000));
        until([] { return false; }, 200);
        NS_CHECK(failures, path->shunt().state() == ShuntState::Punching);
        NS_CHECK(failures, peer.with(b).empty());
        peer.sendTo(punched, CSTUNUDP::PeerStringA());
        NS_CHECK(failures, until([&] { return !peer.with(b).empty(); }, 10000));
        NS_CHECK(failures, path->shunt().state() == ShuntState::Punched);
        const auto answers = peer.with(b);
        NS_CHECK(failures, answers.size() == 1);
        if (!answers.empty())
            NS_CHECK(failures, answers[0].from.sin_port == punched.sin_port);
        // Punching ended: no volley follows (the next cycle would be due within a second).
        const size_t volleys = peer.with(CSTUNUDP::PeerStringA()).size();
        until([] { return false; }, 1300);
        NS_CHECK(failures, peer.with(CSTUNUDP::PeerStringA()).size() == volleys);
        path.reset();
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

// The connecting side against a peer on the wire, through all its cycles: cycle 0 scouts at
// TTL 3, 4, 5; cycles 1 to 4 one 20-letter A each at TTL 64, 200 ms into its second; the sixth
// tick stops the cycles. Letters A (its own string) and 19 letters B are ignored; 20 letters B,
// even after the cycles, hand the socket to the kit's TCP, which connects.
TEST(StunUdpPunchingSlow, ConnectingSideRunsItsCyclesAndHandsOverOnB) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        auto cloud = startCloud({});
        NS_CHECK(failures, cloud != nullptr);
        if (!cloud)
            return failures;
        useLocals({"10.9.0.1"});
        WirePeer peer(20557);
        peer.registerAt("SID-U", "");  // the listening side the path asks for
        LoopRunner runner;
        auto until = peer.untilOn(runner);
        until([] { return false; }, 100);
        auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
        path->XConnect(params(), nullptr);
        const std::string a = CSTUNUDP::PeerStringA();
        NS_CHECK(failures, until([&] { return !peer.with(kScoutBytes).empty(); }, 10000));
        if (peer.with(kScoutBytes).empty())
            return failures;
        const sockaddr_in punched = peer.with(kScoutBytes)[0].from;
        peer.sendTo(punched, a);
        peer.sendTo(punched, std::string(19, 'B'));
        // Every cycle, then a second more than the sixth tick needs.
        until([&] { return peer.with(a).size() >= 4; }, 6000);
        until([] { return false; }, 1500);
        NS_CHECK(failures, path->shunt().state() == ShuntState::Punching);
        const auto scouts = peer.with(kScoutBytes);
        const auto as = peer.with(a);
        NS_CHECK(failures, scouts.size() == 3);
        NS_CHECK(failures, as.size() == 4);
        NS_CHECK(failures, peer.with(CSTUNUDP::PeerStringB()).empty());
        if (scouts.size() == 3 && as.size() == 4) {
            NS_CHECK(failures, scouts[0].ttl == 3 && scouts[1].ttl == 4 && scouts[2].ttl == 5);
            NS_CHECK(failures, as[0].at - scouts[0].at >= std::chrono::milliseconds(1100));
            for (size_t i = 0; i < as.size(); ++i) {
                NS_CHECK(failures, as[i].ttl == 64);
                if (i > 0)
                    NS_CHECK(failures, as[i].at - as[i - 1].at >= std::chrono::milliseconds(900));
            }
        }
        const size_t before = peer.got.size();
        peer.sendTo(punched, CSTUNUDP::PeerStringB());
        NS_CHECK(failures,
                 until([&] { return path->shunt().state() == ShuntState::Punched; }, 10000));
        // The kit's TCP opens over the punched socket: its first segment comes from there.
        NS_CHECK(failures, until([&] { return peer.got.size() > before; }, 10000));
        if (peer.got.size() > before) {
            const auto& syn = peer.got[before];
            NS_CHECK(failures, syn.from.sin_port == punched.sin_port);
            NS_CHECK(failures, syn.data != a && syn.data != kScoutBytes);
        }
        path.reset();
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

}  // namespace
