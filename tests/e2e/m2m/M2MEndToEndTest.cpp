// The M2M kit end to end: cloudsim (rendezvous, TaT, relay) in one network namespace that
// routes between two others, boxsim as the M2M host in one, the kit's client in the third.
// A service behind the host (an echo on the host's 127.0.0.1) is reached through the client's
// mapped port on 127.0.0.1. Needs root (network namespaces, iptables); skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnInvoker.h"
#include "LocalServices.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TwoNatNetwork.h"
#include "tests/support/Wait.h"

using vbtest::eventually;

#ifndef VB_BOXSIM_PATH
#error "VB_BOXSIM_PATH must name the boxsim program"
#endif
#ifndef VB_CLOUDSIM_PATH
#error "VB_CLOUDSIM_PATH must name the cloudsim program"
#endif

namespace {

constexpr const char* kCloudIp = "10.90.1.1";
constexpr uint16_t kRendezvousPort = 8443;
constexpr uint16_t kTatPort = 443;
constexpr uint16_t kRelayPort = 1443;
constexpr uint16_t kEchoPort = 7007;
constexpr const char* kSid = "BOXE2E";

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Three namespaces: R (the cloud, routing between the two links), H (the host) and K (the
// client), on 10.90.1.0/24 (R-H) and 10.90.2.0/24 (R-K).
class Topology {
  public:
    Topology() {
        const std::string tag = "vbm2m" + std::to_string(::getpid());
        r_ = tag + "r";
        h_ = tag + "h";
        k_ = tag + "k";
        // Link names of this run only (at most 15 characters).
        const std::string v = "v" + std::to_string(::getpid());
        const std::string rh = v + "rh", hr = v + "hr", rk = v + "rk", kr = v + "kr";
        ok_ =
            run("ip netns add " + r_ + " && ip netns add " + h_ + " && ip netns add " + k_) == 0 &&
            run("ip link add " + rh + " netns " + r_ + " type veth peer name " + hr + " netns " +
                h_) == 0 &&
            run("ip link add " + rk + " netns " + r_ + " type veth peer name " + kr + " netns " +
                k_) == 0 &&
            run("ip -n " + r_ + " link set lo up && ip -n " + h_ + " link set lo up && ip -n " +
                k_ + " link set lo up") == 0 &&
            run("ip -n " + r_ + " addr add 10.90.1.1/24 dev " + rh + " && ip -n " + r_ +
                " addr add 10.90.2.1/24 dev " + rk + " && ip -n " + r_ + " link set " + rh +
                " up && ip -n " + r_ + " link set " + rk + " up") == 0 &&
            run("ip -n " + h_ + " addr add 10.90.1.2/24 dev " + hr + " && ip -n " + h_ +
                " link set " + hr + " up && ip -n " + h_ + " route add default via 10.90.1.1") ==
                0 &&
            run("ip -n " + k_ + " addr add 10.90.2.2/24 dev " + kr + " && ip -n " + k_ +
                " link set " + kr + " up && ip -n " + k_ + " route add default via 10.90.2.1") ==
                0 &&
            run("ip netns exec " + r_ + " sysctl -q -w net.ipv4.ip_forward=1") == 0;
    }
    ~Topology() {
        children_.clear();  // each killed and waited for
        run("ip netns del " + r_ + "; ip netns del " + h_ + "; ip netns del " + k_);
    }
    bool ok() const { return ok_; }
    const std::string& cloud() const { return r_; }
    const std::string& host() const { return h_; }
    const std::string& client() const { return k_; }

    // Starts argv inside a namespace with its output to logFile; the pid.
    pid_t spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logFile) {
        std::vector<std::string> args = {"netns", "exec", ns};
        args.insert(args.end(), argv.begin(), argv.end());
        vbtest::ChildProcess::Options options;
        options.stopSignal = SIGKILL;
        options.logFile = logFile;
        children_.push_back(std::make_unique<vbtest::ChildProcess>("ip", args, options));
        return children_.back()->pid();
    }
    // Ends the child of `pid` (killed, waited for) and drops it.
    void forget(pid_t pid) {
        std::erase_if(children_, [pid](const auto& c) { return c->pid() == pid; });
    }
    // Asks the child of `pid` to end with `sig` (bounded) and drops it; its exit status.
    int stop(pid_t pid, int sig) {
        int status = -1;
        for (auto& c : children_) {
            if (c->pid() == pid) {
                status = c->stop(sig);
            }
        }
        forget(pid);
        return status;
    }

    // Runs body in a child that has joined namespace ns; its number of failed checks.
    static int inNamespace(const std::string& ns, const std::function<int()>& body) {
        vbtest::ChildGate gate;
        const pid_t pid = vbtest::spawnIn(ns, gate, [&] { return std::min(body(), 100); });
        gate.release();
        return vbtest::waitChild(pid);
    }

  private:
    bool ok_ = false;
    std::string r_, h_, k_;
    std::vector<std::unique_ptr<vbtest::ChildProcess>> children_;
};

bool logHas(const std::string& file, const std::string& text, int limitMs) {
    return eventually(
        [&] {
            std::ifstream in(file);
            std::stringstream s;
            s << in.rdbuf();
            return s.str().find(text) != std::string::npos;
        },
        std::chrono::milliseconds(limitMs));
}

struct Scenario {
    const char* name;
    bool dropBetweenPeers;  // iptables DROP between host and client in the cloud's namespace
    bool relayOneWrite;
    int expectedType;
};

class M2MEndToEnd : public ::testing::TestWithParam<Scenario> {};

TEST_P(M2MEndToEnd, ServiceBehindTheHostThroughTheTunnel) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    const Scenario sc = GetParam();
    Topology net;
    if (!net.ok())
        GTEST_SKIP() << "cannot make network namespaces (iproute2, veth)";
    // Logs and files per scenario, so no check reads an earlier run's log.
    const std::string dir =
        std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/" + sc.name;
    ASSERT_EQ(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);  // no stale logs
    if (sc.dropBetweenPeers) {
        ASSERT_EQ(run("ip netns exec " + net.cloud() +
                      " iptables -A FORWARD -s 10.90.1.2 -d 10.90.2.2 -j DROP && ip netns exec " +
                      net.cloud() + " iptables -A FORWARD -s 10.90.2.2 -d 10.90.1.2 -j DROP"),
                  0);
    }
    std::vector<std::string> cloudArgs = {VB_CLOUDSIM_PATH,
                                          "--host",
                                          "0.0.0.0",
                                          "--role",
                                          "m2m",
                                          "--m2m-rendezvous-port",
                                          std::to_string(kRendezvousPort),
                                          "--m2m-tat-port",
                                          std::to_string(kTatPort),
                                          "--m2m-relay-port",
                                          std::to_string(kRelayPort),
                                          "--m2m-tat-address",
                                          kCloudIp,
                                          "--m2m-relay-address",
                                          kCloudIp};
    if (sc.relayOneWrite)
        cloudArgs.push_back("--m2m-relay-one-write");
    const std::string cloudLog = dir + "/cloudsim.log";
    const pid_t cloud = net.spawn(net.cloud(), cloudArgs, cloudLog);
    ASSERT_TRUE(logHas(cloudLog, "m2m relay", 10000));

    // The service behind the host: an echo on the host's 127.0.0.1.
    net.spawn(
        net.host(),
        {"socat", "TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=127.0.0.1,fork,reuseaddr",
         "EXEC:cat"},
        dir + "/echo.log");
    const std::string boxRoot = dir + "/box";
    run("mkdir -p " + boxRoot);
    const std::string boxLog = dir + "/boxsim.log";
    const pid_t box = net.spawn(
        net.host(),
        {VB_BOXSIM_PATH, "--root", boxRoot, "--http", "0", "--m2m-host", kSid, "--m2m-rendezvous",
         kCloudIp, "--m2m-rendezvous-port", std::to_string(kRendezvousPort), "--m2m-tat-port",
         std::to_string(kTatPort), "--m2m-relay-port", std::to_string(kRelayPort), "--m2m-mask",
         "9", "--m2m-config", boxRoot + "-"},
        boxLog);
    ASSERT_TRUE(logHas(boxLog, "registered", 15000)) << "boxsim did not register";

    const int failures = Topology::inNamespace(net.client(), [&] {
        int failures = 0;
        Config::ResetForTesting();
        cURL::SetRendezvousPort(kRendezvousPort);
        ConnInvoker::setServerPorts(kTatPort, kRelayPort);
        ConnInvoker::setConfigPath(dir + "/client-");
        ConnInvoker::setConfigType(9);
        std::atomic<int> ends{0};
        const P2PResultValue r = ConnInvoker::StartConnClient(
            kSid, kCloudIp, 4000, [&](const TunnelInfo&) { ++ends; }, {});
        NS_CHECK(failures, r.code == 0);
        if (r.code != 0)
            return failures;
        const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
        NS_CHECK(failures, info.type == sc.expectedType);
        const uint16_t local = 10001;
        NS_CHECK(failures, ConnInvoker::AddClientPortMapping(r.text, local, kEchoPort).code == 0);
        int seed = 1;
        for (size_t size : {size_t{0}, size_t{1}, size_t{65536 + 3}, size_t{8} << 20}) {
            const int fd = connectLoopback(local);
            NS_CHECK(failures, fd >= 0);
            if (fd < 0)
                continue;
            const EchoResult echoed = echoThrough(fd, static_cast<uint64_t>(seed++), size);
            ::close(fd);
            NS_CHECK(failures, echoed.ok);
            NS_CHECK(failures, echoed.sentSha == echoed.receivedSha);
        }

        // The host dies: the tunnel-info callback runs once, the port closes, and the stop
        // returns at once.
        if (box > 0)
            ::kill(box, SIGKILL);
        NS_CHECK(failures,
                 eventually([&] { return ends.load() == 1; }, std::chrono::milliseconds(20000)));
        NS_CHECK(failures, eventually([&] { return connectTo("127.0.0.1", local, 2000) < 0; },
                                      std::chrono::milliseconds(5000)));
        const auto stopping = std::chrono::steady_clock::now();
        ConnInvoker::StopConnClient(r.text);
        NS_CHECK(failures, std::chrono::steady_clock::now() - stopping < std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        NS_CHECK(failures, ends.load() == 1);
        return failures;
    });
    if (box > 0) {
        ::kill(box, SIGKILL);  // when the client ended before killing it
        net.forget(box);
        ::waitpid(box, nullptr, 0);
    }
    // cloudsim ends normally on SIGTERM, so a sanitizer's finding there shows in its exit code.
    EXPECT_EQ(net.stop(cloud, SIGTERM), 0) << "cloudsim's log: " << cloudLog;
    EXPECT_EQ(failures, 0) << "see the check lines above; logs in " << dir;
    if (sc.dropBetweenPeers) {
        EXPECT_TRUE(logHas(boxLog, "m2m tunnel type 8", 5000));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, M2MEndToEnd,
                         ::testing::Values(Scenario{"direct", false, false, 1},
                                           Scenario{"relay", true, false, 8},
                                           Scenario{"relayOneWrite", true, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
