// Client and host sessions through the facade meeting over each STUN path of the real path
// factory (mask 2 and mask 4), in a network namespace with private addresses on loopback and
// resets dropped as a NAT drops them (root only; skipped otherwise).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "ConnInvoker.h"
#include "LocalServices.h"
#include "NetworkUtil.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tools/cloudsim/m2m/M2MCloud.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace {

// Runs a host and a client session side by side for each of the two STUN masks, with the simulated
// servers on two loopback addresses. The cloud's slots tell the sessions where the STUN servers
// are, so the slot texts and the servers' own options have to name the same addresses. Once the
// client has a tunnel, 1 MiB goes through a mapped port to an echo service and back, and the two
// hashes must agree.
TEST(M2MStunSessions, EachStunMaskGivesItsTunnelType) {
    for (const int mask : {2, 4}) {
        const bool ran = vbtest::checkInNetworkNamespace(
            "ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo && "
            "iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP",
            [mask] {
                int failures = 0;
                Config::ResetForTesting();
                // Loopback carries both server addresses here. Naming a single one as local keeps
                // each side to one address to detect from.
                NetworkUtil::SetLocalAddressSource(
                    [] { return std::vector<std::string>{"10.9.0.1"}; });
                cloudsim::M2MCloud::Options o;
                // Server texts: STUN-TCP shunt and probe 1, probe 2, UDP shunt, UDP probes.
                o.slots[0] = "10.9.0.1";
                o.slots[1] = "10.9.0.2";
                o.slots[2] = "10.9.0.1";
                o.slots[3] = "10.9.0.1";
                o.slots[4] = "10.9.0.2";
                std::string error;
                auto cloud = cloudsim::M2MCloud::start(o, &error);
                cloudsim::StunTcpCloud::Options t;
                t.ip1 = "10.9.0.1";
                t.ip2 = "10.9.0.2";
                t.shuntIp = "10.9.0.1";
                auto tcp = cloudsim::StunTcpCloud::start(t, &error);
                cloudsim::StunUdpCloud::Options u;
                u.ip1 = "10.9.0.1";
                u.ip2 = "10.9.0.2";
                u.shuntIp = "10.9.0.1";
                auto udp = cloudsim::StunUdpCloud::start(u, &error);
                NS_CHECK(failures, cloud && tcp && udp);
                if (!cloud || !tcp || !udp)
                    return failures;
                // The ports come from the running cloud, so they can be handed over only after it
                // has started, and must be set before either session starts.
                cURL::SetRendezvousPort(cloud->rendezvousPort());
                ConnInvoker::setServerPorts(cloud->tatPort(), cloud->relayPort());
                const char* home = std::getenv("HOME");
                ConnInvoker::setConfigPath(std::string(home ? home : "/tmp") + "/stun-");
                ConnInvoker::setConfigType(mask);
                LocalService echo(LocalService::echo);

                NS_CHECK(failures,
                         ConnInvoker::StartConnHost("STUN", "127.0.0.1", 3000, {}, {}).code == 0);
                const P2PResultValue r =
                    ConnInvoker::StartConnClient("STUN", "127.0.0.1", 10000, {}, {});
                NS_CHECK(failures, r.code == 0);
                const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
                std::fprintf(stderr, "mask %d: tunnel type %d, peer %s\n", mask, info.type,
                             info.peerAddress.c_str());
                // With one bit in the mask the tunnel type is that bit: mask 2 must give type 2,
                // mask 4 type 4.
                NS_CHECK(failures, info.type == mask);

                // Gives a port from 42000 to 42999 that varies with the process; process 12345
                // gets 42345.
                const uint16_t local = 42000 + static_cast<uint16_t>(::getpid() % 1000);
                NS_CHECK(failures,
                         ConnInvoker::AddClientPortMapping(r.text, local, echo.port()).code == 0);
                const int fd = connectLoopback(local);
                NS_CHECK(failures, fd >= 0);
                if (fd >= 0) {
                    const EchoResult echoed = echoThrough(fd, 7, 1024 * 1024);
                    ::close(fd);
                    NS_CHECK(failures, echoed.ok && echoed.sentSha == echoed.receivedSha);
                }
                // Sessions stop while the servers and the echo service, locals of this lambda,
                // still exist.
                ConnInvoker::registry().StopAll();
                NetworkUtil::SetLocalAddressSource({});
                return failures;
            },
            "mask " + std::to_string(mask));
        // What kept the first mask from running would stop the second as well.
        if (!ran)
            return;
    }
}

}  // namespace
