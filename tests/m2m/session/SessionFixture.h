/*
 * Runs real host and client sessions against an in-process cloud and collects what their callbacks
 * report. SetUp installs process-wide settings (configuration path, address source, server ports,
 * timings), and TearDown puts back defaults, so tests in one process don't inherit each other's
 * state. The start helpers pass callbacks that append to vectors under a lock, and tests poll
 * copies or counts of those vectors while the sessions run.
 */
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Config.h"
#include "ConnClient.h"
#include "ConnHost.h"
#include "ConnInvoker.h"
#include "ConnSessionSettings.h"
#include "NetworkUtil.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/support/FreePort.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

// Kit sessions against the simulated M2M cloud in this process: the rendezvous, TaT and relay
// on ephemeral 127.0.0.1 ports, a fresh configuration folder, and (unless a test says
// otherwise) an empty interface list, so nothing touches the machine's addresses.
class SessionFixture : public ::testing::Test {
  protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        Config::ResetForTesting();
        char pattern[] = "/tmp/m2m-session-XXXXXX";
        const char* home = std::getenv("HOME");
        // The folder goes under HOME when that is set, otherwise under /tmp. mkdtemp overwrites
        // the six X's in place, so it needs a writable, NUL-terminated buffer rather than the
        // string itself.
        std::string base = home ? std::string(home) + "/m2m-session-XXXXXX" : pattern;
        std::vector<char> buffer(base.begin(), base.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        configDir = buffer.data();
        ConnInvoker::setConfigPath(configDir + "/");
        // The lambda reads the fixture's list at each call, so setAddresses takes effect without
        // installing the source again. It captures this, which is why TearDown has to replace it
        // before the fixture goes.
        NetworkUtil::SetLocalAddressSource([this] {
            std::lock_guard<std::mutex> lock(addressLock);
            return addresses;
        });
        startCloud(cloudsim::M2MCloud::Options{});
        ConnInvoker::setConfigType(8);
        CConnClient::Timings client;
        // Counts on top of the start's own time-out: with startClient's default of 1000 ms the
        // guard comes at 21000 ms.
        client.guardExtraMs = 20000;  // tests that need the guard shorten it
        client.guardRepeatMs = 200;
        CConnClient::SetTimings(client);
        CConnHost::SetTimings(CConnHost::Timings{});
    }

    void TearDown() override {
        // Sessions stop first, while the cloud they talk to and the vectors and locks their
        // callbacks use still exist.
        ConnInvoker::registry().StopAll();
        cloud.reset();
        NetworkUtil::SetLocalAddressSource({});
        CConnClient::SetTimings(CConnClient::Timings{});
        CConnHost::SetTimings(CConnHost::Timings{});
        ConnSessionSettings::SetEstablishmentTimings(ConnTunnelBase::Timings{});
        Config::ResetForTesting();
        std::system(("rm -rf '" + configDir + "'").c_str());
    }

    // Can be called again within a test to swap in a cloud with other options. The ports are
    // ephemeral, so the rendezvous, TaT and relay ports must be set anew each time, before any
    // session starts.
    void startCloud(cloudsim::M2MCloud::Options options) {
        cloud.reset();
        std::string error;
        cloud = cloudsim::M2MCloud::start(options, &error);
        ASSERT_TRUE(cloud) << error;
        cURL::SetRendezvousPort(cloud->rendezvousPort());
        ConnInvoker::setServerPorts(cloud->tatPort(), cloud->relayPort());
    }

    void setAddresses(std::vector<std::string> list) {
        std::lock_guard<std::mutex> lock(addressLock);
        addresses = std::move(list);
    }

    P2PResultValue startHost(const std::string& sid, int timeoutMs = 3000) {
        return ConnInvoker::StartConnHost(
            sid, "127.0.0.1", timeoutMs,
            [this](const TunnelInfo& info) {
                std::lock_guard<std::mutex> lock(eventLock);
                hostTunnels.push_back(info);
            },
            [this](const std::string& message) {
                std::lock_guard<std::mutex> lock(eventLock);
                hostMessages.push_back(message);
            });
    }

    P2PResultValue startClient(const std::string& sid, int timeoutMs = 1000) {
        return ConnInvoker::StartConnClient(
            sid, "127.0.0.1", timeoutMs,
            [this](const TunnelInfo& info) {
                std::lock_guard<std::mutex> lock(eventLock);
                clientTunnelEnds.push_back(info);
            },
            [](const std::string&) {});
    }

    size_t clientTunnelEndCount() {
        std::lock_guard<std::mutex> lock(eventLock);
        return clientTunnelEnds.size();
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(eventLock);
        return hostMessages;
    }
    std::vector<TunnelInfo> hostTunnelInfos() {
        std::lock_guard<std::mutex> lock(eventLock);
        return hostTunnels;
    }

    static long long msSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    // A port on 127.0.0.1 that was free a moment ago.
    static uint16_t freePort() { return vbtest::freeLoopbackPort(); }

    std::string configDir;
    std::unique_ptr<cloudsim::M2MCloud> cloud;
    std::mutex addressLock;
    std::vector<std::string> addresses;  // the injected interface list
    std::mutex eventLock;
    std::vector<TunnelInfo> hostTunnels;
    std::vector<std::string> hostMessages;
    // Gathers the reports of all clients in a test, so counts add up: a second client's end makes
    // the count 2.
    std::vector<TunnelInfo> clientTunnelEnds;
};
