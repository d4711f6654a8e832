// LAN searches on loopback: three device processes listen on one LAN search port (the searcher
// broadcasts to 127.255.255.255, its only interface being 127.0.0.1/8), and the searches'
// requests as a recording sink sees them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "tests/netc/connect/ConnectFixture.h"
#include "tests/support/FreePort.h"

namespace {

class LanSearch : public ConnectTest {
  protected:
    void SetUp() override {
        ConnectTest::SetUp();
        lanPort_ = vbtest::freeLoopbackPort(SOCK_DGRAM);
        ASSERT_EQ(NETC_Set_LanSearchPort(lanPort_), 0);
        const char* address[1] = {"127.0.0.1"};
        const char* mask[1] = {"255.0.0.0"};
        ASSERT_EQ(NETC_Setting_SetInterfaces(address, mask, 1), 0);
    }
    void TearDown() override {
        devices_.clear();
        NETC_Setting_SetInterfaces(nullptr, nullptr, -1);
        NETC_Set_LanSearchPort(NETC_DEFAULT_LAN_SEARCH_PORT);
        ConnectTest::TearDown();
    }
    // Three devices logged in with their own UIDs, listening on the LAN search port.
    void startDevices() {
        for (int i = 0; i < 3; ++i) {
            auto d = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                              std::vector<std::string>{});
            ASSERT_EQ(netctest::word(d->readLine(), 0), "ready");
            const std::string port = std::to_string(cloud_->port());
            d->command("masters " + cloudHost(0) + " " + cloudHost(1) + " " + port);
            d->command("lanport " + std::to_string(lanPort_));
            ASSERT_EQ(d->command("login " + uid(i)), "rc 0");
            devices_.push_back(std::move(d));
        }
    }
    static std::string uid(int i) { return "VBOXLAN0000000000" + std::to_string(100 + i); }

    uint16_t lanPort_ = 0;
    std::vector<std::unique_ptr<netctest::ChildProcess>> devices_;
};

TEST_F(LanSearch, FindsEveryDeviceOnceAndHonoursTheCapacity) {
    startDevices();
    NETCLanSearchInfo2 found[8];
    const int n = NETC_Lan_Search2(found, 8, 300);
    ASSERT_EQ(n, 3) << "each device answers twice; each is recorded once";
    std::set<std::string> uids;
    for (int i = 0; i < n; ++i) {
        uids.insert(std::string(found[i].uid, 20));
        EXPECT_STREQ(found[i].address, "127.0.0.1");
    }
    EXPECT_EQ(uids, (std::set<std::string>{uid(0), uid(1), uid(2)}));

    NETCLanSearchInfo two[2];
    EXPECT_EQ(NETC_Lan_Search(two, 2, 300), 2) << "capacity 2";

    EXPECT_EQ(NETC_Lan_Search(nullptr, 2, 300), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Lan_Search2(found, 0, 300), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Lan_Search2_Ex(found, 8, 300, 0), NETC_ER_INVALID_ARGUMENT);
}

TEST_F(LanSearch, DeviceSearchHandsOutNewResultsThenAll) {
    startDevices();
    ASSERT_EQ(NETC_Search_Device_Start(0, 20), 0);
    EXPECT_EQ(NETC_Search_Device_Start(0, 20), NETC_ER_SEARCH_RUNNING);
    // Each device answers over IPv4 (the broadcast) and IPv6 (ff02::1 reaches ::1 here); the
    // device search keeps both, the blocking searches only the IPv4 ones.
    NETCSearchDeviceInfo results[16];
    int fresh = 0;
    std::set<std::string> uids;
    for (int i = 0; i < 300 && (uids.size() < 3 || i < 30); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int n = NETC_Search_Device_Result(results, 16, 0);
        ASSERT_GE(n, 0);
        for (int k = 0; k < n; ++k) {
            uids.insert(std::string(results[k].uid, 20));
        }
        fresh += n;
    }
    EXPECT_EQ(uids, (std::set<std::string>{uid(0), uid(1), uid(2)}));
    EXPECT_EQ(NETC_Search_Device_Result(results, 16, 0), 0) << "nothing new";
    EXPECT_EQ(NETC_Search_Device_Result(results, 16, 1), fresh) << "all of them";
    EXPECT_EQ(NETC_Search_Device_Stop(), 0);
    EXPECT_EQ(NETC_Search_Device_Result(results, 16, 1), NETC_ER_SEARCH_NOT_RUNNING);
    EXPECT_EQ(NETC_Search_Device_Stop(), NETC_ER_SEARCH_NOT_RUNNING);

    // A search that times out: its next fetch fails and a new one may start.
    ASSERT_EQ(NETC_Search_Device_Start(100, 20), 0);
    int fetched = 0;
    for (int i = 0; i < 1000; ++i) {  // its 100 ms run out (bounded: 10 s)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fetched = NETC_Search_Device_Result(results, 16, 1);
        if (fetched < 0) {
            break;
        }
    }
    EXPECT_EQ(fetched, NETC_ER_SEARCH_NOT_RUNNING);
    EXPECT_EQ(NETC_Search_Device_Start(0, 20), 0);
    EXPECT_EQ(NETC_Search_Device_Stop(), 0);
}

TEST_F(LanSearch, RequestsSentByTheSearches) {
    netctest::Recorder recorder;
    NETCLanSearchInfo2 found[4];
    EXPECT_EQ(NETC_Lan_Search2(found, 4, 120), 0);
    std::vector<netctest::Captured> sent = recorder.take();
    // Three requests to the one interface's broadcast address (and as many to ff02::1).
    std::vector<netctest::Captured> v4;
    for (const auto& c : sent) {
        if (c.address == "127.255.255.255") {
            v4.push_back(c);
        }
    }
    ASSERT_EQ(v4.size(), 3u);
    EXPECT_EQ(v4[0].header().type, 0x0601);
    EXPECT_EQ(v4[1].header().type, 0x0603);
    EXPECT_EQ(v4[2].header().type, 0x0603);
    uint32_t group = 0;
    std::memcpy(&group, v4[2].body() + 52, 4);
    EXPECT_EQ(group, 2u);
    EXPECT_EQ(ntohs(v4[0].port), lanPort_);

    EXPECT_EQ(NETC_Lan_Search2_Ex(found, 4, 1000, 300), 0);
    int plain = 0;
    for (const auto& c : recorder.take()) {
        plain += c.address == "127.255.255.255" && c.header().type == 0x0601 ? 1 : 0;
    }
    EXPECT_EQ(plain, 4);
}

}  // namespace
