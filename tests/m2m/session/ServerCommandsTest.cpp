// Commands of the TaT and relay servers that the usual runs never produce, against the
// simulated M2M cloud: a failed host deregistration (114) and the client's close (117) arriving
// unasked or behind the connect answer, a refused direct registration (202), and the
// withdrawals the paths can send (207, 306), with their bytes as the servers read them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DirectConnection.h"
#include "LocalServices.h"
#include "LoopThread.h"
#include "SessionFixture.h"
#include "TcpRelayConnection.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/support/Wait.h"

namespace {

using cloudsim::M2MCloud;
using vbtest::eventually;

class M2MServerCommands : public SessionFixture {
  protected:
    // Maps a fresh local port of the client to an echo service and moves a few MiB through it.
    void expectTunnelCarries(const std::string& serverId, const LocalService& echo) {
        const uint16_t local = freePort();
        ASSERT_EQ(ConnInvoker::AddClientPortMapping(serverId, local, echo.port()).code, 0);
        const int fd = connectLoopback(local);
        ASSERT_GE(fd, 0);
        const EchoResult echoed = echoThrough(fd, 11, 2 * 1024 * 1024);
        ::close(fd);
        EXPECT_TRUE(echoed.ok);
        EXPECT_EQ(echoed.sentSha, echoed.receivedSha);
    }
};

// A server may answer a deregistration it cannot do with 114, or send one unasked: the host
// only logs it, stays registered and goes on serving; its own deregistration is the SID alone.
TEST_F(M2MServerCommands, AHostThatHearsAFailedDeregistrationServesOn) {
    LocalService echo(LocalService::echo);
    ASSERT_EQ(startHost("DEREG").code, P2P_SUCCESS);
    ASSERT_TRUE(cloud->sendOnTatLink("DEREG", 114, ""));
    ASSERT_TRUE(cloud->sendOnTatLink("DEREG", 114, std::string(40, '\x7f')));  // a body: ignored
    const P2PResultValue r = startClient("DEREG");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    EXPECT_TRUE(cloud->hostRegistered("DEREG"));
    expectTunnelCarries(r.text, echo);

    ConnInvoker::StopConnHost("DEREG");
    ASSERT_TRUE(cloud->waitForRecords(
        [](const std::vector<M2MCloud::Record>& all) {
            for (const auto& rec : all)
                if (rec.command == 112)
                    return true;
            return false;
        },
        5000));
    const auto deregs = cloud->records(112);
    ASSERT_EQ(deregs.size(), 1u);
    EXPECT_EQ(deregs[0].payload, "DEREG");  // no terminating NUL
    EXPECT_EQ(deregs[0].link, "tat");
    ConnInvoker::StopConnClient(r.text);
}

// 117 tells the client that the control server is no longer needed: the client closes its
// control link and keeps the tunnel, which still carries bytes and stops cleanly.
TEST_F(M2MServerCommands, TheClientClosesItsControlLinkOn117AndKeepsItsTunnel) {
    LocalService echo(LocalService::echo);
    M2MCloud::Faults f;
    f.closeClientAfterConnect = true;
    cloud->setFaults("CLOSE", f);
    ASSERT_EQ(startHost("CLOSE").code, P2P_SUCCESS);
    const P2PResultValue r = startClient("CLOSE");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    const auto registrations = cloud->records(103);
    ASSERT_EQ(registrations.size(), 1u);
    const int controlLink = registrations[0].connection;
    EXPECT_TRUE(eventually([&] { return !cloud->connectionOpen(controlLink); },
                           std::chrono::milliseconds(5000)));
    EXPECT_TRUE(ConnInvoker::registry().IsClientExist(r.text));
    expectTunnelCarries(r.text, echo);
    // The close of the control link was not taken for the tunnel's end.
    EXPECT_EQ(clientTunnelEndCount(), 0u);
    const auto stopping = Clock::now();
    EXPECT_EQ(ConnInvoker::StopConnClient(r.text).code, 0);
    EXPECT_LT(msSince(stopping), 2000);
    EXPECT_FALSE(ConnInvoker::registry().IsClientExist(r.text));
}

// The direct path's registration refused (202): the listening side keeps its listeners and
// still hands over what dials in. A kept registration is withdrawn by 207 (the ID with its NUL).
// In a namespace of its own, for a local address the path listens on.
TEST(M2MServerCommandsDirect, ARefusedRegistrationKeepsTheListenersAndTheWithdrawalEndsOne) {
    vbtest::checkInNetworkNamespace("ip addr add 10.89.0.1/24 dev lo", [] {
        int failures = 0;
        NetworkUtil::SetLocalAddressSource({});  // the namespace's own list
        std::string error;
        auto cloud = M2MCloud::start(M2MCloud::Options{}, &error);
        NS_CHECK(failures, cloud != nullptr);
        if (!cloud)
            return failures;
        LoopThread loop;
        struct Side {
            std::unique_ptr<CDirectConnection> path;
            std::vector<int> handedTypes;
        } refused, kept;
        const InetAddress tat("127.0.0.1", cloud->tatPort());
        cloud->refuseDirectRegistrations(1);
        const std::string list = loop.call([&] {
            refused.path = std::make_unique<CDirectConnection>(loop.loop(), nullptr);
            refused.path->XListen("REFUSED", tat,
                                  [&](std::unique_ptr<BaseReliableClient>, int type) {
                                      refused.handedTypes.push_back(type);
                                      return true;
                                  });
            return refused.path->GetIPPortList();
        });
        NS_CHECK(failures,
                 cloud->waitForRecords(
                     [](const std::vector<M2MCloud::Record>& all) { return !all.empty(); }, 5000));
        const auto regs = cloud->records(200);
        NS_CHECK(failures,
                 regs.size() == 1 && regs[0].payload == "REFUSED;" + list + std::string(1, '\0'));
        NS_CHECK(failures, !cloud->directRegistered("REFUSED"));

        // Whatever dials in after the refusal is still handed over, as a direct stream.
        NS_CHECK(failures, list.rfind("10.89.0.1:", 0) == 0);
        if (list.rfind("10.89.0.1:", 0) == 0) {
            const int port = std::stoi(list.substr(list.find(':') + 1));
            const int dialled = connectTo("10.89.0.1", static_cast<uint16_t>(port), 5000);
            NS_CHECK(failures, dialled >= 0);
            NS_CHECK(failures, eventually(
                                   [&] {
                                       return loop.call([&] {
                                           return refused.handedTypes == std::vector<int>{1};
                                       });
                                   },
                                   std::chrono::milliseconds(5000)));
            if (dialled >= 0)
                ::close(dialled);
        }
        // The refusal is not followed by another registration.
        NS_CHECK(failures, cloud->records(200).size() == 1);

        loop.call([&] {
            kept.path = std::make_unique<CDirectConnection>(loop.loop(), nullptr);
            kept.path->XListen("KEPT", tat,
                               [](std::unique_ptr<BaseReliableClient>, int) { return true; });
            return 0;
        });
        NS_CHECK(failures, eventually([&] { return cloud->directRegistered("KEPT"); },
                                      std::chrono::milliseconds(5000)));
        loop.call([&] {
            kept.path->XUnInit();
            return 0;
        });
        NS_CHECK(failures, eventually([&] { return !cloud->directRegistered("KEPT"); },
                                      std::chrono::milliseconds(5000)));
        const auto withdrawals = cloud->records(207);
        NS_CHECK(failures,
                 withdrawals.size() == 1 && withdrawals[0].payload == std::string("KEPT") + '\0');
        loop.call([&] {
            refused.path.reset();
            kept.path.reset();
            return 0;
        });
        return failures;
    });
}

// The relay path's withdrawal (306, the ID with its NUL) ends the listening side's wait at the
// relay; after the stream was given away there is nothing to send it on.
TEST_F(M2MServerCommands, TheRelayWithdrawalEndsTheListenersWait) {
    LoopThread loop;
    std::unique_ptr<CTcpRelayConnection> path;
    loop.call([&] {
        path = std::make_unique<CTcpRelayConnection>(loop.loop());
        path->XListen(InetAddress("127.0.0.1", cloud->relayPort()), "WAITING", {});
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return cloud->relayListening("WAITING"); },
                           std::chrono::milliseconds(5000)));
    loop.call([&] {
        path->XUnInit();
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return !cloud->relayListening("WAITING"); },
                           std::chrono::milliseconds(5000)));
    const auto withdrawals = cloud->records(306);
    ASSERT_EQ(withdrawals.size(), 1u);
    EXPECT_EQ(withdrawals[0].payload, std::string("WAITING") + '\0');
    EXPECT_EQ(withdrawals[0].link, "relay");
    loop.call([&] {
        path.reset();
        return 0;
    });
}

}  // namespace
