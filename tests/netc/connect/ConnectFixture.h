#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/netc/session/SessionTestUtil.h"
#include "tools/cloudsim/NetcCloud.h"

// The client (this process, the NETC layer initialised by the base fixture) against the
// simulated NETC cloud on 127.0.0.1 and 127.0.0.2 (one server each, same port), with a device
// process (netc_session_peer) that logs in there when a test asks for it.
class ConnectTest : public netctest::NetcSessionTest {
  protected:
    static constexpr const char* kUid = "VBOXTEST000000000001";

    void SetUp() override;
    void TearDown() override;
    // Points this process's layer at the cloud: masters, probe host, LAN and P2P time-outs.
    void configureClient(int lanTimeoutMs = 0, int p2pTimeoutMs = 0);
    // Starts the device process and logs it in with uid: the login's result. The commands of
    // `before` go to the device program first.
    int startDevice(const std::string& uid = kUid, const std::string& loginCommand = "login",
                    const std::vector<std::string>& before = {});
    std::string device(const std::string& line, int timeoutMs = 60000);
    std::string journalSummary() const;

  public:
    const std::string& cloudHost(int i) const { return cloud_->hosts()[static_cast<size_t>(i)]; }
    // The probe host becomes a port nobody listens on.
    void closedProbeHost();
    // The masters' TCP ports become one nobody listens on.
    void closedMasterTcpPorts();

  protected:
    std::unique_ptr<cloudsim::NetcCloud> cloud_;
    std::unique_ptr<netctest::ChildProcess> device_;
};
