// The direct TCP path between real local addresses: each test runs in a network namespace of
// its own with two private addresses on loopback (skipped when no namespace can be made).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnClient.h"
#include "ConnHost.h"
#include "ConnInvoker.h"
#include "DirectConnection.h"
#include "LocalServices.h"
#include "LoopThread.h"
#include "NetworkUtil.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/support/Wait.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

using vbtest::eventually;

namespace {

// Exercises the direct path on two loopback addresses, first as a bare CDirectConnection against
// plain listening sockets, then through whole host and client sessions that meet by way of a
// simulated cloud. The first test hands the path a peer list, then counts the dials, the one
// stream handed over and the closes. The second sends echo data through a port mapping and
// inspects the requests the cloud recorded. Both bodies return their number of failed checks and
// go on after a failure, so later steps guard what they index.
const char* const kTwoAddresses =
    "ip addr add 10.88.0.1/24 dev lo && ip addr add 10.88.0.2/24 dev lo";

// A plain listening socket on ip:0; returns the fd and sets port.
int listenOn(const char* ip, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    // The bind used port 0, so the kernel's choice has to be read back before it can go into a
    // peer list.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// On an accepted socket the peer address is the dialler's source address, which tells the local
// address a dial came from.
std::string peerIp(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// Waits (bounded) for the end of stream on fd: true when it came.
bool endsWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char c;
    // Readable means either data or the end, and one read tells them apart: 0 is an orderly close,
    // -1 (a reset, for instance) also counts as ended, and 1 means the stream is still open. That
    // byte is consumed.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(M2MDirectPath, DialsEveryPairFromBoundAddressesAndKeepsTheFirst) {
    vbtest::checkInNetworkNamespace(kTwoAddresses, [] {
        int failures = 0;
        NetworkUtil::SetLocalAddressSource({});  // the namespace's own list
        uint16_t p1 = 0, p2 = 0;
        const int l1 = listenOn("10.88.0.1", p1);
        const int l2 = listenOn("10.88.0.2", p2);
        LoopThread loop;
        std::unique_ptr<CDirectConnection> path;
        std::vector<std::unique_ptr<BaseReliableClient>> handed;
        std::vector<int> types;
        // Creation, use and destruction of the path go through loop.call, because libuv handles
        // may be touched only from the thread that runs their loop.
        loop.call([&] {
            path = std::make_unique<CDirectConnection>(loop.loop(), nullptr);
            return 0;
        });
        const std::string list = loop.call([&] { return path->GetIPPortList(); });
        NS_CHECK(failures, list.find("10.88.0.1:") == 0);
        NS_CHECK(failures, list.find(";10.88.0.2:") != std::string::npos);

        // A peer that dials in before the path was started is closed, and nothing breaks.
        const std::string firstListener = list.substr(0, list.find(';'));
        const int early = connectTo(
            "10.88.0.1",
            static_cast<uint16_t>(std::stoi(firstListener.substr(firstListener.find(':') + 1))),
            5000);
        NS_CHECK(failures, early >= 0);
        NS_CHECK(failures, endsWithin(early, 5000));
        ::close(early);

        loop.call([&] {
            // TaT on a port nobody listens on: the registration is only logged.
            path->XListen("ME", InetAddress("127.0.0.1", 1),
                          [&](std::unique_ptr<BaseReliableClient> s, int type) {
                              // Keeping the stream here keeps it open; if it were dropped, the
                              // winner would close too and the count of ended sockets below would
                              // be 4.
                              handed.push_back(std::move(s));
                              types.push_back(type);
                              return true;
                          });
            const std::string text =
                "PEER;10.88.0.1:" + std::to_string(p1) + ";10.88.0.2:" + std::to_string(p2);
            // The + 1 makes the NUL that ends c_str() part of the payload.
            CBasePacket answer(CDirectConnection::CMD_CONN_DIR_CONN_RSP,
                               static_cast<int>(text.size() + 1), text.c_str());
            // Unmasked by a second pass, as a received frame would be.
            CBasePacket received(answer.GetCommandID(), answer.GetLength(), answer.GetData());
            // The answer is handed in directly, since the registration above went to a port that
            // has no server to send one.
            path->HandleDirConnPacket(received, CDirectConnection::CMD_CONN_DIR_CONN_RSP);
            return 0;
        });

        // Four dials: from each local address to each listed address.
        std::vector<int> accepted;
        // The deadline bounds the loop: with fewer than four dials it ends after about 10 seconds
        // and the count check reports it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (accepted.size() < 4 && std::chrono::steady_clock::now() < end) {
            pollfd fds[2] = {{l1, POLLIN, 0}, {l2, POLLIN, 0}};
            if (::poll(fds, 2, 200) <= 0)
                continue;
            // Each round accepts at most one connection per listener; others wait in the backlog
            // and make the next poll return at once.
            for (auto& f : fds)
                if (f.revents & POLLIN)
                    accepted.push_back(::accept(f.fd, nullptr, nullptr));
        }
        NS_CHECK(failures, accepted.size() == 4);
        int from1 = 0, from2 = 0;
        for (int fd : accepted) {
            from1 += peerIp(fd) == "10.88.0.1" ? 1 : 0;
            from2 += peerIp(fd) == "10.88.0.2" ? 1 : 0;
        }
        // Two local addresses times two listed ones make four dials, so each source address has to
        // appear exactly twice.
        NS_CHECK(failures, from1 == 2 && from2 == 2);
        NS_CHECK(failures, eventually([&] { return loop.call([&] { return handed.size(); }) == 1; },
                                      std::chrono::milliseconds(10000)));
        // Read after the handover: by then the losing dials must be gone as well as the winning
        // one.
        NS_CHECK(failures, loop.call([&] { return path->dialCount(); }) == 0);
        NS_CHECK(failures, loop.call([&] { return types.size() == 1 && types[0] == 1; }));
        // The three others are closed; the winner stays open.
        int ended = 0;
        // A closed socket answers at once, while the winner, with neither data nor a close, uses
        // up its full 1.5 seconds and adds 0.
        for (int fd : accepted)
            ended += endsWithin(fd, 1500) ? 1 : 0;
        NS_CHECK(failures, ended == 3);
        for (int fd : accepted)
            ::close(fd);
        // Done explicitly on the loop thread; left to the end of the scope, the stream and the
        // path would be destroyed on the thread running this body.
        loop.call([&] {
            handed.clear();
            path.reset();
            return 0;
        });
        ::close(l1);
        ::close(l2);
        return failures;
    });
}

TEST(M2MDirectPath, SessionsMeetOverTheDirectPath) {
    vbtest::checkInNetworkNamespace(kTwoAddresses, [] {
        int failures = 0;
        Config::ResetForTesting();
        NetworkUtil::SetLocalAddressSource({});
        std::string error;
        auto cloud = cloudsim::M2MCloud::start(cloudsim::M2MCloud::Options{}, &error);
        NS_CHECK(failures, cloud != nullptr);
        // NS_CHECK only counts the failure, so this return is what prevents the null cloud from
        // being used below.
        if (!cloud)
            return failures;
        cURL::SetRendezvousPort(cloud->rendezvousPort());
        ConnInvoker::setServerPorts(cloud->tatPort(), cloud->relayPort());
        const char* home = std::getenv("HOME");
        ConnInvoker::setConfigPath(std::string(home ? home : "/tmp") + "/direct-");
        ConnInvoker::setConfigType(1);
        // Three refusals force the client to repeat its request, so the fourth is the first that
        // can succeed.
        cloud->refuseDirectRequests(3);
        LocalService echo(LocalService::echo);

        NS_CHECK(failures,
                 ConnInvoker::StartConnHost("DIRECT", "127.0.0.1", 3000, {}, {}).code == 0);
        const P2PResultValue r = ConnInvoker::StartConnClient("DIRECT", "127.0.0.1", 5000, {}, {});
        NS_CHECK(failures, r.code == 0);
        // r.text identifies the client session: the calls below take it, and the recorded payloads
        // must begin with it.
        const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
        NS_CHECK(failures, info.type == 1);
        NS_CHECK(failures, info.peerAddress.rfind("10.88.0.", 0) == 0);

        // Gives a port from 41000 to 41999, so that concurrent runs seldom collide: process 12345
        // gets 41345.
        const uint16_t local = 41000 + static_cast<uint16_t>(::getpid() % 1000);
        NS_CHECK(failures, ConnInvoker::AddClientPortMapping(r.text, local, echo.port()).code == 0);
        const int fd = connectLoopback(local);
        NS_CHECK(failures, fd >= 0);
        if (fd >= 0) {
            const EchoResult echoed = echoThrough(fd, 5, 2 * 1024 * 1024);
            ::close(fd);
            NS_CHECK(failures, echoed.ok && echoed.sentSha == echoed.receivedSha);
        }

        // The registration: the ID and both listeners, with a NUL.
        const auto regs = cloud->records(200);
        NS_CHECK(failures, regs.size() == 1);
        if (!regs.empty()) {
            const std::string& text = regs[0].payload;
            NS_CHECK(failures, text.rfind(r.text + ";10.88.0.1:", 0) == 0);
            NS_CHECK(failures, text.find(";10.88.0.2:") != std::string::npos);
            NS_CHECK(failures, text.back() == '\0');
        }
        // 203 went on every 200 ms through the three refusals and stopped at the answer.
        const auto requests = cloud->records(203);
        // Three refused requests and the answered one make at least four.
        NS_CHECK(failures, requests.size() >= 4);
        if (requests.size() >= 2) {
            NS_CHECK(failures,
                     requests[0].payload.rfind(r.text + "_p2pclient;" + r.text + ";", 0) == 0);
            const auto gap = requests[1].at - requests[0].at;
            // The limit is below the 200 ms period to leave room for timer and scheduling jitter,
            // yet still rules out requests sent back to back.
            NS_CHECK(failures, gap >= std::chrono::milliseconds(150));
        }
        const size_t settled = cloud->records(203).size();
        // 600 ms spans about three periods, so a repeat timer still running would add records.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        NS_CHECK(failures, cloud->records(203).size() == settled);
        // Stops the sessions while the cloud and the echo service they are connected to still
        // exist.
        ConnInvoker::registry().StopAll();
        return failures;
    });
}

}  // namespace
