#pragma once
// The M2M kit's servers on the WAN of a two-NAT network (tests/support/TwoNatNetwork.h): the
// rendezvous, TaT control and relay (M2MCloud) on server address 1, whose registration answer
// names the probe and shunt servers (StunTcpCloud, StunUdpCloud) on server addresses 1 and 2;
// and boxsim as the M2M host that registers with them. Start the servers in the parent after
// the children are forked (their threads must not exist at a fork).

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TwoNatNetwork.h"
#include "tools/cloudsim/m2m/M2MCloud.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace vbtest {

struct TwoNatM2MServers {
    static constexpr uint16_t kRendezvousPort = 8443;
    static constexpr uint16_t kTatPort = 443;
    static constexpr uint16_t kRelayPort = 1443;

    std::unique_ptr<cloudsim::M2MCloud> cloud;
    std::unique_ptr<cloudsim::StunTcpCloud> tcp;
    std::unique_ptr<cloudsim::StunUdpCloud> udp;

    // False (with *error) when one of them could not listen.
    bool start(std::string* error) {
        cloudsim::M2MCloud::Options o;
        o.host = TwoNatNetwork::kServer1;
        o.rendezvousPort = kRendezvousPort;
        o.tatPort = kTatPort;
        o.relayPort = kRelayPort;
        // Server texts: STUN-TCP shunt and probe 1, probe 2, UDP shunt, UDP probes 1 and 2.
        o.slots[0] = TwoNatNetwork::kServer1;
        o.slots[1] = TwoNatNetwork::kServer2;
        o.slots[2] = TwoNatNetwork::kServer1;
        o.slots[3] = TwoNatNetwork::kServer1;
        o.slots[4] = TwoNatNetwork::kServer2;
        cloud = cloudsim::M2MCloud::start(o, error);
        cloudsim::StunTcpCloud::Options t;
        t.ip1 = TwoNatNetwork::kServer1;
        t.ip2 = TwoNatNetwork::kServer2;
        t.shuntIp = TwoNatNetwork::kServer1;
        tcp = cloudsim::StunTcpCloud::start(t, error);
        cloudsim::StunUdpCloud::Options u;
        u.ip1 = TwoNatNetwork::kServer1;
        u.ip2 = TwoNatNetwork::kServer2;
        u.shuntIp = TwoNatNetwork::kServer1;
        udp = cloudsim::StunUdpCloud::start(u, error);
        return cloud && tcp && udp;
    }

    ~TwoNatM2MServers() {
        udp.reset();
        tcp.reset();
        cloud.reset();
    }
};

// The boxsim command line of an M2M host under sid that registers with TwoNatM2MServers:
// boxsim's HTTP on the host's 127.0.0.1:httpPort, files under root, the kit's host files
// named configPrefix + "...". Append further options as needed.
inline std::vector<std::string> boxsimM2MHostArgs(const std::string& boxsimPath,
                                                  const std::string& root, const std::string& sid,
                                                  int mask, const std::string& configPrefix,
                                                  uint16_t httpPort) {
    return {boxsimPath,
            "--root",
            root,
            "--host",
            "127.0.0.1",
            "--http",
            std::to_string(httpPort),
            "--m2m-host",
            sid,
            "--m2m-rendezvous",
            TwoNatNetwork::kServer1,
            "--m2m-rendezvous-port",
            std::to_string(TwoNatM2MServers::kRendezvousPort),
            "--m2m-tat-port",
            std::to_string(TwoNatM2MServers::kTatPort),
            "--m2m-relay-port",
            std::to_string(TwoNatM2MServers::kRelayPort),
            "--m2m-mask",
            std::to_string(mask),
            "--m2m-config",
            configPrefix};
}

// One side of a test against boxsim as the M2M host, in the WAN namespace of net: forks side
// in the namespace sideNs, held until TwoNatM2MServers, started here, listen and boxsim
// (boxArgs, its output to boxLog) runs on LAN B's first host; waits for side, then stops the
// box. Call it while this process has no thread (side is forked without exec). The number of failed
// checks: the servers did not start, side did not end with 0, or boxsim did not end normally with 0
// on SIGTERM (its exit code carries a sanitizer's finding there). dir, the test's folder, is
// removed when nothing failed; otherwise the box's log is named. sideStatus, when given, gets
// side's exit status.
inline int runSideAgainstBox(const TwoNatNetwork& net, const std::string& sideNs,
                             const std::vector<std::string>& boxArgs, const std::string& boxLog,
                             const std::function<int()>& side, const std::string& dir,
                             const char* name, int* sideStatus = nullptr) {
    int failures = 0;
    std::fclose(std::fopen(boxLog.c_str(), "w"));  // the side reads this run's lines only
    ChildGate gate;
    const pid_t sidePid = spawnIn(sideNs, gate, side);

    TwoNatM2MServers servers;
    std::string error;
    NS_CHECK(failures, servers.start(&error));
    std::vector<std::string> inBox = {"netns", "exec", net.lanB(0)};
    inBox.insert(inBox.end(), boxArgs.begin(), boxArgs.end());
    ChildProcess box("ip", inBox, ChildProcess::Options{SIGTERM, boxLog, 5000});
    NS_CHECK(failures, box.running());
    gate.release();

    const int status = waitChild(sidePid);
    if (sideStatus)
        *sideStatus = status;
    NS_CHECK(failures, status == 0);
    NS_CHECK(failures, box.stop(SIGTERM) == 0);
    if (failures != 0)
        std::fprintf(stderr, "%s: box log in %s\n", name, boxLog.c_str());
    else
        std::system(("rm -rf '" + dir + "'").c_str());
    return failures;
}

}  // namespace vbtest
