// Both STUN paths across two NATs built from network namespaces (root only; skipped
// otherwise): LAN A behind NAT A, LAN B behind NAT B, the probe and shunt servers on the WAN
// between them (tests/support/TwoNatNetwork.h). The NATs masquerade and drop what
// comes in unasked, without a reset or an ICMP, as home routers do. Each side runs in a
// process of its own inside its LAN; the two ends of the tunnel exchange a block both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LWTCPClient.h"
#include "LoopRunner.h"
#include "NetworkUtil.h"
#include "STUNTCPEx.h"
#include "STUNUDP.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/support/TwoNatNetwork.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace {

using cloudsim::StunTcpCloud;
using cloudsim::StunUdpCloud;
using vbtest::ChildGate;
using vbtest::TwoNatNetwork;

CP2PProxyInstanceParam params() {
    CP2PProxyInstanceParam p;
    p.serverId = "SID-N";
    p.ownId = "SID-N_p2pclient";
    p.stunTcpIp1 = p.stunIp1 = TwoNatNetwork::kServer1;
    p.stunTcpIp2 = p.stunIp2 = TwoNatNetwork::kServer2;
    p.stunTcpShuntIp = p.shuntIp = TwoNatNetwork::kServer1;
    p.peerNicCount = 1;
    return p;
}

// One side: the path of the given type, until a stream came and a 64 KiB block went each way
// (0), or the limit passed (1: no stream; 2: stream but no data).
int runSide(int type, bool listening, const std::string& localIp, int limitMs) {
    NetworkUtil::SetLocalAddressSource([localIp] { return std::vector<std::string>{localIp}; });
    LoopRunner runner;
    std::unique_ptr<ConnTunnelPath> path;
    if (type == 2)
        path = std::make_unique<CSTUNTCPEx>(runner.loop(), nullptr);
    else
        path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
    std::unique_ptr<BaseReliableClient> stream;
    auto take = [&](std::unique_ptr<BaseReliableClient> s, int t) {
        if (stream || t != type)
            return false;
        stream = std::move(s);
        return true;
    };
    if (listening)
        path->XListen(params(), take);
    else
        path->XConnect(params(), take);
    if (!runner.runUntil([&] { return stream != nullptr; }, limitMs))
        return 1;
    const std::string block(65536, listening ? 'L' : 'C');
    std::string got;
    stream->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        got.append(p.GetData(), p.GetLength());
    };
    stream->EnableReading();
    for (size_t at = 0; at < block.size(); at += 4096)
        stream->SendBasePacket(5, 4096, block.data() + at);
    const bool ok =
        runner.runUntil([&] { return got == std::string(65536, listening ? 'C' : 'L'); }, 10000);
    // Let the last acknowledgements out before the stream goes.
    runner.runUntil([] { return false; }, 300);
    path.reset();
    stream.reset();
    return ok ? 0 : 2;
}

// The byte at offset i of the bulk transfer.
inline char patternAt(uint64_t i) {
    return static_cast<char>((i * 7 + (i >> 12)) & 0xff);
}

// The bulk test's sides over STUN over UDP: once the tunnel is up the sender switches 1 % loss
// on at NAT A (switchLossOn) and sends total bytes; the receiver checks every byte and, when
// all came, creates doneFile, which lets the sender go. 0 when done; 1 no stream; 2 short or
// wrong data (receiver) or no confirmation (sender).
int runBulkSide(bool sender, const std::string& localIp, uint64_t total,
                const std::function<bool()>& switchLossOn, const std::string& doneFile) {
    NetworkUtil::SetLocalAddressSource([localIp] { return std::vector<std::string>{localIp}; });
    LoopRunner runner;
    auto path = std::make_unique<CSTUNUDP>(runner.loop(), nullptr);
    std::unique_ptr<BaseReliableClient> stream;
    auto take = [&](std::unique_ptr<BaseReliableClient> s, int) {
        if (stream)
            return false;
        stream = std::move(s);
        return true;
    };
    if (sender)
        path->XListen(params(), take);
    else
        path->XConnect(params(), take);
    if (!runner.runUntil([&] { return stream != nullptr; }, 8000))
        return 1;
    auto* lw = dynamic_cast<LWTCPClient*>(stream.get());
    if (!lw)
        return 2;
    if (!sender) {
        uint64_t got = 0;
        bool intact = true;
        stream->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
            for (int i = 0; i < p.GetLength(); ++i)
                intact = intact && p.GetData()[i] == patternAt(got + static_cast<uint64_t>(i));
            got += static_cast<uint64_t>(p.GetLength());
        };
        stream->EnableReading();
        const bool all = runner.runUntil([&] { return got >= total || !intact; }, 60000);
        std::fprintf(stderr, "bulk receiver: %llu bytes, intact %d\n",
                     static_cast<unsigned long long>(got), intact ? 1 : 0);
        if (all && intact && got == total)
            std::fclose(std::fopen(doneFile.c_str(), "w"));
        path.reset();
        stream.reset();
        return all && intact && got == total ? 0 : 2;
    }
    if (!switchLossOn())
        return 3;
    stream->EnableReading();
    uint64_t sent = 0;
    std::vector<char> chunk(16384);
    struct stat st {};
    const bool confirmed = runner.runUntil(
        [&] {
            while (sent < total && lw->pendingSendBytes() < 256 * 1024) {
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
                for (size_t i = 0; i < n; ++i)
                    chunk[i] = patternAt(sent + i);
                stream->SendBasePacket(6, n, chunk.data());
                sent += n;
            }
            return ::stat(doneFile.c_str(), &st) == 0;
        },
        70000);
    path.reset();
    stream.reset();
    return confirmed ? 0 : 2;
}

struct Row {
    const char* name;
    int type;
    bool portChangingB;
    bool connects;
};

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const bool ran = vbtest::checkInNetworkNamespace(
            "",
            [&] {
                int failures = 0;
                TwoNatNetwork net;
                TwoNatNetwork::Options options;
                options.portChangingB = row.portChangingB;
                if (!net.build(options))
                    return 77;
                ChildGate gate;
                if (!gate.ok())
                    return 1;
                const int limit = row.connects ? 8000 : 5000;
                const pid_t a = vbtest::spawnIn(net.lanA(), gate, [&] {
                    return runSide(row.type, true, TwoNatNetwork::hostA(), limit);
                });
                const pid_t b = vbtest::spawnIn(net.lanB(), gate, [&] {
                    return runSide(row.type, false, TwoNatNetwork::hostB(), limit);
                });
                StunTcpCloud::Options t;
                t.ip1 = TwoNatNetwork::kServer1;
                t.ip2 = TwoNatNetwork::kServer2;
                t.shuntIp = TwoNatNetwork::kServer1;
                StunUdpCloud::Options u;
                u.ip1 = t.ip1;
                u.ip2 = t.ip2;
                u.shuntIp = t.shuntIp;
                std::string error;
                auto tcp = StunTcpCloud::start(t, &error);
                auto udp = StunUdpCloud::start(u, &error);
                NS_CHECK(failures, tcp && udp);
                gate.release();  // the servers listen: the sides go
                const int ra = vbtest::waitChild(a), rb = vbtest::waitChild(b);
                std::fprintf(stderr, "%s: listening side %d, connecting side %d\n", row.name, ra,
                             rb);
                if (row.connects) {
                    NS_CHECK(failures, ra == 0 && rb == 0);
                } else {
                    NS_CHECK(failures, ra == 1 && rb == 1);
                }
                tcp.reset();
                udp.reset();
                return failures;
            },
            row.name);
        if (!ran)
            return;
    }
}

TEST(NatTable, StunPathsAcrossTwoNats) {
    runRows({
        {"STUN over TCP", 2, false, true},
        {"STUN over UDP", 4, false, true},
    });
}

// The NATs' port is new for every connection (no prediction): both paths fail cleanly, each
// side still waiting, nothing crashed (every row waits out its limit, hence slow).
TEST(NatTableSlow, PortChangingNatDefeatsBothStunPaths) {
    runRows({
        {"STUN over TCP, NAT B changes ports", 2, true, false},
        {"STUN over UDP, NAT B changes ports", 4, true, false},
    });
}

// With 1 % of the datagrams through NAT A dropped once the tunnel is up, STUN over UDP carries
// 64 MiB intact.
TEST(NatTableSlow, StunUdpCarries64MiBIntactAtOnePercentLoss) {
    vbtest::checkInNetworkNamespace("", [] {
        int failures = 0;
        TwoNatNetwork net;
        if (!net.build())
            return 77;
        const uint64_t total = 64ull << 20;
        auto loss = [&net] { return net.setLoss(true, 0.01); };
        const std::string done = "/tmp/vb-bulk-done-" + net.tag();
        std::remove(done.c_str());
        ChildGate gate;
        if (!gate.ok())
            return 1;
        const pid_t a = vbtest::spawnIn(net.lanA(), gate, [&] {
            return runBulkSide(true, TwoNatNetwork::hostA(), total, loss, done);
        });
        const pid_t b = vbtest::spawnIn(net.lanB(), gate, [&] {
            return runBulkSide(false, TwoNatNetwork::hostB(), total, loss, done);
        });
        StunUdpCloud::Options u;
        u.ip1 = TwoNatNetwork::kServer1;
        u.ip2 = TwoNatNetwork::kServer2;
        u.shuntIp = TwoNatNetwork::kServer1;
        std::string error;
        auto udp = StunUdpCloud::start(u, &error);
        NS_CHECK(failures, udp != nullptr);
        gate.release();
        const int rb = vbtest::waitChild(b), ra = vbtest::waitChild(a);
        std::fprintf(stderr, "bulk: sender %d, receiver %d\n", ra, rb);
        NS_CHECK(failures, ra == 0 && rb == 0);
        std::remove(done.c_str());
        udp.reset();
        return failures;
    });
}

}  // namespace
