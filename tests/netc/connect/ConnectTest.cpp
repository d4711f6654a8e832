// Connects by UID through the simulated NETC cloud on loopback: a device process logs in, this
// process connects to it over the UDP relay (P2P off, no LAN), and the session carries data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/netc/connect/ConnectFixture.h"

namespace {

TEST_F(ConnectTest, ConnectsOverTheUdpRelayAndCarriesData) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0) << "connect result";
    NETCSessionInfoShort info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(NETC_Session_Check(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_STREQ(info.uid, kUid);
    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    device("echo " + std::to_string(deviceSid) + " 0");
    const std::string hello = "hello through the relay";
    ASSERT_EQ(NETC_Session_Write(sid, hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()));
    char buffer[64] = {};
    const int n = NETC_Session_Read(sid, buffer, sizeof buffer, 5000, 0);
    ASSERT_EQ(n, static_cast<int>(hello.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), hello);
}

}  // namespace
