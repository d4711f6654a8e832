// The STUN-over-TCP path: its records and texts, and the path with its probe and shunt clients
// against the simulated probe and shunt servers in a network namespace (root only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LoopRunner.h"
#include "NetworkUtil.h"
#include "STUNTCPEx.h"
#include "StunTcpClients.h"
#include "StunTcpRecords.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"

namespace {

using cloudsim::StunTcpCloud;
using namespace StunTcpText;

// Checks the path in two layers. The first tests work on bytes and texts alone: the detection
// record's layout, the registration a side sends, the answer it parses, and the rule that pairs
// its own records with the peer's endpoints. The later ones run CSTUNTCPEx on an event loop
// against a StunTcpCloud and judge it mainly by the commands the cloud recorded: 600 to 615 for
// detection and probing, 700 for a registration, 703 for a withdrawal. There the cloud has to be
// up, with its faults set, before a path starts.
STUNTCPAddrInfo record(const char* publicIp, uint16_t publicPort, int natType) {
    STUNTCPAddrInfo r;
    std::strncpy(r.publicIp, publicIp, sizeof r.publicIp - 1);
    r.publicPort = publicPort;
    r.natType = natType;
    return r;
}

// Pins the byte offsets both ends must share. A request is 290 bytes: the ID at 0, the local IP at
// 255 and the local port at 288. The full record is 340 bytes and goes on with the NAT type at
// 292, the behind flag at 296, the public IP at 304 and the public port at 336.
TEST(StunTcpRecords, DetectRecordLayout) {
    TCPNATDetectInfo info;
    info.id = "SID_10";
    info.localIp = "10.1.2.3";
    // The two bytes of each port differ, so a swapped byte order shows in the checks below.
    info.localPort = 0x1234;
    info.nNATType = 7;
    info.nBehind = 1;
    info.publicIp = "198.51.100.7";
    info.publicPort = 0x4321;
    const std::string request = info.encodeRequest();
    ASSERT_EQ(request.size(), 290u);
    EXPECT_STREQ(request.c_str() + 255, "10.1.2.3");
    // Low byte first: 0x1234 puts 0x34 at 288 and 0x12 at 289, the last byte of the request.
    EXPECT_EQ(static_cast<unsigned char>(request[288]), 0x34);
    const std::string wire = info.encode();
    ASSERT_EQ(wire.size(), 340u);
    EXPECT_EQ(static_cast<unsigned char>(wire[292]), 7);
    EXPECT_EQ(static_cast<unsigned char>(wire[296]), 1);
    EXPECT_STREQ(wire.c_str() + 304, "198.51.100.7");
    // This is the high byte of 0x4321, so the port begins at 336, right after the 32 bytes of the
    // public IP.
    EXPECT_EQ(static_cast<unsigned char>(wire[337]), 0x43);

    TCPNATDetectInfo back;
    ASSERT_TRUE(TCPNATDetectInfo::decode(wire.data(), wire.size(), back));
    EXPECT_EQ(back.id, "SID_10");
    EXPECT_EQ(back.publicIp, "198.51.100.7");
    EXPECT_EQ(back.publicPort, 0x4321);
    EXPECT_EQ(back.nBehind, 1);
    // A short answer is a failed detection and leaves the record alone.
    EXPECT_FALSE(TCPNATDetectInfo::decode(wire.data(), 339, back));
    // Texts without NUL are read within their fields.
    std::string full(340, 'A');
    // With no NUL anywhere, each text must stop at its field's end: 0 to 254 for the ID, 255 to
    // 287 for the local IP, 304 to 335 for the public IP.
    ASSERT_TRUE(TCPNATDetectInfo::decode(full.data(), full.size(), back));
    EXPECT_EQ(back.id.size(), 255u);
    EXPECT_EQ(back.localIp.size(), 33u);
    EXPECT_EQ(back.publicIp.size(), 32u);
    // Over-long texts are cut to fit with their NUL.
    info.id = std::string(400, 'i');
    // The ID field has 255 bytes, so 254 characters and a NUL fit. Had the NUL been lost, strlen
    // would run on into the local IP.
    EXPECT_EQ(std::strlen(info.encodeRequest().c_str()), 254u);
}

// The text is a leading 0 or 1, the ID, the second ID if one is given (that makes the leading
// digit 1), the record count, the types joined by colons, then one endpoint per record.
TEST(StunTcpRecords, RegistrationTexts) {
    const std::vector<STUNTCPAddrInfo> records = {record("198.51.100.7", 4000, 2),
                                                  record("", 0, 0)};
    size_t listed = 0;
    // A failed record keeps its place, as type -1 and endpoint 0, so that types and endpoints
    // still match by index; it counts in listed too.
    EXPECT_EQ(ComposeRegText("SID", "", records, &listed), "0;SID;2;2:-1;198.51.100.7:4000;0;");
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(ComposeRegText("SID_p2pclient", "SID", records),
              "1;SID_p2pclient;SID;2;2:-1;198.51.100.7:4000;0;");
    // A public IP without a port counts as failed.
    EXPECT_EQ(ComposeRegText("S", "", {record("198.51.100.7", 0, 3)}), "0;S;1;-1;0;");

    // Many records: only whole ones that fit 509 characters, and the count says how many.
    std::vector<STUNTCPAddrInfo> many(40, record("198.51.100.200", 65000, 12));
    // Each record takes 24 characters, 3 for "12:" and 21 for its endpoint, so 40 need 960. After
    // a head of 46 characters at most 19 fit in 509: 46 + 19 x 24 = 502.
    const std::string text = ComposeRegText(std::string(40, 'o'), "", many, &listed);
    EXPECT_LE(text.size(), kMaxRegText);
    EXPECT_LT(listed, many.size());
    EXPECT_GT(listed, 0u);
    std::vector<int> types;
    std::vector<InetAddress> endpoints;
    // The text reads back as a registration: count field equals the entries it lists.
    const auto head = "0;" + std::string(40, 'o') + ";" + std::to_string(listed) + ";";
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    size_t entries = 0;
    // The closing semicolon is part of the search text, so an endpoint cut short at the end would
    // not be counted.
    for (size_t at = text.find("198.51.100.200:65000;"); at != std::string::npos;
         at = text.find("198.51.100.200:65000;", at + 1))
        ++entries;
    EXPECT_EQ(entries, listed);
    // Not even the head fits.
    EXPECT_EQ(ComposeRegText(std::string(600, 'x'), "", records, &listed), "");
    // listed held a positive count from the call before, so this shows that a refused text resets
    // it.
    EXPECT_EQ(listed, 0u);
}

// An answer holds the types, two fields that are passed over here, and then the endpoints in
// registration order.
TEST(StunTcpRecords, ShuntAnswers) {
    std::vector<int> types;
    std::vector<InetAddress> eps;
    ASSERT_TRUE(ParseShuntAnswer("2:3;a;b;198.51.100.7:4000;203.0.113.9:5000", types, eps));
    EXPECT_EQ(types, (std::vector<int>{2, 3}));
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(std::string(eps[1].printIPAddress()), "203.0.113.9:5000");

    // parsed is about the text as a whole. A bad endpoint does not fail the answer: it leaves a
    // placeholder with port 0, so the endpoints after it keep the index that PairTargets goes by.
    struct Case {
        const char* name;
        const char* text;
        bool parsed;
        std::vector<uint16_t> ports;  // 0: skipped placeholder
    } const cases[] = {
        {"registered order, trailing ;", "1;a;b;10.0.0.1:1;0;10.0.0.2:2;", true, {1, 0, 2}},
        {"three fields", "1;a;b", false, {}},
        {"empty", "", false, {}},
        {"no colon", "1;a;b;10.0.0.1", true, {0}},
        {"two colons", "1;a;b;10.0.0.1:1:2", true, {0}},
        {"port 0", "1;a;b;10.0.0.1:0", true, {0}},
        {"port too large", "1;a;b;10.0.0.1:70000", true, {0}},
        {"port with junk", "1;a;b;10.0.0.1:80x", true, {0}},
        {"not an address", "1;a;b;example:80;10.0.0.3:3", true, {0, 3}},
    };
    // types and eps are shared by all cases, so each parse must also clear what the last one left:
    // "three fields" follows a case with three endpoints and expects none.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseShuntAnswer(c.text, types, eps), c.parsed) << c.name;
        std::vector<uint16_t> ports;
        for (const auto& e : eps)
            ports.push_back(e.hostPort);
        EXPECT_EQ(ports, c.ports) << c.name;
    }
}

// A side numbers its records by local address first and peer interface second, and the peer does
// the same from its end, so the two indexes swap. Record l x T + t therefore meets endpoint t x L
// + l: record 1 is l = 0, t = 1 and meets endpoint 1 x 2 + 0 = 2.
TEST(StunTcpRecords, PairingCrossesIndexes) {
    std::vector<InetAddress> eps;
    for (uint16_t p = 1; p <= 4; ++p)
        eps.emplace_back("10.0.0.1", p);
    // L = T = 2: record 0 -> endpoint 0, 1 -> 2, 2 -> 1, 3 -> 3.
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto& p : PairTargets(4, 2, eps))
        got.emplace_back(p.record, p.endpoint);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 2}, {2, 1}, {3, 3}}));
    // A peer list shorter than L x T and a placeholder: those pairs are left out.
    eps.resize(3);
    // Record 2 would meet endpoint 1, now a placeholder, and record 3 endpoint 3, now past the
    // end, which leaves records 0 and 1.
    eps[1] = InetAddress();
    got.clear();
    for (const auto& p : PairTargets(4, 2, eps))
        got.emplace_back(p.record, p.endpoint);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 2}}));
    // With T = 0 the records cannot be split into L x T, so there is nothing to pair.
    EXPECT_TRUE(PairTargets(4, 0, eps).empty());
}

// --- The path against the simulated servers --------------------------------------------------

const char* const kNamespaceSetup =
    "ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo";

struct Scenario {
    StunTcpCloud::Faults faults;
    std::vector<std::string> locals = {"10.9.0.1"};
    uint16_t peerNics = 1;
};

// Returns null after printing the error when the servers do not start; callers must check. The
// addresses must be those that params() gives the path.
std::unique_ptr<StunTcpCloud> startCloud(const StunTcpCloud::Faults& faults) {
    StunTcpCloud::Options o;
    o.ip1 = "10.9.0.1";
    o.ip2 = "10.9.0.2";
    o.shuntIp = "10.9.0.1";
    std::string error;
    auto cloud = StunTcpCloud::start(o, &error);
    if (cloud)
        cloud->setFaults(faults);
    else
        std::fprintf(stderr, "%s\n", error.c_str());
    return cloud;
}

// A listening side registers as serverId alone, a connecting side as ownId with serverId as the
// one it wants. A peerNics of 0 still gives one detection per local address, as the single "_00"
// record below shows.
CP2PProxyInstanceParam params(uint16_t peerNics) {
    CP2PProxyInstanceParam p;
    p.serverId = "SID-T";
    p.ownId = "SID-T_p2pclient";
    p.stunTcpIp1 = "10.9.0.1";
    p.stunTcpIp2 = "10.9.0.2";
    p.stunTcpShuntIp = "10.9.0.1";
    p.peerNicCount = peerNics;
    return p;
}

// Keeps the order of the records, so element 0 is the first of its command. The result is a copy,
// and waiting code has to fetch records() again on each try.
std::vector<StunTcpCloud::Record> ofCommand(const std::vector<StunTcpCloud::Record>& all,
                                            int command) {
    std::vector<StunTcpCloud::Record> out;
    for (const auto& r : all)
        if (r.command == command)
            out.push_back(r);
    return out;
}

int portOf(const std::string& ipPort) {
    return std::stoi(ipPort.substr(ipPort.rfind(':') + 1));
}

// Each block has its own cloud, loop and path, so recorded commands do not mix between blocks.
// Checks add to one failure count, which the lambda returns as its result.
TEST(StunTcpPath, ProbesRegistrationAndFailuresOnTheWire) {
    vbtest::checkInNetworkNamespace(kNamespaceSetup, [] {
        int failures = 0;
        // Behind a NAT (as the server says): four probes from one port, in order, then 615.
        {
            StunTcpCloud::Faults f;
            f.alwaysBehind = true;
            auto cloud = startCloud(f);
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            NetworkUtil::SetLocalAddressSource([] { return std::vector<std::string>{"10.9.0.1"}; });
            LoopRunner runner;
            // Declared after the loop it runs on, so it is destroyed before it on an early return
            // too.
            auto path = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            path->XListen(params(0), nullptr);
            NS_CHECK(failures, runner.runUntil([&] { return path->registering(); }, 5000));
            // registering() speaks for the path's side only; the server may not have recorded the
            // message yet, hence a second wait.
            NS_CHECK(
                failures,
                runner.runUntil([&] { return !ofCommand(cloud->records(), 700).empty(); }, 10000));
            // One copy serves all checks below, since the registration keeps repeating and a later
            // copy could hold more.
            const auto all = cloud->records();
            std::vector<int> order;
            for (const auto& r : all)
                if (r.command < 700)
                    order.push_back(r.command);
            // 600 is the first detection, 603 to 612 are the four probes, and 615 closes the
            // detection. Registrations are filtered out above because their number depends on
            // timing.
            NS_CHECK(failures, (order == std::vector<int>{600, 603, 606, 609, 612, 615}));
            const auto probes = [&] {
                std::vector<StunTcpCloud::Record> p;
                for (const auto& r : all)
                    if (r.server == "probe")
                        p.push_back(r);
                return p;
            }();
            const char* const at[4] = {"10.9.0.1:10241", "10.9.0.1:10242", "10.9.0.2:10241",
                                       "10.9.0.2:10242"};
            NS_CHECK(failures, probes.size() == 4);
            for (size_t i = 0; i < probes.size() && i < 4; ++i) {
                NS_CHECK(failures, probes[i].local == at[i]);
                NS_CHECK(failures, probes[i].payload == "SID-T_00");
                // A NAT maps each local port separately, so answers from four destinations can be
                // compared only if the probes share one source port.
                NS_CHECK(failures, portOf(probes[i].peer) == portOf(probes[0].peer));
            }
            const auto& rec = path->records();
            NS_CHECK(failures, rec.size() == 1);
            if (rec.size() == 1 && !probes.empty()) {
                NS_CHECK(failures, rec[0].localPort == portOf(probes[0].peer));
                // Nothing rewrites ports on loopback, so the measured port is the local one even
                // though the server claims a NAT.
                NS_CHECK(failures, rec[0].publicPort == rec[0].localPort);
                NS_CHECK(failures, rec[0].natType == 1);
                NS_CHECK(failures, std::string(rec[0].id) == "SID-T_00");
                const auto reg = ofCommand(all, 700);
                const std::string expected =
                    "0;SID-T;1;1;10.9.0.1:" + std::to_string(rec[0].publicPort) + ";";
                // The NUL that ends the text is sent along, so it has to be added to the expected
                // string, which would not include it by itself.
                NS_CHECK(failures,
                         !reg.empty() && reg[0].payload == expected + std::string(1, '\0'));
            }
            // No partner: the registration repeats every 100 ms.
            NS_CHECK(failures,
                     runner.runUntil([&] { return ofCommand(cloud->records(), 700).size() >= 3; },
                                     10000));
            // The withdrawal a listening side can send (nothing in the kit calls it): 703 with
            // its own ID and the NUL, on the shunt connection.
            path->XUninit();
            NS_CHECK(
                failures,
                runner.runUntil([&] { return !ofCommand(cloud->records(), 703).empty(); }, 10000));
            const auto withdrawals = ofCommand(cloud->records(), 703);
            NS_CHECK(failures, withdrawals.size() == 1 &&
                                   withdrawals[0].payload == std::string("SID-T") + '\0' &&
                                   withdrawals[0].server == "shunt");
            path.reset();
        }
        // A shunt server that refuses every registration (702): each refusal is counted, the
        // registration is sent again every 100 ms, and no peer is dialled.
        {
            StunTcpCloud::Faults f;
            f.refuseShunt = true;
            auto cloud = startCloud(f);
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            LoopRunner runner;
            auto path = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            path->XListen(params(0), nullptr);
            // One refusal answers one registration, so three refusals also prove that the path
            // went on registering after the first.
            NS_CHECK(failures,
                     runner.runUntil([&] { return path->shunt().refusals() >= 3; }, 6000));
            NS_CHECK(failures, ofCommand(cloud->records(), 700).size() >= 3);
            NS_CHECK(failures, cloud->shuntPairs() == 0);
            path.reset();
        }
        // Not behind a NAT: no probe; the control connection's port is the local port.
        // Answer 602 or a short record: a failed detection, registered as "0" with -1.
        struct Case {
            const char* name;
            bool answer602, shortRecords;
        } const cases[] = {{"direct", false, false}, {"602", true, false}, {"short", false, true}};
        // The address source set in the first block is still in force, which is why one record is
        // expected.
        for (const Case& c : cases) {
            StunTcpCloud::Faults f;
            f.answer602 = c.answer602;
            f.shortRecords = c.shortRecords;
            auto cloud = startCloud(f);
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            LoopRunner runner;
            auto path = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            // Connecting rather than listening, so these cases also cover the registration form
            // that begins with 1 and carries both IDs.
            path->XConnect(params(0), nullptr);
            NS_CHECK(failures, runner.runUntil([&] { return path->registering(); }, 10000));
            NS_CHECK(
                failures,
                runner.runUntil([&] { return !ofCommand(cloud->records(), 700).empty(); }, 10000));
            const auto all = cloud->records();
            int probes = 0;
            for (const auto& r : all)
                probes += r.server == "probe" ? 1 : 0;
            NS_CHECK(failures, probes == 0);
            const auto reg = ofCommand(all, 700);
            const auto& rec = path->records();
            // Guards the reads of element 0 below; the case counts as failed and the next one
            // still runs.
            if (reg.empty() || rec.size() != 1) {
                ++failures;
                continue;
            }
            if (c.answer602 || c.shortRecords) {
                NS_CHECK(failures,
                         reg[0].payload ==
                             std::string("1;SID-T_p2pclient;SID-T;1;-1;0;") + std::string(1, '\0'));
            } else {
                const auto detect = ofCommand(all, 600);
                // peer is the client's end of the control connection as the server saw it, which
                // makes it an independent measure of the local port.
                NS_CHECK(failures, !detect.empty() && rec[0].localPort == portOf(detect[0].peer));
                NS_CHECK(failures, rec[0].publicPort == rec[0].localPort);
            }
        }
        // Two local addresses and two peer interfaces: four detections _00 _01 _10 _11.
        {
            auto cloud = startCloud({});
            NetworkUtil::SetLocalAddressSource([] {
                return std::vector<std::string>{"10.9.0.1", "10.9.0.2"};
            });
            LoopRunner runner;
            auto path = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            path->XListen(params(2), nullptr);
            NS_CHECK(failures, runner.runUntil([&] { return path->registering(); }, 10000));
            std::vector<std::string> ids;
            // c_str() cuts the payload at its first NUL, which leaves just the ID at the front of
            // the request.
            for (const auto& r : ofCommand(cloud->records(), 600))
                ids.push_back(r.payload.c_str());
            // The detections may reach the server in any order, so the IDs are sorted before
            // comparing.
            std::sort(ids.begin(), ids.end());
            NS_CHECK(failures, (ids == std::vector<std::string>{"SID-T_00", "SID-T_01", "SID-T_10",
                                                                "SID-T_11"}));
            const auto& rec = path->records();
            // The path's own records do have a fixed order: index 2 is local address 1 and peer
            // interface 0, because 1 x 2 + 0 = 2.
            NS_CHECK(failures, rec.size() == 4 && std::string(rec[2].id) == "SID-T_10" &&
                                   std::string(rec[2].localIp) == "10.9.0.2");
        }
        NetworkUtil::SetLocalAddressSource({});
        return failures;
    });
}

// Both sides of one tunnel on one machine: they register, receive each other's endpoints and
// connect from their measured ports to each other. Resets are dropped, as a NAT drops what it
// does not expect, so the two simultaneous opens meet.
TEST(StunTcpPath, BothSidesConnectThroughTheShunt) {
    vbtest::checkInNetworkNamespace(
        std::string(kNamespaceSetup) + " && iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP",
        [] {
            int failures = 0;
            auto cloud = startCloud({});
            NS_CHECK(failures, cloud != nullptr);
            if (!cloud)
                return failures;
            NetworkUtil::SetLocalAddressSource([] { return std::vector<std::string>{"10.9.0.1"}; });
            LoopRunner runner;
            // Declared ahead of the paths, whose callbacks hold references to them and must not
            // outlive them.
            std::unique_ptr<BaseReliableClient> listenStream, connectStream;
            auto listener = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            auto connector = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
            int types = 0;
            // Returning true means the stream was taken. A further stream is declined with false
            // and not moved from, so the first one stays in use.
            listener->XListen(params(1), [&](std::unique_ptr<BaseReliableClient> s, int type) {
                types |= type;
                if (listenStream)
                    return false;
                listenStream = std::move(s);
                return true;
            });
            // Given the same parameters, this side registers as SID-T_p2pclient and asks for
            // SID-T, the ID under which the listener registered.
            connector->XConnect(params(1), [&](std::unique_ptr<BaseReliableClient> s, int type) {
                types |= type;
                if (connectStream)
                    return false;
                connectStream = std::move(s);
                return true;
            });
            NS_CHECK(failures,
                     runner.runUntil([&] { return listenStream && connectStream; }, 8000));
            // Types are or-ed together, declined streams included, so exactly 2 means that no
            // other type was reported; a 4 among them would give 6.
            NS_CHECK(failures, types == 2);
            NS_CHECK(failures, cloud->shuntPairs() == 1);
            if (listenStream && connectStream) {
                // The two streams are the two ends of one connection.
                std::string got;
                connectStream->packetCallback = [&](const BaseReliableClient*,
                                                    const CBasePacket& p) {
                    got.assign(p.GetData(), p.GetLength());
                };
                // The length is that of the text without its NUL. Sending on one stream and
                // receiving on the other proves that they belong together.
                listenStream->SendBasePacket(77, 5, "hello");
                NS_CHECK(failures, runner.runUntil([&] { return got == "hello"; }, 10000));
            }
            // Paths go first, then the streams, all while the loop still exists.
            listener.reset();
            connector.reset();
            listenStream.reset();
            connectStream.reset();
            NetworkUtil::SetLocalAddressSource({});
            return failures;
        });
}

}  // namespace
