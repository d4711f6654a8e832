// The device login against the simulated NETC cloud: the device process (netc_session_peer)
// logs in, registers every round, keeps its NAT mapping alive, loses and regains its login as
// the masters stop and resume answering, and refuses the logins it must.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "tests/netc/connect/ConnectFixture.h"
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"

namespace {

class DeviceLogin : public ConnectTest {
  protected:
    // Starts the device program, points it at the cloud's two masters and runs its task clock 20
    // times faster (the UDP query's five seconds pass sooner).
    void startDeviceAtTheCloud() {
        device_ = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                           std::vector<std::string>{});
        ASSERT_EQ(netctest::word(device_->readLine(), 0), "ready");
        const std::string port = std::to_string(cloud_->port());
        device("masters " + cloudHost(0) + " " + cloudHost(1) + " " + port);
        device("scale 20");
    }

    // Waits (bounded) until the device's NB login callbacks contain the text.
    std::string waitStates(const std::string& needle, int limitMs = 10000) {
        std::string states;
        for (int waited = 0; waited < limitMs; waited += 20) {
            states = device("loginstates");
            if (states.find(needle) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return states;
    }
};

TEST_F(DeviceLogin, NonBlockingLoginReportsEachStateAndRegistersWithItsServers) {
    ASSERT_EQ(startDevice(kUid, "loginnb"), 0);
    const std::string states = waitStates(" 8,0");
    EXPECT_EQ(states.rfind("states 1,0 2,0 4,0 8,0", 0), 0u) << states;
    const std::string info = device("logininfo");
    EXPECT_EQ(netctest::intWord(info, 2) & 4, 4) << "logged in (flag bit 2): " << info;
    // Registered at both servers of its group (the second register may still be on its way
    // when the first server's answer has logged the device in).
    int registers = 0;
    for (int waited = 0; waited < 10000 && registers < 2; waited += 20) {
        registers = 0;
        for (const auto& r : cloud_->journal()) {
            registers += r.type == 0x0105 && r.body.size() == 272 ? 1 : 0;
        }
        if (registers < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_GE(registers, 2);
    EXPECT_EQ(cloud_->registeredDevices(), std::vector<std::string>{kUid});
    // A client reaches it.
    EXPECT_GE(NETC_Connect_ByUID(kUid), 0);
}

// Waits (bounded) until the device's login flag bit 2 (logged in) is as wanted.
bool waitLoggedIn(ConnectTest& t, bool wanted, const std::function<std::string(std::string)>& d) {
    for (int i = 0; i < 1000; ++i) {
        if (((netctest::intWord(d("logininfo"), 2) & 4) != 0) == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)t;
    return false;
}

TEST_F(DeviceLogin, KeepsItsNatMappingAliveAndLosesAndRegainsTheLogin) {
    ASSERT_EQ(startDevice(), 0);
    const auto d = [this](const std::string& line) { return device(line); };
    ASSERT_TRUE(waitLoggedIn(*this, true, d));
    device("scale 50");  // the 5 s keep-alive and the 10 s login rounds pass 50 times faster
    std::vector<std::vector<uint8_t>> keepAlives;
    for (int i = 0; i < 300; ++i) {
        keepAlives = cloud_->otherDatagrams();
        if (keepAlives.size() >= 4) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(keepAlives.size(), 4u);
    for (const auto& k : keepAlives) {
        EXPECT_EQ(k, (std::vector<uint8_t>{0xCC, 0xAA, 0xAB, 0xAB}));
    }
    // Six rounds without an answer: no longer logged in; answers again: logged in.
    cloudsim::NetcCloud::Switches s;
    s.silent.insert(0x0105);
    cloud_->setSwitches(s);
    EXPECT_TRUE(waitLoggedIn(*this, false, d));
    cloud_->setSwitches(cloudsim::NetcCloud::Switches{});
    EXPECT_TRUE(waitLoggedIn(*this, true, d));
}

TEST_F(DeviceLogin, NonBlockingLoginReportsLostAndRegained) {
    ASSERT_EQ(startDevice(kUid, "loginnb"), 0);
    ASSERT_NE(waitStates(" 8,0").find(" 8,0"), std::string::npos);
    device("scale 50");
    cloudsim::NetcCloud::Switches s;
    s.silent.insert(0x0105);
    cloud_->setSwitches(s);
    std::string states = waitStates(" 16,0", 20000);
    const size_t lost = states.find(" 16,0");
    ASSERT_NE(lost, std::string::npos) << states;
    cloud_->setSwitches(cloudsim::NetcCloud::Switches{});
    for (int i = 0; i < 500; ++i) {
        states = device("loginstates");
        if (states.find(" 8,0", lost) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(states.find(" 8,0", lost), std::string::npos) << states;
}

TEST_F(DeviceLogin, RefusedLogins) {
    ASSERT_EQ(startDevice(), 0);
    EXPECT_EQ(device(std::string("login ") + kUid), "rc -11") << "a second login";
    EXPECT_EQ(device(std::string("loginnb ") + kUid), "rc -11");

    // Three malformed UIDs, then even a good one is refused.
    ASSERT_EQ(device("reinit 8"), "rc 0");
    EXPECT_EQ(device("login VBOX-BAD"), "rc -10");
    EXPECT_EQ(device("login VBOX123456789012345"), "rc -10") << "19 characters";
    EXPECT_EQ(device("login VBOX_2345678901234567"), "rc -10");
    EXPECT_EQ(device(std::string("login ") + kUid), "rc -10");
}

TEST_F(DeviceLogin, NoMastersAndNoNetwork) {
    device_ = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                       std::vector<std::string>{});
    ASSERT_EQ(netctest::word(device_->readLine(), 0), "ready");
    device("nomasters 300");
    device("probes 127.0.0.1 " + std::to_string(cloud_->port()));
    EXPECT_EQ(device(std::string("login ") + kUid), "rc -2") << "a probe host answers";
    device("reinit 8");
    device("nomasters 300");
    device("probes 127.0.0.1 1");
    EXPECT_EQ(device(std::string("login ") + kUid), "rc -41") << "no probe host answers";
}

TEST_F(DeviceLogin, TcpModeWhenTheMastersDoNotAnswerOverUdp) {
    cloudsim::NetcCloud::Switches s;
    s.silentUdp.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    device("scale 1");
    const auto d = [this](const std::string& line) { return device(line); };
    int tcpRegisters = 0;
    for (int i = 0; i < 300 && tcpRegisters == 0; ++i) {
        for (const auto& r : cloud_->journal()) {
            tcpRegisters += r.type == 0x0105 && r.tcp ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(tcpRegisters, 0) << "registers over the TCP connection to its server";
    EXPECT_TRUE(waitLoggedIn(*this, true, d));
    // A client reaches it: the relay carries the session between UDP and TCP.
    const int sid = NETC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0);
    const int deviceSid = netctest::intWord(device("listen 5000"), 1);
    ASSERT_GE(deviceSid, 0);
    device("echo " + std::to_string(deviceSid) + " 0");
    const std::string hello = "hello to a device in TCP mode";
    ASSERT_EQ(NETC_Session_Write(sid, hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()));
    char buffer[64] = {};
    const int n = NETC_Session_Read(sid, buffer, sizeof buffer, 5000, 0);
    ASSERT_EQ(n, static_cast<int>(hello.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), hello);
}

TEST_F(DeviceLogin, TcpModeReplacesALostConnectionToItsServer) {
    cloudsim::NetcCloud::Switches s;
    s.silentUdp.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    device("scale 1");
    const auto tcpRegisters = [this] {
        int n = 0;
        for (const auto& r : cloud_->journal()) {
            n += r.type == 0x0105 && r.tcp ? 1 : 0;
        }
        return n;
    };
    vbtest::eventually([&] { return tcpRegisters() != 0; }, std::chrono::seconds(3));
    ASSERT_GT(tcpRegisters(), 0);
    // The servers drop every TCP connection: the device connects again and goes on registering.
    cloud_->dropTcpConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cloud_->clearJournal();
    // Registers go every second, or every ten once an answer came late.
    vbtest::eventually([&] { return tcpRegisters() != 0; }, std::chrono::seconds(15));
    EXPECT_GT(tcpRegisters(), 0) << "registers over a new TCP connection";
}

TEST_F(DeviceLogin, TcpModeTriesItsServersAgainFiveMinutesAfterEveryConnectFailed) {
    cloudsim::NetcCloud::Switches s;
    s.silentUdp.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    const auto tcpRegisters = [this] {
        int n = 0;
        for (const auto& r : cloud_->journal()) {
            n += r.type == 0x0105 && r.tcp ? 1 : 0;
        }
        return n;
    };
    vbtest::eventually([&] { return tcpRegisters() != 0; }, std::chrono::seconds(15));
    ASSERT_GT(tcpRegisters(), 0);
    // The servers go away: the device's connects to them are refused, and its five minutes pass
    // on a task clock 300 times faster (one second).
    device("scale 300");
    cloud_->setTcpListening(false);
    cloud_->dropTcpConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cloud_->clearJournal();
    cloud_->setTcpListening(true);
    vbtest::eventually([&] { return tcpRegisters() != 0; }, std::chrono::seconds(15));
    device("scale 1");
    EXPECT_GT(tcpRegisters(), 0) << "registers over the connection of the later attempt";
}

TEST_F(DeviceLogin, DailyRefreshFindsServersAddedToItsGroup) {
    // Three servers; the device answers name only the first two until the third joins the group.
    cloud_.reset();
    cloudsim::NetcCloud::Config config;
    config.hosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    cloud_ = std::make_unique<cloudsim::NetcCloud>(config);
    std::string error;
    ASSERT_TRUE(cloud_->start(&error)) << error;
    cloudsim::NetcCloud::Switches s;
    s.advertisedServers = {"127.0.0.1", "127.0.0.2"};
    cloud_->setSwitches(s);
    device_ = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                       std::vector<std::string>{});
    ASSERT_EQ(netctest::word(device_->readLine(), 0), "ready");
    const std::string port = std::to_string(cloud_->port());
    device("masters 127.0.0.1 127.0.0.2 " + port);
    device("probes 127.0.0.1 " + port);
    device("daily 300");  // the day passes in 300 ms
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    const auto registersAtThird = [this] {
        int n = 0;
        for (const auto& r : cloud_->journal()) {
            n += r.type == 0x0105 && r.server == "127.0.0.3" ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(registersAtThird(), 0);
    cloud_->setSwitches(cloudsim::NetcCloud::Switches{});
    // Registers go every second, or every ten once an answer came late.
    vbtest::eventually([&] { return registersAtThird() != 0; }, std::chrono::seconds(15));
    EXPECT_GT(registersAtThird(), 0) << "the refreshed group's new server";
}

// Each way a login ends without its servers, by its own cause. The masters are silent over UDP in
// every row; what answers besides (the masters over TCP, a probe host, the group's servers at
// their TCP port) decides the code. Task clock 20 times faster.
TEST_F(DeviceLogin, FailureCodesEachByItsOwnCause) {
    struct Row {
        const char* name;
        const char* login;   // "login" (blocking) or "loginnb"
        bool silentOverTcp;  // the masters are silent over TCP as well
        bool mastersRefuseTcp;
        int probesAnswering;  // of two probe hosts
        bool serversRefuseTcp;
        int expected;
    };
    const Row rows[] = {
        {"no TCP master, no probe host", "login", false, true, 0, false, NETC_ER_NO_NETWORK},
        {"no TCP master, a probe host answers", "login", false, true, 1, false,
         NETC_ER_TCP_MASTERS_FAILED},
        {"no server of the group over TCP", "login", false, false, 1, true,
         NETC_ER_TCP_PATH_FAILED},
        {"NB: no server of the group over TCP", "loginnb", false, false, 1, true,
         NETC_ER_TCP_PATH_FAILED},
        {"NB: no TCP master, no probe host", "loginnb", false, true, 0, false, NETC_ER_NO_NETWORK},
        {"NB: masters silent over TCP too, a probe host answers", "loginnb", true, false, 1, false,
         NETC_ER_TIMEOUT},
    };
    const std::string closed = std::to_string(vbtest::freeLoopbackPort());
    const std::string open = std::to_string(cloud_->port());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cloudsim::NetcCloud::Switches s;
        (row.silentOverTcp ? s.silent : s.silentUdp).insert(0x1007);
        if (row.serversRefuseTcp) {
            s.advertisedServers = {"127.0.0.3"};  // nothing listens there
        }
        cloud_->setSwitches(s);
        ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
        if (row.mastersRefuseTcp) {
            device("mastertcp " + closed);
        }
        device("probes2 127.0.0.1 127.0.0.1 " + (row.probesAnswering > 0 ? open : closed));
        const std::string rc = device(std::string(row.login) + " " + kUid);
        if (std::string(row.login) == "login") {
            EXPECT_EQ(rc, "rc " + std::to_string(row.expected));
        } else {
            EXPECT_EQ(rc, "rc 0");
            const std::string failed = " -1," + std::to_string(row.expected);
            const std::string states = waitStates(" -1,", 20000);
            EXPECT_NE(states.find(failed), std::string::npos) << states;
        }
        device_.reset();
    }
}

// The masters do not answer over UDP: the non-blocking login asks them over TCP, goes into TCP
// mode and registers over its connection to a server of its group.
TEST_F(DeviceLogin, NonBlockingLoginFallsBackToTcp) {
    cloudsim::NetcCloud::Switches s;
    s.silentUdp.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    ASSERT_EQ(device(std::string("loginnb ") + kUid), "rc 0");
    const std::string states = waitStates(" 4,0", 20000);
    EXPECT_EQ(states.rfind("states 1,0 2,0 4,0", 0), 0u) << states;
    device("scale 1");
    vbtest::eventually(
        [&] {
            for (const auto& r : cloud_->journal()) {
                if (r.type == 0x0105 && r.tcp) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(15));
    int tcpRegisters = 0;
    for (const auto& r : cloud_->journal()) {
        tcpRegisters += r.type == 0x0105 && r.tcp ? 1 : 0;
        if (r.type == 0x0105 && r.tcp) {
            EXPECT_EQ(r.body[36], 10) << "NAT type 10: the masters only by TCP";
        }
    }
    EXPECT_GT(tcpRegisters, 0);
}

// Masters of its own (NETC_Add_MasterServer) are asked when the configured ones stay silent.
TEST_F(DeviceLogin, CustomMastersAnswerWhenTheMastersAreSilent) {
    cloudsim::NetcCloud::Switches s;
    s.silentHosts.insert(cloudHost(0));
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    device("masters " + cloudHost(0) + " " + cloudHost(0) + " " + std::to_string(cloud_->port()));
    EXPECT_EQ(device("custom " + cloudHost(1)), "rc 0");
    EXPECT_EQ(device(std::string("login ") + kUid), "rc 0");
    bool queriedCustom = false;
    for (const auto& r : cloud_->journal()) {
        queriedCustom = queriedCustom || (r.type == 0x1007 && r.server == cloudHost(1) && !r.tcp);
    }
    EXPECT_TRUE(queriedCustom) << "the custom master was asked";
}

// 150 login rounds without an answer: the device opens its UDP socket again on another port and
// registers from there.
TEST_F(DeviceLogin, UnansweredRoundsReopenTheSocketOnANewPort) {
    ASSERT_EQ(startDevice(), 0);
    const auto d = [this](const std::string& line) { return device(line); };
    ASSERT_TRUE(waitLoggedIn(*this, true, d));
    uint16_t oldPort = 0;
    for (const auto& r : cloud_->journal()) {
        if (r.type == 0x0105) {
            oldPort = r.fromPort;
        }
    }
    ASSERT_NE(oldPort, 0);
    cloudsim::NetcCloud::Switches s;
    s.silent.insert(0x0105);
    cloud_->setSwitches(s);
    device("scale 100");  // 150 one-second rounds in about two seconds
    uint16_t newPort = 0;
    vbtest::eventually(
        [&] {
            for (const auto& r : cloud_->journal()) {
                if (r.type == 0x0105 && r.fromPort != oldPort) {
                    newPort = r.fromPort;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(20));
    EXPECT_NE(newPort, 0) << "registers from a new port";
    // The register names the new port as its own.
    cloud_->clearJournal();
    cloud_->setSwitches(cloudsim::NetcCloud::Switches{});
    EXPECT_TRUE(waitLoggedIn(*this, true, d));
    device("scale 1");
    for (const auto& r : cloud_->journal()) {
        if (r.type == 0x0105) {
            EXPECT_EQ(r.fromPort, newPort);
            EXPECT_EQ(r.body[22] * 256 + r.body[23], newPort) << "[22..23] the own port";
        }
    }
}

// In TCP mode the daily refresh connects to the masters over TCP and asks there.
TEST_F(DeviceLogin, DailyRefreshInTcpModeAsksOverTcp) {
    cloudsim::NetcCloud::Switches s;
    s.silentUdp.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    device("daily 300");  // the day passes in 300 ms (of the faster task clock)
    ASSERT_EQ(device(std::string("login ") + kUid), "rc 0");
    device("scale 1");
    vbtest::eventually(
        [&] {
            for (const auto& r : cloud_->journal()) {
                if (r.type == 0x0105 && r.tcp) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(15));
    cloud_->clearJournal();
    int tcpQueries = 0;
    vbtest::eventually(
        [&] {
            tcpQueries = 0;
            for (const auto& r : cloud_->journal()) {
                tcpQueries += r.type == 0x1007 && r.tcp ? 1 : 0;
            }
            return tcpQueries > 0;
        },
        std::chrono::seconds(15));
    EXPECT_GT(tcpQueries, 0) << "a refresh over TCP";
}

TEST_F(DeviceLogin, MastersSilentToTheDevice) {
    cloudsim::NetcCloud::Switches s;
    s.silent.insert(0x1007);
    cloud_->setSwitches(s);
    ASSERT_NO_FATAL_FAILURE(startDeviceAtTheCloud());
    EXPECT_EQ(device(std::string("login ") + kUid), "rc -60");
}

}  // namespace
