#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "netc/Include/PeerTunnelAPIs.h"
#include "tests/platform/net/NetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tools/cloudsim/NetcCloud.h"

namespace tnltest {

// The boxsim program with its NETC device role (a vbtest::ChildProcess): started, its start-up
// lines read, and ended with SIGTERM (or killed).
class DeviceProcess {
  public:
    // `prefix`: a program and its arguments that run boxsim (e.g. "ip netns exec NS").
    DeviceProcess(const std::vector<std::string>& args,
                  const std::vector<std::string>& prefix = {});
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    // The device login's result from the "netc device" line; -99999 when none came.
    int loginResult() const { return loginResult_; }
    void kill9();
    pid_t pid() const;

  private:
    std::unique_ptr<vbtest::ChildProcess> process_;
    int loginResult_ = -99999;
};

// The agent in this process (initialised for 6 sessions as the application does), the simulated
// NETC cloud on 127.0.0.1 and 127.0.0.2, the in-process boxsim of NetFixture as the box's
// services, and a boxsim program as the device that carries tunnel connections to them.
class TunnelTest : public nettest::NetFixture {
  protected:
    static constexpr const char* kUid = "VBOXTUNNEL0000000001";
    static constexpr const char* kUser = "tunnel";
    static constexpr const char* kPassword = "s3cret";

    void SetUp() override;
    void TearDown() override;

    // Points the agent's NETC layer at the cloud, relays only (again after each initialisation:
    // the layer's teardown resets its connect time-outs).
    void configureClient();
    // Starts the device (extra options appended); its device login's result.
    int startDevice(const std::vector<std::string>& extra = {});
    // The 128-byte login block with the device's user and password (or others).
    std::vector<char> authBlock(const std::string& user = kUser,
                                const std::string& password = kPassword) const;
    // Connects with the good block; the session id (asserts success).
    int connect();
    // The cloud's journal, one message a line (for failure messages).
    std::string journalText() const;
    // Maps a free local port to a device port; the local port (0 on failure).
    uint16_t map(int sid, int devicePort, int* index = nullptr);
    // url() of NetFixture, through a local port instead of the box's.
    std::string tunnelUrl(uint16_t localPort, const std::string& module, const std::string& action,
                          const std::map<std::string, std::string>& params, bool https) const;

    std::unique_ptr<cloudsim::NetcCloud> cloud;
    std::unique_ptr<DeviceProcess> device;
    std::vector<int> sessions;  // aborted at the end
    std::vector<int> mappings;
};

// A local port that was free a moment ago.
uint16_t freePort();

}  // namespace tnltest
