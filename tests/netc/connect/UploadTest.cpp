// What clients and devices tell the servers without an answer: the error upload 0x0805 and the
// wake-up 0x0228, read back from the simulated cloud's journal field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/netc/connect/ConnectFixture.h"
#include "tests/support/Wait.h"

namespace {

using Received = cloudsim::NetcCloud::Received;

int32_t le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return static_cast<int32_t>(v);
}

std::string textAt(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

class Uploads : public ConnectTest {
  protected:
    void TearDown() override {
        NETC_Setup_ErrorUpload(0);
        ConnectTest::TearDown();
    }

    // The messages of that type the servers have received, once there are `count` of them
    // (bounded wait), or what there is then.
    std::vector<Received> receivedOf(uint16_t type, size_t count) {
        std::vector<Received> out;
        vbtest::eventually(
            [&] {
                out.clear();
                for (const Received& r : cloud_->journal()) {
                    if (r.type == type) {
                        out.push_back(r);
                    }
                }
                return out.size() >= count;
            },
            std::chrono::seconds(10));
        return out;
    }

    std::set<std::string> serversOf(const std::vector<Received>& rs) {
        std::set<std::string> out;
        for (const Received& r : rs) {
            out.insert(r.server);
        }
        return out;
    }

    const std::set<std::string> bothServers_{"127.0.0.1", "127.0.0.2"};
};

TEST_F(Uploads, ClientErrorUploadGoesToEveryServerOfTheDevice) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);
    cloud_->clearJournal();

    // Nothing while the upload is off, and nothing for a code that is no error.
    NETC_Setup_ErrorUpload(0);
    EXPECT_EQ(NETC_SendErrorCode(sid, -42, "off", nullptr, 0), 0);
    NETC_Setup_ErrorUpload(1);
    EXPECT_EQ(NETC_SendErrorCode(sid, 0, "zero", nullptr, 0), 0);
    EXPECT_EQ(NETC_SendErrorCode(sid, 7, "positive", nullptr, 0), 0);
    EXPECT_EQ(NETC_SendErrorCode(-1, -42, "no session", nullptr, 0), NETC_ER_INVALID_SESSION);

    // A text beyond 128 characters and data beyond 1,248 bytes are cut.
    const std::string longText = std::string(100, 'a') + std::string(100, 'b');
    std::vector<uint8_t> data(2000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    EXPECT_EQ(NETC_SendErrorCode(sid, -42, longText.c_str(), data.data(),
                                 static_cast<int32_t>(data.size())),
              2);
    // A short text is followed by zeros; the data follows at 152.
    const uint8_t three[3] = {0xDE, 0xAD, 0x01};
    EXPECT_EQ(NETC_SendErrorCode(sid, -1, "lost", three, 3), 2);

    const std::vector<Received> uploads = receivedOf(0x0805, 4);
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(serversOf(uploads), bothServers_);
    int longOnes = 0;
    for (const Received& r : uploads) {
        SCOPED_TRACE(r.server);
        EXPECT_FALSE(r.tcp);
        EXPECT_EQ(r.route, 0x24) << "a client's upload";
        ASSERT_GE(r.body.size(), 152u);
        EXPECT_EQ(textAt(r.body, 0, 20), kUid);
        if (r.body.size() == 152u + 1248u) {
            ++longOnes;
            EXPECT_EQ(le32(r.body, 20), -42);
            EXPECT_EQ(textAt(r.body, 24, 128), longText.substr(0, 128));
            EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 152, r.body.end()),
                      std::vector<uint8_t>(data.begin(), data.begin() + 1248));
        } else {
            ASSERT_EQ(r.body.size(), 155u);
            EXPECT_EQ(le32(r.body, 20), -1);
            EXPECT_EQ(textAt(r.body, 24, 4), "lost");
            EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 28, r.body.begin() + 152),
                      std::vector<uint8_t>(124, 0));
            EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 152, r.body.end()),
                      std::vector<uint8_t>(three, three + 3));
        }
    }
    EXPECT_EQ(longOnes, 2);
}

// The device's upload carries the device's route byte; a device that reaches its servers only
// by TCP sends it along its connection to the server of its group.
TEST_F(Uploads, DeviceErrorUploadOverUdpAndInTcpMode) {
    for (const bool tcpMode : {false, true}) {
        SCOPED_TRACE(tcpMode ? "TCP mode" : "UDP");
        if (tcpMode) {
            device_.reset();
            cloud_->clearJournal();
            cloudsim::NetcCloud::Switches s;
            s.silentUdp.insert(0x1007);
            cloud_->setSwitches(s);
        }
        // In TCP mode the UDP query's five seconds pass on a task clock 20 times faster.
        ASSERT_EQ(startDevice(kUid, "login", {tcpMode ? "scale 20" : "scale 1"}), 0);
        device("scale 1");
        const int sid = NETC_Connect_ByUID(kUid);
        ASSERT_GE(sid, 0);
        const int deviceSid = netctest::intWord(device("listen 5000"), 1);
        ASSERT_GE(deviceSid, 0);
        cloud_->clearJournal();
        EXPECT_EQ(device("errorcode " + std::to_string(deviceSid) + " -33 nothing"),
                  tcpMode ? "rc 1" : "rc 2");
        const std::vector<Received> uploads = receivedOf(0x0805, tcpMode ? 1 : 2);
        ASSERT_EQ(uploads.size(), tcpMode ? 1u : 2u);
        if (!tcpMode) {
            EXPECT_EQ(serversOf(uploads), bothServers_);
        }
        for (const Received& r : uploads) {
            EXPECT_EQ(r.tcp, tcpMode);
            EXPECT_EQ(r.route, 0x14) << "a device's upload";
            ASSERT_EQ(r.body.size(), 152u);
            EXPECT_EQ(textAt(r.body, 0, 20), kUid);
            EXPECT_EQ(le32(r.body, 20), -33);
            EXPECT_EQ(textAt(r.body, 24, 8), std::string("nothing") + '\0');
        }
        NETC_Session_Close(sid);
    }
}

TEST_F(Uploads, WakeUpGoesToEveryServerOfAKnownDevice) {
    // Unknown until a connect (or query) learned the device and its servers.
    EXPECT_EQ(NETC_Send_WakeUp_Internal(kUid, NETC_PRIVATE_MAGIC), -1);
    ASSERT_EQ(startDevice(), 0);
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);
    cloud_->clearJournal();
    EXPECT_EQ(NETC_Send_WakeUp_Internal(kUid, NETC_PRIVATE_MAGIC + 1), -1) << "wrong magic";
    EXPECT_EQ(NETC_Send_WakeUp_Internal("VBOXTEST000000000099", NETC_PRIVATE_MAGIC), -1);
    EXPECT_GE(NETC_Send_WakeUp_Internal(kUid, NETC_PRIVATE_MAGIC), 0);
    const std::vector<Received> wakeUps = receivedOf(0x0228, 2);
    ASSERT_EQ(wakeUps.size(), 2u);
    EXPECT_EQ(serversOf(wakeUps), bothServers_);
    for (const Received& r : wakeUps) {
        EXPECT_FALSE(r.tcp);
        EXPECT_EQ(r.route, 0x24);
        ASSERT_EQ(r.body.size(), 32u) << "no terminator after the text";
        EXPECT_EQ(textAt(r.body, 0, 20), kUid);
        EXPECT_EQ(textAt(r.body, 20, 12), "WakeUpMsg!!!");
    }
}

}  // namespace
