// Whole tunnels on loopback: this process's agent connects by UID through the simulated NETC
// cloud (UDP relay, or TCP relay) to a boxsim playing the device, logs in with the 128-byte
// block, maps local ports to the box's HTTP and HTTPS ports, and HTTP requests through them move
// files both ways byte-identical.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "platform/net/NetErrors.h"
#include "tests/netc/tunnel/TunnelFixture.h"

namespace tnltest {
namespace {

using plat::HttpRequest;
using plat::HttpResult;

// Uploads `size` bytes to the box through the mapped port and downloads them back; both
// arrive identical.
void roundTrip(TunnelTest* t, uint16_t port, bool https, uint64_t size, unsigned seed,
               std::function<std::string(uint16_t, const std::string&, const std::string&,
                                         const std::map<std::string, std::string>&, bool)>
                   urlOf,
               std::function<HttpResult(HttpRequest)> run, const std::filesystem::path& scratch,
               std::function<std::filesystem::path(const std::string&)> boxFile) {
    const std::string name = "f" + std::to_string(size) + (https ? "s" : "") + ".bin";
    const auto local = scratch / name;
    const auto back = scratch / (name + ".back");
    nettest::makeDataFile(local, size, seed);
    const std::string digest = nettest::sha256File(local);
    const std::string boxPath = "/drives/disk_a/隧道/" + name;
    HttpRequest up;
    up.url = urlOf(port, "file", "upload",
                   {{"path", boxPath}, {"enable_md5", "no"}, {"mtime", "1700000000"}}, https);
    up.tls = plat::TlsPolicy::AcceptAny;
    up.method = HttpRequest::Method::Post;
    up.uploadFile = HttpRequest::UploadFile{local.string(), 0};
    const HttpResult sent = run(up);
    ASSERT_TRUE(sent.ok()) << size << " " << (sent.error ? sent.error->describe() : sent.body);
    EXPECT_EQ(nettest::sha256File(boxFile(boxPath)), digest) << size;
    HttpRequest down;
    down.url = urlOf(port, "file", "download", {{"path", boxPath}, {"offset", "0"}}, https);
    down.tls = plat::TlsPolicy::AcceptAny;
    down.downloadFile = HttpRequest::DownloadFile{back.string(), 0};
    const HttpResult got = run(down);
    ASSERT_TRUE(got.ok()) << size << " " << (got.error ? got.error->describe() : "");
    EXPECT_EQ(nettest::sha256File(back), digest) << size;
    std::filesystem::remove(local);
    std::filesystem::remove(back);
    (void)t;
}

class Tunnel : public TunnelTest {
  protected:
    void transfer(uint16_t port, bool https, uint64_t size, unsigned seed = 7) {
        roundTrip(
            this, port, https, size, seed,
            [this](uint16_t p, const std::string& m, const std::string& a,
                   const std::map<std::string, std::string>& q,
                   bool s) { return tunnelUrl(p, m, a, q, s); },
            [this](HttpRequest r) { return run(std::move(r), {}, 600); }, scratch,
            [this](const std::string& p) { return box->localPath(p); });
    }
};

TEST_F(Tunnel, CarriesHttpAndHttpsBothWaysOverTheUdpRelay) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    const uint16_t http = map(sid, box->httpPort());
    const uint16_t https = map(sid, box->httpsPort());
    ASSERT_NE(http, 0);
    ASSERT_NE(https, 0);
    for (const uint64_t size : {0ull, 1ull, 8191ull, 8192ull, 8193ull, (1ull << 20) + 3}) {
        transfer(http, false, size);
        transfer(https, true, size);
    }
    transfer(http, false, 64ull << 20);
}

TEST_F(Tunnel, FiftyParallelDownloads) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    const uint16_t http = map(sid, box->httpPort());
    const auto local = scratch / "one.bin";
    nettest::makeDataFile(local, 1 << 20, 3);
    const std::string digest = nettest::sha256File(local);
    std::filesystem::create_directories(box->localPath("/drives/disk_a/p"));
    std::filesystem::copy_file(local, box->localPath("/drives/disk_a/p/one.bin"));
    std::vector<std::shared_ptr<Pending>> all;
    for (int i = 0; i < 50; ++i) {
        HttpRequest r;
        r.url = tunnelUrl(http, "file", "download",
                          {{"path", "/drives/disk_a/p/one.bin"}, {"offset", "0"}}, false);
        r.downloadFile =
            HttpRequest::DownloadFile{(scratch / ("d" + std::to_string(i))).string(), 0};
        all.push_back(begin(r));
    }
    auto allDone = [&] {
        for (auto& p : all) {
            if (!p->done) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(clock->runUntil(allDone, 300));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(all[i]->result.ok()) << i;
        EXPECT_EQ(nettest::sha256File(scratch / ("d" + std::to_string(i))), digest) << i;
    }
}

TEST_F(Tunnel, MappedPortsListenOnLoopbackOnlyAndABusyPortIsRefused) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    const uint16_t http = map(sid, box->httpPort());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    a.sin_port = htons(http);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
    // Busy: the same local port again.
    EXPECT_EQ(PeerTunnelAgent_PortMapping(sid, http, box->httpPort()), PTNL_ER_BIND);
    EXPECT_EQ(PeerTunnelAgent_PortMapping(sid, 0, 80), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_PortMapping(6, freePort(), 80), PTNL_ER_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tnltest

namespace tnltest {
namespace {

// Open descriptors and threads of this process.
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return n;
}

// Nothing of a failed connect stays: no NETC session and nothing stoppable under the UID.
void expectNothingLeft(const char* uid) {
    for (int sid = 0; sid < 6; ++sid) {
        EXPECT_NE(NETC_Check_Session_Status(sid), 0) << "session " << sid << " left open";
    }
    EXPECT_EQ(PeerTunnelAgent_Connect_Stop(uid), PTNL_ER_NOT_CONNECTING);
}

class TunnelLogin : public TunnelTest {};

TEST_F(TunnelLogin, TheDeviceChecksTheBlockAndAnswersWithItsResult) {
    ASSERT_EQ(startDevice(), 0);
    // Wrong password: refused with the check's result; the session is gone on both sides.
    const auto wrong = authBlock(kUser, "nope");
    unsigned result = 0;
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, wrong.data(), 128, &result), PTNL_ER_LOGIN_REFUSED);
    EXPECT_EQ(static_cast<int>(result), -1);
    expectNothingLeft(kUid);
    // No login data: accepted without asking the check (a 4-byte answer, result 0).
    result = 77;
    const int bare = PeerTunnelAgent_Connect(kUid, nullptr, 0, &result);
    ASSERT_GE(bare, 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(PeerTunnelAgent_Abort(bare), 0);
    // The right block.
    const int sid = connect();
    ASSERT_GE(sid, 0);
}

TEST_F(TunnelLogin, ForcedResultsAndNoCheck) {
    struct Case {
        std::vector<std::string> options;
        int expect;
        int result;
    } cases[] = {
        {{"--netc-login-result", "-5"}, PTNL_ER_LOGIN_REFUSED, -5},
        {{"--netc-login-result", "0"}, 0, 0},
        {{"--netc-login-result", "3"}, 0, 3},
        {{"--netc-no-login-check"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        device.reset();
        ASSERT_EQ(startDevice(c.options), 0);
        const auto block = authBlock("someone", "else");
        unsigned result = 12345;
        const int r = PeerTunnelAgent_Connect(kUid, block.data(), 128, &result);
        if (c.expect == 0) {
            ASSERT_GE(r, 0);
            PeerTunnelAgent_Abort(r);
        } else {
            EXPECT_EQ(r, c.expect);
        }
        EXPECT_EQ(static_cast<int>(result), c.result);
        device.reset();
    }
}

TEST_F(TunnelLogin, NoAnswerIsALostSessionAndLeavesNothing) {
    ASSERT_EQ(startDevice({"--netc-ignore-logins"}), 0);
    ptnl_testing_set_timeouts(1500, 0, 0);
    const auto block = authBlock();
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, block.data(), 128, nullptr), PTNL_ER_SESSION_LOST);
    expectNothingLeft(kUid);
}

TEST_F(TunnelLogin, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    ASSERT_EQ(startDevice(), 0);
    cloud->clearJournal();
    const auto block = authBlock();
    std::vector<char> big(1001, 'x');
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, big.data(), 1001, nullptr), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, block.data(), -1, nullptr), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, block.data(), 0, nullptr), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_Connect(kUid, nullptr, 128, nullptr), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_Connect(nullptr, block.data(), 128, nullptr), PTNL_ER_BAD_ARGUMENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The device keeps registering; nothing of a client's connect (its device queries, relay
    // connects) reached the cloud.
    for (const auto& m : cloud->journal()) {
        const bool clientQuery = m.type == 0x1007 && !(m.body.size() > 37 && m.body[37] == 1);
        EXPECT_FALSE(clientQuery || m.type == 0x0205) << std::hex << m.type;
    }
    EXPECT_EQ(PeerTunnelAgent_Connect_Stop(kUid), PTNL_ER_NOT_CONNECTING);
    EXPECT_EQ(PeerTunnel_SetBufSize(0, 0), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnel_SetBufSize(0, 1000), PTNL_ER_SESSION_NOT_IN_USE);
    EXPECT_EQ(PeerTunnelAgent_Abort(-1), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_Abort(6), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgent_StopPortMapping_byIndexArray(nullptr, 1), PTNL_ER_BAD_ARGUMENT);
    EXPECT_EQ(PeerTunnelAgentInitialize(6), PTNL_ER_ALREADY_INITIALISED);
}

// A stop while NETC connects (the masters answer late) and while the login waits (the device
// ignores it): the connect fails, and nothing of it stays.
TEST_F(TunnelLogin, AStopInEachStageFailsTheConnectAndLeavesNothing) {
    ASSERT_EQ(startDevice({"--netc-ignore-logins"}), 0);
    const auto block = authBlock();
    for (const bool duringLogin : {false, true}) {
        SCOPED_TRACE(duringLogin ? "login" : "netc");
        cloudsim::NetcCloud::Switches sw;
        if (!duringLogin) {
            sw.delayMs[0x1007] = 5000;
        }
        cloud->setSwitches(sw);
        auto connecting = std::async(std::launch::async, [&] {
            return PeerTunnelAgent_Connect(kUid, block.data(), 128, nullptr);
        });
        // Wait until the connect reached the stage.
        for (int i = 0; i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const bool inNetc = cloud->count(0x1007) > 0;
            const bool inLogin = NETC_Check_Session_Status(0) == 0;
            if (duringLogin ? inLogin : inNetc) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(PeerTunnelAgent_Connect_Stop(kUid), 0);
        ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LT(connecting.get(), 0);
        expectNothingLeft(kUid);
        cloud->clearJournal();
    }
}

class TunnelLife : public TunnelTest {};

TEST_F(TunnelLife, AKilledDeviceIsReportedLostAndAReconnectWorks) {
    ASSERT_EQ(startDevice(), 0);
    NETC_Setup_Session_Alive_Timeout(3);
    struct Lost {
        std::atomic<int> code{0};
        std::atomic<int> sid{-1};
    } lost;
    PeerTunnelServer_GetStatus(
        [](int32_t code, int32_t sid, void* user) {
            static_cast<Lost*>(user)->code = code;
            static_cast<Lost*>(user)->sid = sid;
        },
        &lost);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    const uint16_t http = map(sid, box->httpPort());
    const auto local = scratch / "big.bin";
    nettest::makeDataFile(local, 64u << 20, 5);
    std::filesystem::create_directories(box->localPath("/drives/disk_a/k"));
    std::filesystem::copy_file(local, box->localPath("/drives/disk_a/k/big.bin"));
    HttpRequest r;
    r.url = tunnelUrl(http, "file", "download",
                      {{"path", "/drives/disk_a/k/big.bin"}, {"offset", "0"}}, false);
    r.downloadFile = HttpRequest::DownloadFile{(scratch / "part").string(), 0};
    std::atomic<int64_t> received{0};
    plat::HttpCallbacks cb;
    cb.onDownloadProgress = [&](int64_t, int64_t sofar, int64_t) { received = sofar; };
    auto pending = begin(r, cb);
    ASSERT_TRUE(clock->runUntil([&] { return received > (1 << 20) || pending->done; }, 120));
    device->kill9();
    // The lost session is reported; the local connection ends.
    ASSERT_TRUE(clock->runUntil([&] { return lost.code != 0 && pending->done; }, 60));
    EXPECT_EQ(lost.code.load(), PTNL_ER_SESSION_LOST);
    EXPECT_EQ(lost.sid.load(), sid);
    EXPECT_FALSE(pending->result.ok());
    PeerTunnelServer_GetStatus(nullptr, nullptr);
    EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
    sessions.clear();
    for (int index : mappings) {
        PeerTunnelAgent_StopPortMapping(index);
    }
    mappings.clear();
    // A new device process under the same UID: connect again.
    NETC_Setup_Session_Alive_Timeout(60);
    ASSERT_EQ(startDevice(), 0);
    const int again = connect();
    ASSERT_GE(again, 0);
    const uint16_t port = map(again, box->httpPort());
    HttpRequest small;
    small.url = tunnelUrl(port, "file", "get_info", {{"path", "/drives/disk_a/k/big.bin"}}, false);
    EXPECT_TRUE(run(small).ok());
}

TEST_F(TunnelLife, InitAndTeardownAndConnectAbortCyclesLeaveNoThreadOrDescriptor) {
    ASSERT_EQ(startDevice(), 0);
    // Warm-up: the first connect creates what lives for the process (resolver, loops).
    {
        const int sid = connect();
        ASSERT_GE(sid, 0);
        EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
        sessions.clear();
    }
    ASSERT_EQ(PeerTunnelAgentDeInitialize(), 0);
    const int fds = countEntries("/proc/self/fd");
    const int threads = countEntries("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(PeerTunnelAgentInitialize(6), 0);
        ASSERT_EQ(PeerTunnelServerDeInitialize(), 0);
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    ASSERT_EQ(PeerTunnelAgentInitialize(6), 0);
    configureClient();
    int fds1 = 0;
    int threads1 = 0;
    for (int i = 0; i < 11; ++i) {
        if (i == 1) {  // after one cycle: the layer's main socket is opened at the first connect
            fds1 = countEntries("/proc/self/fd");
            threads1 = countEntries("/proc/self/task");
        }
        const int sid = connect();
        ASSERT_GE(sid, 0);
        int index = -1;
        ASSERT_NE(map(sid, box->httpPort(), &index), 0);
        mappings.pop_back();
        EXPECT_EQ(PeerTunnelAgent_StopPortMapping(index), 0);
        EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
        sessions.clear();
    }
    EXPECT_EQ(countEntries("/proc/self/fd"), fds1);
    EXPECT_EQ(countEntries("/proc/self/task"), threads1);
}

}  // namespace
}  // namespace tnltest
