// Client and host sessions through the facade against the simulated M2M cloud, on loopback with
// the relay path (mask 8) and an empty interface list.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "ConnControlRecords.h"
#include "ConnUtils.h"
#include "LocalServices.h"
#include "SessionFixture.h"
#include "tests/support/Wait.h"

using vbtest::eventually;

namespace {

using cloudsim::M2MCloud;

class M2MSession : public SessionFixture {};

// --- The result table ---------------------------------------------------------------------

struct StartCase {
    const char* name;
    bool startHost;           // a host registers under the SID first
    M2MCloud::Faults faults;  // switched on for the SID before the client starts
    int expected;
};

TEST_F(M2MSession, ClientStartResults) {
    auto faults = [](auto set) {
        M2MCloud::Faults f;
        set(f);
        return f;
    };
    const StartCase cases[] = {
        {"connected", true, {}, P2P_SUCCESS},
        {"unusable rendezvous reply", true,
         faults([](M2MCloud::Faults& f) { f.rendezvousUnusable = true; }), P2P_CLIENT_RDZ_ERROR},
        {"no host registered", false, {}, P2P_RDZ_HOST_NOT_REGISTERED},
        {"rendezvous errno 1003", true,
         faults([](M2MCloud::Faults& f) { f.rendezvousErrno = "1003"; }), P2P_RDZ_INVALID_SID},
        {"errno that reads as 0", true,
         faults([](M2MCloud::Faults& f) { f.rendezvousErrno = "00"; }), P2P_CLIENT_RDZ_ERROR},
        {"errno out of range", true,
         faults([](M2MCloud::Faults& f) { f.rendezvousErrno = "99999999999"; }),
         P2P_CLIENT_RDZ_ERROR},
        {"connect refused (109)", true, faults([](M2MCloud::Faults& f) { f.refuseConnect = true; }),
         P2P_CLIENT_CONNECT_FAIL},
        {"NIC refused (123)", true, faults([](M2MCloud::Faults& f) { f.refuseNic = true; }),
         P2P_CLIENT_CONNECT_FAIL},
    };
    int n = 0;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid = "SID" + std::to_string(++n);
        if (c.startHost) {
            ASSERT_EQ(startHost(sid).code, P2P_SUCCESS);
        }
        cloud->setFaults(sid, c.faults);
        const auto started = Clock::now();
        const P2PResultValue r = startClient(sid);
        EXPECT_EQ(r.code, c.expected);
        if (c.expected == P2P_SUCCESS || c.expected == P2P_CLIENT_CONNECT_FAIL) {
            // The session got as far as its server ID, which the result names.
            EXPECT_EQ(r.text.rfind(sid + "_ctok_", 0), 0u) << r.text;
        } else {
            EXPECT_EQ(r.text, "");
        }
        // A refusal ends the attempt at once, far before the guard (time-out + 20 s here).
        if (c.expected == P2P_CLIENT_CONNECT_FAIL) {
            EXPECT_LT(msSince(started), 10000);
        }
        EXPECT_EQ(ConnInvoker::registry().IsClientExist(r.text), c.expected == P2P_SUCCESS);
        if (c.expected == P2P_SUCCESS) {
            EXPECT_EQ(ConnInvoker::StopConnClient(r.text).code, 0);
        }
        ConnInvoker::StopConnHost(sid);
    }
}

TEST_F(M2MSession, SilentServerAndRefusedRegistrationEndAtTheGuard) {
    CConnClient::Timings t;
    t.guardExtraMs = 700;
    t.guardRepeatMs = 100;
    CConnClient::SetTimings(t);
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent TaT" : "registration refused (105)");
        const std::string sid = silent ? "QUIET" : "REFUSED";
        ASSERT_EQ(startHost(sid).code, P2P_SUCCESS);
        M2MCloud::Faults f;
        (silent ? f.silent : f.refuseClient) = true;
        cloud->setFaults(sid, f);
        const auto started = Clock::now();
        const P2PResultValue r = startClient(sid, 500);
        EXPECT_EQ(r.code, P2P_CLIENT_CONNECT_TIMEOUT);
        // Not before the time-out plus the guard's margin.
        EXPECT_GE(msSince(started), 500 + 700 - 50);
        EXPECT_FALSE(ConnInvoker::registry().IsClientExist(r.text));
    }
}

TEST_F(M2MSession, DuplicatesAndUnknownIds) {
    ASSERT_EQ(startHost("DUP").code, P2P_SUCCESS);
    EXPECT_EQ(startHost("DUP").code, P2P_HOST_SID_ALREADY_REGISTERED);

    const P2PResultValue first = startClient("DUP");
    ASSERT_EQ(first.code, P2P_SUCCESS);
    // The same server ID again: the counter is set back so the next ID repeats.
    const int counter = std::stoi(first.text.substr(first.text.size() - 3));
    CConnUtils::SetServerIdCounterForTesting(counter - 1);
    const P2PResultValue again = startClient("DUP");
    EXPECT_EQ(again.code, P2P_CLIENT_INSTANCE_EXISTS);
    EXPECT_EQ(again.text, first.text);
    EXPECT_TRUE(ConnInvoker::registry().IsClientExist(first.text));  // untouched

    EXPECT_EQ(ConnInvoker::AddClientPortMapping("nobody", 10001, 80).code, P2P_CLIENT_NO_SERVER_ID);
    EXPECT_EQ(ConnInvoker::DeleteClientPortMapping("nobody", 10001).code, P2P_CLIENT_NO_SERVER_ID);
    EXPECT_EQ(ConnInvoker::AddHostPortMapping("nobody", "x", 10001, 80).code,
              P2P_HOST_SID_NOT_REGISTERED);
    EXPECT_EQ(ConnInvoker::DeleteHostPortMapping("nobody", "x", 10001).code,
              P2P_HOST_SID_NOT_REGISTERED);
    EXPECT_EQ(ConnInvoker::AddHostPortMapping("DUP", "no-such-client", 0, 80).code,
              P2P_HOST_NO_TUNNEL);
    EXPECT_EQ(ConnInvoker::StopConnClient("nobody").code, 0);
    EXPECT_EQ(ConnInvoker::StopConnHost("nobody").code, 0);
    const TunnelInfo empty = ConnInvoker::GetClientTunnelInfomation("nobody");
    EXPECT_EQ(empty.type, 0);
    EXPECT_EQ(empty.clientId + empty.serverId + empty.peerAddress, "");
    EXPECT_EQ(ConnInvoker::HostConnectionNum("nobody"), 0);

    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(first.text);
    EXPECT_EQ(info.type, 8);
    EXPECT_EQ(info.serverId, first.text);
    EXPECT_EQ(ConnInvoker::HostConnectionNum("DUP"), 1);
}

TEST_F(M2MSession, HostStartResults) {
    // Silent server: 2001 at the time-out, and the session has ended.
    M2MCloud::Faults silent;
    silent.silent = true;
    cloud->setFaults("H-SILENT", silent);
    EXPECT_EQ(startHost("H-SILENT", 500).code, P2P_HOST_REGISTER_TIMEOUT);
    EXPECT_FALSE(ConnInvoker::registry().IsHostExist("H-SILENT"));

    // Refused: 2002 at once (the refused session is stopped before it is destroyed, not left
    // to its 90 s liveness check).
    M2MCloud::Faults refuse;
    refuse.refuseHost = true;
    cloud->setFaults("H-REFUSED", refuse);
    const auto started = Clock::now();
    EXPECT_EQ(startHost("H-REFUSED", 3000).code, P2P_HOST_REGISTER_FAIL);
    EXPECT_LT(msSince(started), 2500);

    M2MCloud::Faults unusable;
    unusable.rendezvousUnusable = true;
    cloud->setFaults("H-RDZ", unusable);
    EXPECT_EQ(startHost("H-RDZ").code, P2P_HOST_RDZ_ERROR);

    // Registered: the first keep-alive goes out at once (the period is 30 s).
    cloud->clearRecords();
    ASSERT_EQ(startHost("H-OK").code, P2P_SUCCESS);
    EXPECT_TRUE(cloud->waitForRecords(
        [](const std::vector<M2MCloud::Record>& r) {
            for (const auto& rec : r)
                if (rec.command == 118)
                    return true;
            return false;
        },
        5000));
    const auto regs = cloud->records(100);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].payload, "H-OK");  // the SID's bytes, no NUL
}

TEST_F(M2MSession, TunnelCarriesBytesAndItsEndIsReportedOnce) {
    LocalService echo(LocalService::echo);
    ASSERT_EQ(startHost("DATA").code, P2P_SUCCESS);
    const P2PResultValue r = startClient("DATA");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    ASSERT_TRUE(eventually([&] { return hostTunnelInfos().size() == 1; }));
    const TunnelInfo hostSide = hostTunnelInfos()[0];
    EXPECT_EQ(hostSide.type, 8);
    EXPECT_EQ(hostSide.serverId, r.text);
    EXPECT_EQ(hostSide.clientId, r.text + "_p2pclient");

    const uint16_t local = freePort();
    ASSERT_EQ(ConnInvoker::AddClientPortMapping(r.text, local, echo.port()).code, 0);
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const EchoResult echoed = echoThrough(fd, 7, 4 * 1024 * 1024);
    ::close(fd);
    ASSERT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.sentSha, echoed.receivedSha);

    // The host goes: the client's tunnel-info callback runs once, its port closes, and a
    // mapping asked for afterwards is answered at once.
    ConnInvoker::StopConnHost("DATA");
    ASSERT_TRUE(eventually([&] { return clientTunnelEndCount() == 1; }));
    const auto asked = Clock::now();
    EXPECT_EQ(ConnInvoker::AddClientPortMapping(r.text, freePort(), echo.port()).code,
              P2P_CLIENT_NO_TUNNEL);
    EXPECT_EQ(ConnInvoker::GetClientTunnelInfomation(r.text).type, 0);
    EXPECT_LT(msSince(asked), 1000);
    // The mapped port is closed on the session's loop right after the report.
    EXPECT_TRUE(eventually([&] {
        const int probe = connectLoopback(local);
        if (probe >= 0)
            ::close(probe);
        return probe < 0;
    }));
    const auto stopping = Clock::now();
    ConnInvoker::StopConnClient(r.text);
    EXPECT_LT(msSince(stopping), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(clientTunnelEndCount(), 1u);
}

TEST_F(M2MSession, RelayAnswerAndFirstBytesInOneWrite) {
    cloud->setRelayOneWrite(true);
    LocalService echo(LocalService::echo);
    ASSERT_EQ(startHost("ONEWRITE").code, P2P_SUCCESS);
    const P2PResultValue r = startClient("ONEWRITE");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    EXPECT_EQ(ConnInvoker::GetClientTunnelInfomation(r.text).type, 8);
    const uint16_t local = freePort();
    ASSERT_EQ(ConnInvoker::AddClientPortMapping(r.text, local, echo.port()).code, 0);
    const int fd = connectLoopback(local);
    ASSERT_GE(fd, 0);
    const EchoResult echoed = echoThrough(fd, 3, 256 * 1024);
    ::close(fd);
    EXPECT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.sentSha, echoed.receivedSha);
}

// The cloud's relay switches: a cut by session ID ends that SID's relay tunnel only, and the
// timed cut ends each pair once its time is up; the client reports each end once.
TEST_F(M2MSession, TheCloudCutsRelayPairsBySessionOrAfterTheirTime) {
    ASSERT_EQ(startHost("CUT").code, P2P_SUCCESS);
    const P2PResultValue r = startClient("CUT");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    EXPECT_EQ(ConnInvoker::GetClientTunnelInfomation(r.text).type, 8);
    EXPECT_EQ(cloud->cutRelays("OTHER"), 0);
    EXPECT_EQ(cloud->cutRelays("CUT"), 1);
    ASSERT_TRUE(eventually([&] { return clientTunnelEndCount() == 1; }));
    EXPECT_EQ(cloud->cutRelays("CUT"), 0) << "already cut";
    ConnInvoker::StopConnClient(r.text);

    // The relay-only start picks the relay at its time-out (1 s): the cut comes well after.
    cloud->setRelayCutAfter(std::chrono::milliseconds(2500));
    ASSERT_EQ(startHost("TIMED").code, P2P_SUCCESS);
    const P2PResultValue timed = startClient("TIMED");
    ASSERT_EQ(timed.code, P2P_SUCCESS);
    ASSERT_TRUE(eventually([&] { return clientTunnelEndCount() == 2; }));
    EXPECT_EQ(cloud->splicedPairs(), 2);
    ConnInvoker::StopConnClient(timed.text);
}

// --- Records as the cloud received them -----------------------------------------------------

TEST_F(M2MSession, ControlRecordsFieldByField) {
    setAddresses({"10.77.0.1", "10.77.0.2", "10.77.0.3"});  // never bound: counted only
    ConnInvoker::setConfigType(9);
    M2MCloud::Options o;
    o.slots[0] = "192.0.2.10";
    o.slots[1] = "192.0.2.11";
    o.slots[2] = "192.0.2.12";
    o.slots[3] = "192.0.2.13";
    o.slots[4] = "192.0.2.14";
    startCloud(o);
    ASSERT_EQ(startHost("REC").code, P2P_SUCCESS);
    const P2PResultValue r = startClient("REC", 3000);
    ASSERT_EQ(r.code, P2P_SUCCESS);
    const std::string id = r.text;

    auto one = [&](int command) {
        auto list = cloud->records(command);
        EXPECT_EQ(list.size(), 1u) << command;
        return list.empty() ? std::string() : list[0].payload;
    };
    EXPECT_EQ(one(103), id);  // exactly the ID's bytes
    ASSERT_TRUE(cloud->waitForRecords(
        [](const auto& recs) {
            for (const auto& rec : recs)
                if (rec.command == 115)
                    return true;
            return false;
        },
        5000));
    EXPECT_EQ(one(115), id);

    CONN_NIC_STRUCT nic;
    const std::string nicBytes = one(119);
    ASSERT_TRUE(
        ConnControlRecords::ReadNic(nicBytes.data(), static_cast<int>(nicBytes.size()), nic));
    EXPECT_EQ(nicBytes.size(), 524u);
    EXPECT_EQ(CConnUtils::GetFieldString(nic.sessionId), "REC");
    EXPECT_EQ(CConnUtils::GetFieldString(nic.connectionId), id);
    EXPECT_EQ(nic.nicCount, 3);
    EXPECT_EQ(nic.typeMask, 9);
    EXPECT_EQ(nic.timeoutMs, 3000);

    const std::string hostNic = one(122);
    ASSERT_EQ(hostNic.size(), 524u);
    CONN_NIC_STRUCT own;
    ConnControlRecords::ReadNic(hostNic.data(), 524, own);
    EXPECT_EQ(CConnUtils::GetFieldString(own.connectionId), id);
    EXPECT_EQ(own.timeoutMs, 0);

    const std::string request = one(106);
    ASSERT_EQ(request.size(), 802u);
    CONN_HOST_REQ_STRUCT req;
    ConnControlRecords::ReadHostReq(request.data(), 802, req);
    EXPECT_EQ(CConnUtils::GetFieldString(req.sessionId), "REC");
    EXPECT_EQ(req.reserved, 0);
    EXPECT_EQ(CConnUtils::GetFieldString(req.connClientId), id);
    EXPECT_EQ(CConnUtils::GetFieldString(req.clientToken), Config::Client::GetConnClientToken());
    EXPECT_EQ(CConnUtils::GetFieldString(req.relayIp), "127.0.0.1");
    EXPECT_EQ(req.relayPort, cloud->relayPort());

    // The 108 the host sent names the server ID at offset 0.
    const std::string answer = one(108);
    ASSERT_EQ(answer.size(), 772u);
    EXPECT_EQ(CConnUtils::GetFieldString(answer.data(), 255), id);

    // The server list of 104 went into the tunnel's parameters.
    CConnClient* client = nullptr;
    CP2PProxyInstanceParam p = ConnInvoker::registry().WithClient(id, [&](CConnClient* c) {
        client = c;
        return c ? c->GetTunnelParams() : CP2PProxyInstanceParam{};
    });
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(p.stunTcpShuntIp, "192.0.2.10");
    EXPECT_EQ(p.stunTcpIp1, "192.0.2.10");
    EXPECT_EQ(p.stunTcpIp2, "192.0.2.11");
    EXPECT_EQ(p.shuntIp, "192.0.2.12");
    EXPECT_EQ(p.stunIp1, "192.0.2.13");
    EXPECT_EQ(p.stunIp2, "192.0.2.14");
    EXPECT_EQ(p.serverId, id);
    EXPECT_EQ(p.relayPort, cloud->relayPort());

    // Relay: the listening side sent one 300 with its ID and a NUL; the connecting side's 303
    // carried "own ID;server ID" and a NUL until 304.
    const auto listens = cloud->records(300);
    ASSERT_EQ(listens.size(), 1u);
    EXPECT_EQ(listens[0].payload, id + std::string(1, '\0'));
    const auto connects = cloud->records(303);
    ASSERT_GE(connects.size(), 1u);
    for (const auto& c : connects)
        EXPECT_EQ(c.payload, id + "_p2pclient;" + id + std::string(1, '\0'));
    EXPECT_EQ(cloud->records(300).size(), 1u);
}

TEST_F(M2MSession, ConfigurationFileRowsOfAStart) {
    ASSERT_EQ(startHost("CFG").code, P2P_SUCCESS);
    // A client file that lacks "b" is rewritten with a new token, and this start's server ID
    // carries the new token.
    {
        std::ofstream file(configDir + "/client.json");
        file << R"({"ConnClient": "OLD-TOKEN", "P2PProxy": {"P2PConnectionTypeConfig": "15"}})";
    }
    Config::ResetForTesting();
    ConnInvoker::setConfigType(9);  // over the file's "15"
    const P2PResultValue r = startClient("CFG");
    ASSERT_EQ(r.code, P2P_SUCCESS);
    std::ifstream in(configDir + "/client.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"ConnClient\" : \"";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string token = text.substr(at + key.size(), 36);
    ASSERT_EQ(token.size(), 36u);
    for (size_t i = 0; i < token.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? token[i] == '-' : (token[i] >= 'A' && token[i] <= 'Z')) << token;
    }
    EXPECT_NE(token.rfind("OLD", 0), 0u);
    EXPECT_NE(r.text.find("_ctok_" + token + "#"), std::string::npos) << r.text;
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 9);
    CONN_NIC_STRUCT nic;
    const auto sent = cloud->records(119);
    ASSERT_FALSE(sent.empty());
    ConnControlRecords::ReadNic(sent.back().payload.data(), 524, nic);
    EXPECT_EQ(nic.typeMask, 9);
}

TEST_F(M2MSession, HostServesTwoClientsAndOutlivesItsServerLink) {
    LocalService echo(LocalService::echo);
    ASSERT_EQ(startHost("TWO").code, P2P_SUCCESS);
    const P2PResultValue a = startClient("TWO");
    const P2PResultValue b = startClient("TWO");
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    ASSERT_NE(a.text, b.text);
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("TWO") == 2; }));

    ASSERT_TRUE(cloud->cutHostLink("TWO"));
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : messages())
            if (m.find("2, host disconnect to tat server, but still have client connection") !=
                std::string::npos)
                return true;
        return false;
    }));
    EXPECT_NE(messages()[0].find("\"SID\" : \"TWO\""), std::string::npos) << messages()[0];
    for (const auto* id : {&a.text, &b.text}) {
        const uint16_t local = freePort();
        ASSERT_EQ(ConnInvoker::AddClientPortMapping(*id, local, echo.port()).code, 0);
        const int fd = connectLoopback(local);
        ASSERT_GE(fd, 0);
        const EchoResult echoed = echoThrough(fd, 11, 64 * 1024);
        ::close(fd);
        EXPECT_TRUE(echoed.ok);
        EXPECT_EQ(echoed.sentSha, echoed.receivedSha);
    }
    EXPECT_EQ(ConnInvoker::HostConnectionNum("TWO"), 2);

    // The host ends one client's tunnel: that client learns it, the other keeps its tunnel.
    ConnInvoker::StopClinetConnection("TWO", a.text);
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("TWO") == 1; }));
    ASSERT_TRUE(eventually([&] { return clientTunnelEndCount() == 1; }));
    EXPECT_EQ(ConnInvoker::GetClientTunnelInfomation(b.text).type, 8);
}

TEST_F(M2MSession, ASecondConnectOfOneClientReplacesItsTunnel) {
    ASSERT_EQ(startHost("AGAIN").code, P2P_SUCCESS);
    const P2PResultValue first = startClient("AGAIN");
    ASSERT_EQ(first.code, P2P_SUCCESS);
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("AGAIN") == 1; }));

    // The same client ID connects again (a session made directly, outside the registry): the
    // host drops the old tunnel before it makes the new one.
    CConnInstanceParam params;
    params.SetConnClientParam("AGAIN", first.text, "127.0.0.1", cloud->tatPort(), "127.0.0.1",
                              cloud->relayPort());
    CConnClient second(params);
    ASSERT_EQ(second.StartConnClient(1000, {}, {}).code, P2P_SUCCESS);
    ASSERT_TRUE(eventually([&] { return clientTunnelEndCount() == 1; }));  // the first one's
    EXPECT_EQ(ConnInvoker::HostConnectionNum("AGAIN"), 1);
    EXPECT_EQ(second.GetTunnelInfomation().type, 8);
    ASSERT_TRUE(eventually([&] { return hostTunnelInfos().size() == 2; }));
    EXPECT_EQ(hostTunnelInfos()[1].serverId, first.text);
    second.Stop();
}

TEST_F(M2MSession, StartStopCyclesLeaveNothingBehind) {
    auto openFds = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd)
            n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        return n;
    };
    ASSERT_EQ(startHost("CYCLE").code, P2P_SUCCESS);
    // Each cycle takes the relay when its time-out ends, so the time-out is what the host has to
    // join the relay: short keeps ten cycles quick, but not so short that a loaded machine misses
    // it.
    constexpr int kCycleTimeoutMs = 1500;
    // Warm up once so lazily made process-wide things (curl, OpenSSL) are in place.
    P2PResultValue r = startClient("CYCLE", kCycleTimeoutMs);
    ASSERT_EQ(r.code, 0);
    ConnInvoker::StopConnClient(r.text);
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("CYCLE") == 0; }));
    const int before = openFds();
    for (int i = 0; i < 10; ++i) {
        r = startClient("CYCLE", kCycleTimeoutMs);
        ASSERT_EQ(r.code, 0) << i;
        ConnInvoker::StopConnClient(r.text);
    }
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("CYCLE") == 0; }));
    EXPECT_TRUE(eventually([&] { return openFds() <= before; }, std::chrono::milliseconds(5000)))
        << openFds() << " > " << before;
}

TEST_F(M2MSession, ClientTimeOutBelowTheHostsMarginEndsAtOnce) {
    // The host's deadline is the client's time-out less 300 ms: under 300 it is 0 (the race
    // ends at once with 109), never a negative one that would never expire.
    ASSERT_EQ(startHost("SHORT").code, P2P_SUCCESS);
    const auto started = Clock::now();
    const P2PResultValue r = startClient("SHORT", 200);
    EXPECT_NE(r.code, P2P_SUCCESS);
    EXPECT_LT(msSince(started), 10000);  // the guard is at 20 s here
    EXPECT_EQ(ConnInvoker::HostConnectionNum("SHORT"), 0);
}

// Threads of this process (from /proc).
int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

class M2MSessionSlow : public SessionFixture {};

TEST_F(M2MSessionSlow, HundredStartStopCyclesLeaveNoThreadOrDescriptor) {
    ASSERT_EQ(startHost("CYCLES").code, P2P_SUCCESS);
    P2PResultValue r = startClient("CYCLES", 600);
    ASSERT_EQ(r.code, 0);
    ConnInvoker::StopConnClient(r.text);
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("CYCLES") == 0; }));
    const int threads = threadCount();
    const int fds = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        r = startClient("CYCLES", 600);
        ASSERT_EQ(r.code, 0) << i;
        ConnInvoker::StopConnClient(r.text);
    }
    ASSERT_TRUE(eventually([&] { return ConnInvoker::HostConnectionNum("CYCLES") == 0; }));
    EXPECT_TRUE(
        eventually([&] { return threadCount() <= threads; }, std::chrono::milliseconds(5000)))
        << threadCount() << " > " << threads;
    EXPECT_TRUE(
        eventually([&] { return openDescriptors() <= fds; }, std::chrono::milliseconds(5000)))
        << openDescriptors() << " > " << fds;
}

}  // namespace
