#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnClient.h"
#include "ConnInvoker.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "m2m/NXM2MConnectionManager.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "tests/m2m/wrapper/HttpStatus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

// Set by main(): the process runs in a network namespace of its own (loopback up, two private
// addresses on it), so ports 80, 554, 20443 and 10001... are ours.
extern bool gWrapperNamespace;

// One recorded notification.
struct Posted {
    std::string name;
    bool onMain = false;
    std::thread::id thread;
    std::string sid;  // object as text (a SID), or the connection's SID
    NXM2MConnectionManager::ConnectionPtr connection;
    plat::Dict userInfo;
};

// The real kit against the simulated M2M cloud (in this process) and a box (boxsim program, a
// child process in the same namespace) serving HTTP on 80 and HTTPS on 20443 (or the ports a
// test sets, with the host side's map to them) and registered as
// the M2M host of kSid.
class WrapperFixture : public ::testing::Test {
  protected:
    static constexpr const char* kSid = "0123456789ABCDEFGHIJ";

    void SetUp() override {
        if (!gWrapperNamespace)
            GTEST_SKIP() << "needs the right to make a network namespace (root, iproute2)";
        Config::ResetForTesting();
        std::string error;
        cloud = cloudsim::M2MCloud::start(cloudOptions, &error);
        ASSERT_TRUE(cloud) << error;
        cURL::SetRendezvousPort(cloud->rendezvousPort());
        ConnInvoker::setServerPorts(cloud->tatPort(), cloud->relayPort());
        NXM2MSetBuiltInRendezvousHost("127.0.0.1");
        boxDir = clock.home() + "/box";
        ASSERT_EQ(std::system(("mkdir -p '" + boxDir + "/root'").c_str()), 0);
        auto& center = plat::NotificationCenter::defaultCenter();
        for (const char* name :
             {NXM2MConnectionWillStartConnectNotification, NXM2MConnnectionDidConnectNotification,
              NXM2MConnectionDidRefreshNotification, NXM2MConnectionDidEndNotification,
              NXM2MConnectionDidEndTCPRelayNotification}) {
            tokens.push_back(center.addObserver(name, [this](const plat::Notification& n) {
                Posted p;
                p.name = n.name;
                p.onMain = plat::isMainThread();
                p.thread = std::this_thread::get_id();
                if (const auto* s = std::any_cast<std::string>(&n.object))
                    p.sid = *s;
                if (const auto* c =
                        std::any_cast<NXM2MConnectionManager::ConnectionPtr>(&n.object)) {
                    p.connection = *c;
                    p.sid = (*c)->connectionSID();
                }
                p.userInfo = n.userInfo;
                std::lock_guard lock(postedMu);
                posted.push_back(p);
            }));
        }
        startBox(boxMask);
    }

    void TearDown() override {
        if (!gWrapperNamespace)
            return;
        tokens.clear();
        NXM2MConnectionManager::defaultManager().shutdown();
        stopBox(SIGTERM);
        ConnInvoker::registry().StopAll();
        cloud.reset();
        Config::ResetForTesting();
    }

    // Starts the box and waits (bounded) until it is registered.
    void startBox(int mask = 15) {
        const std::string rdz = std::to_string(cloud->rendezvousPort());
        const std::string tat = std::to_string(cloud->tatPort());
        const std::string relay = std::to_string(cloud->relayPort());
        const std::string maskText = std::to_string(mask);
        const std::string root = boxDir + "/root";
        const std::string config = boxDir + "/";
        const std::string log = boxDir + "/boxsim.log";
        std::vector<std::string> args = {"--root",
                                         root,
                                         "--host",
                                         "127.0.0.1",
                                         "--http",
                                         std::to_string(boxHttpPort),
                                         "--https",
                                         std::to_string(boxHttpsPort),
                                         "--m2m-host",
                                         kSid,
                                         "--m2m-rendezvous",
                                         "127.0.0.1",
                                         "--m2m-rendezvous-port",
                                         rdz,
                                         "--m2m-tat-port",
                                         tat,
                                         "--m2m-relay-port",
                                         relay,
                                         "--m2m-mask",
                                         maskText,
                                         "--m2m-config",
                                         config};
        for (const auto& [from, to] : boxPortMap) {
            args.push_back("--m2m-port-map");
            args.push_back(std::to_string(from) + "=" + std::to_string(to));
        }
        boxProcess = std::make_unique<vbtest::ChildProcess>(
            VB_BOXSIM_PATH, args, vbtest::ChildProcess::Options{SIGTERM, log, 20000});
        box = boxProcess->pid();
        ASSERT_GT(box, 0);
        ASSERT_TRUE(vbtest::eventually([&] { return cloud->hostRegistered(kSid); }))
            << "the box did not register";
    }

    // The box is reached over the relay only: the cloud refuses every direct-connect request and
    // the NIC swap of the renewal's STUN starts, so each of those fails at once.
    void relayOnly() {
        cloud->refuseDirectRequests(1000000);
        cloudsim::M2MCloud::Faults noStun;
        noStun.refuseStunOnlyNic = true;
        cloud->setFaults(kSid, noStun);
    }

    // Stops the box and waits (bounded) until the cloud has dropped its registration.
    void stopBox(int sig) {
        if (!boxProcess)
            return;
        const int status = boxProcess->stop(sig);
        boxProcess.reset();
        box = -1;
        // boxsim ends normally on SIGTERM, so a sanitizer's finding there shows in its exit code.
        if (sig == SIGTERM) {
            EXPECT_EQ(status, 0) << "boxsim ended with status " << status << " (its log: " << boxDir
                                 << "/boxsim.log)";
        }
        vbtest::eventually([&] { return !cloud || !cloud->hostRegistered(kSid); },
                           std::chrono::seconds(10));
    }

    std::vector<Posted> postedCopy() {
        std::lock_guard lock(postedMu);
        return posted;
    }
    std::vector<Posted> postedNamed(const std::string& name) {
        std::vector<Posted> out;
        for (auto& p : postedCopy())
            if (p.name == name)
                out.push_back(p);
        return out;
    }
    void clearPosted() {
        std::lock_guard lock(postedMu);
        posted.clear();
    }

    // One connect's outcome(s).
    struct Outcome {
        std::mutex mu;
        int calls = 0;
        bool onMain = false;
        bool onCaller = false;
        std::thread::id thread;
        NXM2MConnectionManager::ConnectionPtr connection;
        std::optional<plat::Error> error;
        size_t postedBefore = 0;  // notifications recorded when the completion ran
        int count() {
            std::lock_guard lock(mu);
            return calls;
        }
    };
    NXM2MConnectionManager::Completion recordInto(Outcome& o) {
        const auto caller = std::this_thread::get_id();
        return [this, &o, caller](NXM2MConnectionManager::ConnectionPtr c,
                                  std::optional<plat::Error> e) {
            const size_t before = postedCopy().size();
            std::lock_guard lock(o.mu);
            ++o.calls;
            o.onMain = plat::isMainThread();
            o.onCaller = std::this_thread::get_id() == caller;
            o.thread = std::this_thread::get_id();
            o.connection = std::move(c);
            o.error = std::move(e);
            o.postedBefore = before;
        };
    }
    // Connects and waits (bounded) for the completion.
    void connect(Outcome& o, NXM2MConnectionManager::PortList ports, double limitSeconds = 30) {
        manager().asyncConnectWithSID(kSid, ports, recordInto(o));
        EXPECT_TRUE(clock.runUntil([&] { return o.count() > 0; }, limitSeconds));
    }
    // 100 reuse connects from another thread while endTunnel ends the tunnel (after the 31st):
    // true when every one completed within a minute.
    bool reuseConnectsRacing(const std::function<void()>& endTunnel) {
        std::atomic<int> done{0};
        std::thread racer([&] {
            for (int i = 0; i < 100; ++i) {
                manager().asyncConnectWithSID(kSid, {80, 554, 20443, 8554},
                                              [&](NXM2MConnectionManager::ConnectionPtr,
                                                  std::optional<plat::Error>) { ++done; });
                if (i == 30)
                    endTunnel();  // the tunnel ends while reuse connects map
            }
        });
        const bool finished = clock.runUntil([&] { return done.load() == 100; }, 60);
        racer.join();
        EXPECT_TRUE(finished) << done.load() << " of 100 completed";
        clock.runUntil([] { return false; }, 0.5);
        return finished;
    }
    static NXM2MConnectionManager::PortList boxPorts() { return {80, 554, 20443}; }
    static NXM2MConnectionManager& manager() { return NXM2MConnectionManager::defaultManager(); }

    // A listener on 127.0.0.1:port (-1 when it is taken).
    static int holdPort(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As the kit's listeners do: a port whose old connections wait out TIME_WAIT is free.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int boxMask = 15;  // the box's path mask (8: relay only)
    // The box's service ports and its host side's map of asked ports to them.
    int boxHttpPort = 80;
    int boxHttpsPort = 20443;
    std::vector<std::pair<int, int>> boxPortMap;
    cloudsim::M2MCloud::Options cloudOptions;
    plat::testing::VirtualClock clock;
    std::unique_ptr<cloudsim::M2MCloud> cloud;
    std::string boxDir;
    std::unique_ptr<vbtest::ChildProcess> boxProcess;
    pid_t box = -1;  // boxProcess's
    std::vector<plat::ObserverToken> tokens;
    std::mutex postedMu;
    std::vector<Posted> posted;
};
