/*
 * Runs each test's client against a simulated cloud of its own, with an optional device in a child
 * process. The cloud's port and host names feed both sides: configureClient hands them to this
 * process through the NETC setters, startDevice sends them to the child as text commands. The
 * cloud therefore has to be running before either is called. Its journal and device list are also
 * read back, to wait for a registration and to explain a failed test.
 */
#include "tests/netc/connect/ConnectFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/rado_taskmng.h"
#include "tests/support/FreePort.h"

void ConnectTest::SetUp() {
    cloud_ = std::make_unique<cloudsim::NetcCloud>(cloudsim::NetcCloud::Config{});
    std::string error;
    ASSERT_TRUE(cloud_->start(&error)) << error;
    NetcSessionTest::SetUp();
    configureClient();
}

// The journal is printed first, while the cloud still exists. The NETC settings belong to the
// process and would carry over into the next test, so they are put back here.
void ConnectTest::TearDown() {
    if (HasFailure() && cloud_) {
        std::cout << "what the servers received:\n" << journalSummary();
    }
    device_.reset();
    NetcSessionTest::TearDown();
    rado_TaskMng_SetTimeScale(1);
    NETC_Setup_LANConnection_Timeout(-1);
    NETC_Setup_P2PConnection_Timeout(-1);
    const uint8_t option[2] = {1, 0};
    NETC_Set_Connection_Option(option);
    cloud_.reset();
}

void ConnectTest::configureClient(int lanTimeoutMs, int p2pTimeoutMs) {
    const uint16_t port = cloud_->port();
    NETC_Setting_SetMasterName(0, cloud_->hosts()[0].c_str());
    NETC_Setting_SetMasterName(1, cloud_->hosts()[1].c_str());
    NETC_Setting_SetMasterPort(port);
    // Both cloud hosts listen on the same port, so the whole table is filled with it.
    std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, port);
    NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
    NETC_Setting_SetFallbackMasters(nullptr, 0);
    const char* probe[1] = {cloud_->hosts()[0].c_str()};
    NETC_Setting_SetProbeHosts(probe, 1, port);
    NETC_Setup_LANConnection_Timeout(lanTimeoutMs);
    NETC_Setup_P2PConnection_Timeout(p2pTimeoutMs);
}

int ConnectTest::startDevice(const std::string& uid, const std::string& loginCommand,
                             const std::vector<std::string>& before) {
    device_ = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                       std::vector<std::string>{});
    const std::string ready = device_->readLine();
    if (netctest::word(ready, 0) != "ready") {
        ADD_FAILURE() << ready;
        return -9999;
    }
    const std::string port = std::to_string(cloud_->port());
    device("masters " + cloud_->hosts()[0] + " " + cloud_->hosts()[1] + " " + port);
    device("probes " + cloud_->hosts()[0] + " " + port);
    device("option 0 0");
    // These go after the standard setup, so a test can replace a setting such as "option 0 0"
    // before the login.
    for (const std::string& line : before) {
        device(line);
    }
    const int rc = netctest::intWord(device(loginCommand + " " + uid), 1);
    // A login returns once its tasks run, before the register reached the servers. Until it
    // does they know nothing of the device (a pre-check answer then names no device version and
    // the client takes the older relay), so a test starts from a registered device.
    for (int i = 0; rc == 0 && i < 1000 && cloud_->registeredDevices().empty(); ++i) {
        // 1000 turns of 10 ms bound the wait to about ten seconds; a non-zero login result skips
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc == 0 && cloud_->registeredDevices().empty()) {
        ADD_FAILURE() << "the device never registered with the servers";
    }
    return rc;
}

// The servers' journal, one line per run of like messages: enough to tell from a failed run's
// output which step of a connect or login went unanswered.
std::string ConnectTest::journalSummary() const {
    std::ostringstream out;
    std::string last;
    int repeats = 0;
    int lines = 0;
    constexpr int kMostLines = 400;
    // Runs past the limit are still counted though not printed: 403 runs print 400 lines and "3
    // more".
    const auto flush = [&] {
        if (repeats > 0 && lines < kMostLines) {
            out << "  " << last << (repeats > 1 ? " x" + std::to_string(repeats) : "") << "\n";
        }
        lines += repeats > 0 ? 1 : 0;
    };
    for (const cloudsim::NetcCloud::Received& r : cloud_->journal()) {
        char line[160];
        std::snprintf(line, sizeof line, "%s <- %s:%u %s 0x%04x (%zu bytes)", r.server.c_str(),
                      r.from.c_str(), r.fromPort, r.tcp ? "tcp" : "udp", r.type, r.body.size());
        // Only neighbours are merged: A A B A gives "A x2", "B", "A".
        if (last == line) {
            ++repeats;
            continue;
        }
        flush();
        last = line;
        repeats = 1;
    }
    // The loop flushes a run when a different line follows, so the last one is still pending here.
    flush();
    if (lines > kMostLines) {
        out << "  (" << lines - kMostLines << " more lines left out)\n";
    }
    return out.str();
}

// Needs an earlier startDevice, which creates device_.
std::string ConnectTest::device(const std::string& line, int timeoutMs) {
    return device_->command(line, timeoutMs);
}

// Changes this process only, and a later configureClient undoes it.
void ConnectTest::closedProbeHost() {
    const char* probe[1] = {"127.0.0.1"};
    NETC_Setting_SetProbeHosts(probe, 1, vbtest::freeLoopbackPort());
}

void ConnectTest::closedMasterTcpPorts() {
    std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, vbtest::freeLoopbackPort());
    NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
}
