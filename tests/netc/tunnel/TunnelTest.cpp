// Whole tunnels on loopback: this process's agent connects by UID through the simulated NETC
// cloud (UDP relay, or TCP relay) to a boxsim playing the device, logs in with the 128-byte
// block, maps local ports to the box's HTTP and HTTPS ports, and HTTP requests through them move
// files both ways byte-identical.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "platform/net/NetErrors.h"
#include "tests/netc/tunnel/TunnelFixture.h"
#include "tests/support/Bytes.h"
#include "tests/support/Wait.h"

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
  public:
    int startDeviceForTest() { return startDevice(); }
    int connectForTest() { return connect(); }
    uint16_t mapForTest(int sid, bool https) {
        return map(sid, https ? box->httpsPort() : box->httpPort());
    }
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

// Over the relay of `relayType`: HTTP and HTTPS both ways at the sizes around the tunnel's
// 8,192-byte messages, then the large sizes given (over HTTP, or HTTPS when the flag is set).
void carries(Tunnel* t, int relayType, const std::vector<std::pair<uint64_t, bool>>& large) {
    ASSERT_EQ(t->startDeviceForTest(), 0);
    if (relayType == NETC_RELAY_TCP) {
        NETC_TCPRelayOnly_TurnOn();
    }
    const int sid = t->connectForTest();
    ASSERT_GE(sid, 0);
    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    ASSERT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(info.mode, NETC_MODE_RELAY);
    EXPECT_EQ(info.relayType, relayType);
    const uint16_t http = t->mapForTest(sid, false);
    const uint16_t https = t->mapForTest(sid, true);
    ASSERT_NE(http, 0);
    ASSERT_NE(https, 0);
    for (const uint64_t size : {0ull, 1ull, 8191ull, 8192ull, 8193ull, (1ull << 20) + 3}) {
        t->transfer(http, false, size);
        t->transfer(https, true, size);
    }
    for (const auto& [size, tls] : large) {
        t->transfer(tls ? https : http, tls, size);
    }
}

TEST_F(Tunnel, CarriesHttpAndHttpsBothWaysOverTheUdpRelay) {
    carries(this, NETC_RELAY_UDP, {{64ull << 20, false}});
}

TEST_F(Tunnel, CarriesHttpAndHttpsBothWaysOverTheTcpRelay) {
    carries(this, NETC_RELAY_TCP, {});
}

// Fifty connections opened at once overflow the box's listen queue, so some of the device's
// connects wait for the kernel's next handshake attempt; the others' requests must still reach
// the box at once (boxsim closes a connection that stays idle for 2 s). 50 MiB through the relay:
// slow label.
class TunnelSlow : public Tunnel {};

TEST_F(TunnelSlow, LargeTransfersOverTheUdpRelay) {
    carries(this, NETC_RELAY_UDP, {{256ull << 20, false}, {64ull << 20, true}});
}

TEST_F(TunnelSlow, LargeTransfersOverTheTcpRelay) {
    carries(this, NETC_RELAY_TCP, {{64ull << 20, false}, {64ull << 20, true}});
}

// The resident size of a process in KiB (0 when unknown).
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

TEST_F(TunnelSlow, A256MiBDownloadWaitsBehindAStoppedReaderWithoutGrowingMemory) {
    constexpr uint64_t kSize = 256ull << 20;
    const auto file = box->localPath("/drives/disk_a/big.bin");
    std::filesystem::create_directories(file.parent_path());
    nettest::makeDataFile(file, kSize, 11);
    const std::string digest = nettest::sha256File(file);
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    const uint16_t http = map(sid, box->httpPort());
    // A plain HTTP client that sends its request and then stops reading.
    const std::string u = tunnelUrl(http, "file", "download",
                                    {{"path", "/drives/disk_a/big.bin"}, {"offset", "0"}}, false);
    const auto pathAt = u.find('/', u.find("//") + 2);
    const std::string request =
        "GET " + u.substr(pathAt) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 64 * 1024;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(http);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Once the tunnel paused the device, neither side grows while the rest waits at the box.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long agentBefore = rssKiB(getpid());
    const long deviceBefore = rssKiB(device->pid());
    long agentMax = agentBefore;
    long deviceMax = deviceBefore;
    for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        agentMax = std::max(agentMax, rssKiB(getpid()));
        deviceMax = std::max(deviceMax, rssKiB(device->pid()));
    }
    ASSERT_GT(agentBefore, 0);
    ASSERT_GT(deviceBefore, 0);
    EXPECT_LT(agentMax - agentBefore, 16 * 1024) << "agent side grew (KiB)";
    EXPECT_LT(deviceMax - deviceBefore, 16 * 1024) << "device grew (KiB)";
    // Reading again brings the whole file, byte-identical.
    vbtest::Sha256 sha;
    std::string head;
    bool inBody = false;
    uint64_t body = 0;
    std::vector<char> buf(1 << 16);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            continue;
        }
        const ssize_t n = recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        const char* data = buf.data();
        size_t length = static_cast<size_t>(n);
        if (!inBody) {
            head.append(data, length);
            const auto blank = head.find("\r\n\r\n");
            if (blank == std::string::npos) {
                continue;
            }
            inBody = true;
            data = head.data() + blank + 4;
            length = head.size() - blank - 4;
        }
        sha.update(data, length);
        body += length;
    }
    close(client);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(body, kSize);
    EXPECT_EQ(sha.hex(), digest);
}

TEST_F(TunnelSlow, FiftyParallelDownloads) {
    // A box that serves all fifty at once.
    boxsim::BoxSim::Config config = box->config();
    box->stop();
    config.connectionThreads = 64;
    box = std::make_unique<boxsim::BoxSim>(config);
    std::string error;
    ASSERT_TRUE(box->start(&error)) << error;
    token = box->issueToken();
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
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        failed += !all[i]->result.ok();
    }
    EXPECT_EQ(failed, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(all[i]->result.ok())
            << i << " " << all[i]->result.status << " "
            << (all[i]->result.error ? all[i]->result.error->describe() : std::string());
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

// Each lost session is reported on a thread of its own; a long-running agent joins the finished
// ones as new reports come, not only at its teardown (each unjoined thread keeps its stack).
TEST_F(TunnelLife, FinishedLostSessionReportsAreJoinedWhileTheAgentRuns) {
    ASSERT_EQ(startDevice(), 0);
    std::atomic<int> reports{0};
    PeerTunnelServer_GetStatus(
        [](int32_t, int32_t, void* user) { ++*static_cast<std::atomic<int>*>(user); }, &reports);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    const auto allReturned = [] {
        std::lock_guard lock(ptnl::M().statThreadsLock);
        const auto& all = ptnl::M().statThreads;
        return std::all_of(all.begin(), all.end(), [](const auto& t) { return t.done->load(); });
    };
    for (int i = 1; i <= 20; ++i) {
        ptnl::sessionStatus(sid, -1);
        vbtest::eventually([&] { return reports.load() >= i; }, std::chrono::seconds(10));
        ASSERT_EQ(reports.load(), i);
    }
    // Once those twenty have returned, the next report joins them all.
    vbtest::eventually(allReturned, std::chrono::seconds(10));
    ASSERT_TRUE(allReturned());
    ptnl::sessionStatus(sid, -1);
    {
        std::lock_guard lock(ptnl::M().statThreadsLock);
        EXPECT_EQ(ptnl::M().statThreads.size(), 1u);
    }
    vbtest::eventually([&] { return reports.load() == 21; }, std::chrono::seconds(10));
    PeerTunnelServer_GetStatus(nullptr, nullptr);
    EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
    sessions.clear();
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
    // Detached threads that have finished may still be listed for a moment; a leaked one
    // stays, and the wait ends at its bound.
    const auto settled = [](int wantFds, int wantThreads) {
        vbtest::eventually(
            [&] {
                return countEntries("/proc/self/fd") <= wantFds &&
                       countEntries("/proc/self/task") <= wantThreads;
            },
            std::chrono::seconds(10));
    };
    settled(fds, threads);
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
    settled(fds1, threads1);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds1);
    EXPECT_EQ(countEntries("/proc/self/task"), threads1);
}

}  // namespace
}  // namespace tnltest

namespace tnltest {
namespace {

// A TCP service on 127.0.0.1 that the device connects tunnel connections to: it accepts and
// keeps every connection, and echoes when asked.
class Service {
  public:
    Service() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 512);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Service() {
        close(fd_);
        for (int c : accepted_) {
            close(c);
        }
    }
    uint16_t port() const { return port_; }
    // Accepts what comes within ms, returning early once `want` are accepted; the number
    // accepted so far.
    size_t acceptWaiting(int ms, size_t want = SIZE_MAX) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && accepted_.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    accepted_.push_back(c);
                }
            }
        }
        return accepted_.size();
    }
    std::vector<int>& accepted() { return accepted_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

int dialLocal(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads n bytes within ms (fewer when the peer ends or time runs out).
std::string readSome(int fd, size_t n, int ms) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) {
            continue;
        }
        char buf[4096];
        const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool endsWithin(int fd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char c;
            if (recv(fd, &c, 1, 0) <= 0) {
                return true;
            }
        }
    }
    return false;
}

class TunnelTable : public TunnelTest {
  protected:
    // The agent's slots of the session in state s.
    int slotsIn(int sid, ptnl::SlotState state) {
        int n = 0;
        for (const auto& c : ptnl::M().table[sid].conns) {
            n += c.state == state;
        }
        return n;
    }
    bool waitSlotsFree(int sid, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (slotsIn(sid, ptnl::SlotState::Free) == ptnl::kSlots) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(TunnelTable, ConnectionsCloseInBothOrdersAndTheirSlotsFreeSecondsLater) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    Service service;
    const uint16_t port = map(sid, service.port());
    for (const bool localFirst : {true, false}) {
        SCOPED_TRACE(localFirst ? "local side ends first" : "device side ends first");
        const int client = dialLocal(port);
        ASSERT_GE(client, 0);
        const size_t before = service.accepted().size();
        ASSERT_EQ(service.acceptWaiting(5000, before + 1), before + 1);
        const int far = service.accepted().back();
        ASSERT_EQ(send(client, "ping", 4, 0), 4);
        EXPECT_EQ(readSome(far, 4, 5000), "ping");
        ASSERT_EQ(send(far, "pong", 4, 0), 4);
        EXPECT_EQ(readSome(client, 4, 5000), "pong");
        const int first = localFirst ? client : far;
        const int second = localFirst ? far : client;
        shutdown(first, SHUT_WR);
        // The other side sees the end, may still answer, then ends too.
        EXPECT_TRUE(endsWithin(second, 5000));
        ASSERT_EQ(send(second, "late", 4, 0), 4);
        EXPECT_EQ(readSome(first, 4, 5000), "late");
        shutdown(second, SHUT_WR);
        EXPECT_TRUE(endsWithin(first, 5000));
        close(client);
        service.accepted().pop_back();
        close(far);
        EXPECT_TRUE(waitSlotsFree(sid, 8)) << "a closed slot stays taken";
    }
}

TEST_F(TunnelTable, The257thConnectionWaitsForAFreeSlotAndAStoppedMappingKeepsItsConnections) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    Service service;
    int index = -1;
    const uint16_t port = map(sid, service.port(), &index);
    std::vector<int> clients;
    for (int i = 0; i < 257; ++i) {
        const int c = dialLocal(port);
        ASSERT_GE(c, 0) << i;
        clients.push_back(c);
    }
    EXPECT_EQ(service.acceptWaiting(10000, 256), 256u);
    EXPECT_EQ(service.acceptWaiting(1000), 256u) << "the 257th got a connection at once";
    // One connection ends on both sides; its slot frees after ageing and the 257th goes
    // through.
    close(clients[0]);
    bool closedFar = false;
    for (int i = 0; i < 250 && !closedFar; ++i) {
        auto& all = service.accepted();
        for (size_t k = 0; k < all.size(); ++k) {
            pollfd p{all[k], POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) == 1 && recv(all[k], &c, 1, MSG_DONTWAIT) == 0) {
                close(all[k]);
                all.erase(all.begin() + static_cast<long>(k));
                closedFar = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(closedFar);
    EXPECT_EQ(service.acceptWaiting(8000, 256), 256u);
    // Stopping the mapping closes its port, not its connections.
    unsigned indexes[1] = {static_cast<unsigned>(index)};
    EXPECT_EQ(PeerTunnelAgent_StopPortMapping_byIndexArray(indexes, 1), 0);
    mappings.clear();
    EXPECT_LT(dialLocal(port), 0);
    ASSERT_EQ(send(clients[5], "still", 5, 0), 5);
    int far = -1;
    // Find the far end of clients[5]: the one that gets the bytes.
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        for (int f : service.accepted()) {
            pollfd p{f, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                got = readSome(f, 5, 1000);
                far = f;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, "still");
    if (far >= 0) {
        ASSERT_EQ(send(far, "back", 4, 0), 4);
        EXPECT_EQ(readSome(clients[5], 4, 5000), "back");
    }
    for (size_t i = 1; i < clients.size(); ++i) {
        close(clients[i]);
    }
}

TEST_F(TunnelTable, StoppingByIndexPicksTheTableOfTheIndexGiven) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    int index = -1;
    const uint16_t port = map(sid, box->httpPort(), &index);
    // 10000 + index names a direct-LAN mapping: the RDX-mode mapping of that index stays.
    unsigned indexes[2] = {static_cast<unsigned>(PTNL_LAN_MAPPING_BASE + index), 300};
    EXPECT_EQ(PeerTunnelAgent_StopPortMapping_byIndexArray(indexes, 2), 0);
    EXPECT_EQ(indexes[0], static_cast<unsigned>(index));  // stored back reduced
    EXPECT_EQ(indexes[1], 300u);
    const int c = dialLocal(port);
    EXPECT_GE(c, 0) << "the RDX-mode mapping was stopped";
    close(c);
    // Stopping it twice: the second finds no listener.
    indexes[0] = static_cast<unsigned>(index);
    EXPECT_EQ(PeerTunnelAgent_StopPortMapping_byIndexArray(indexes, 1), 0);
    EXPECT_LT(dialLocal(port), 0);
    EXPECT_EQ(PeerTunnelAgent_StopPortMapping_byIndexArray(indexes, 1), 0);
    EXPECT_EQ(indexes[0], static_cast<unsigned>(-1));
    mappings.clear();
}

TEST_F(TunnelTable, OnARelayTheSendQueueStaysBounded) {
    ASSERT_EQ(startDevice(), 0);
    const int sid = connect();
    ASSERT_GE(sid, 0);
    Service service;
    const uint16_t port = map(sid, service.port());
    const int client = dialLocal(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(service.acceptWaiting(5000, 1), 1u);
    const int far = service.accepted().back();
    const int rdx = ptnl::M().table[sid].rdx;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> maxQueued{0};
    // The relay's bound follows the channel's window (ten packets beyond it): 127,999 bytes at
    // the smallest window, more where the measured path holds more (a loaded machine stretches
    // the round trip), so the largest window seen sets what the queue may reach.
    std::atomic<uint32_t> maxWindow{0};
    std::thread watch([&] {
        while (!done) {
            RDXPrivateStatus st{};
            if (RDX_Private_Status_Check(RDX_PRIVATE_MAGIC, rdx, &st) == 0) {
                maxQueued = std::max<uint32_t>(maxQueued, st.unackedBytes);
                maxWindow = std::max<uint32_t>(maxWindow, st.sendLimit);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const size_t total = 16u << 20;
    std::thread reader([&] { EXPECT_EQ(readSome(far, total, 120000).size(), total); });
    std::vector<char> chunk(1 << 16, 'q');
    size_t sent = 0;
    while (sent < total) {
        const ssize_t n = send(client, chunk.data(), std::min(chunk.size(), total - sent), 0);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    reader.join();
    done = true;
    watch.join();
    // At most one DATA message (8,196 bytes) beyond the relay's bound, plus what RDX had still
    // staged for its next packet (under 1,280 bytes) when the throttle looked: staged bytes join
    // the unacknowledged count only once their packet is made.
    const uint32_t bound = std::max<uint32_t>(127999u, 12800u + 1280u * maxWindow.load() - 1u);
    EXPECT_LE(maxQueued.load(), bound + 8196u + 1279u) << "window up to " << maxWindow.load();
    EXPECT_GT(maxQueued.load(), 0u);
    close(client);
}

}  // namespace
}  // namespace tnltest

namespace tnltest {
namespace {

class TunnelParallel : public TunnelTest {};

// A stop as soon as the NETC session is up and a stop 300 ms later: the connect fails with the
// stop code of the stage the stop met (NETC's connect -27, the channel's creation -10015, most
// often the login, which the device never answers, -30025), and leaves no session.
TEST_F(TunnelParallel, AStoppedParallelConnectFailsWithItsStagesStopCode) {
    for (const int delayMs : {0, 300}) {
        SCOPED_TRACE("stop after " + std::to_string(delayMs) + " ms");
        if (delayMs == 0) {
            ASSERT_EQ(startDevice({"--netc-ignore-logins"}), 0);
        }
        const int reserved = PeerTunnelAgent_GetFreeSession();
        ASSERT_GE(reserved, 0);
        const auto block = authBlock();
        auto connecting = std::async(std::launch::async, [&] {
            int result = 0;
            return PeerTunnelAgent_Connect_Parallel(kUid, reserved, block.data(), 128, &result);
        });
        vbtest::eventually([&] { return NETC_Check_Session_Status(reserved) == 0; },
                           std::chrono::seconds(6));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        EXPECT_EQ(PeerTunnelAgent_Connect_Stop_Parallel(kUid, reserved), 0);
        ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const int result = connecting.get();
        EXPECT_TRUE(result == PTNL_ER_STOPPED || result == RDX_ER_LOCAL_EXIT ||
                    result == NETC_ER_CONNECT_STOPPED)
            << result;
        EXPECT_NE(NETC_Check_Session_Status(reserved), 0);
        EXPECT_EQ(PeerTunnelAgent_Connect_Stop(kUid), PTNL_ER_NOT_CONNECTING);
    }
}

TEST_F(TunnelParallel, BufferMarksFollowTheSizeUntilTheNextConnect) {
    ASSERT_EQ(startDevice(), 0);
    int sid = connect();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(PeerTunnel_SetBufSize(sid, 1000), 0);
    EXPECT_EQ(ptnl::M().table[sid].high.load(), 1000u);
    EXPECT_EQ(ptnl::M().table[sid].low.load(), 800u);
    // Sizes past 2^29 keep their marks exact (no 32-bit overflow).
    EXPECT_EQ(PeerTunnel_SetBufSize(sid, 1 << 30), 0);
    EXPECT_EQ(ptnl::M().table[sid].high.load(), 1u << 30);
    EXPECT_EQ(ptnl::M().table[sid].low.load(), (4ull << 30) / 5);
    EXPECT_GT(PeerTunnel_LastIOTime(sid), -1);
    EXPECT_EQ(PeerTunnelAgent_Abort(sid), 0);
    sessions.clear();
    sid = connect();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(ptnl::M().table[sid].high.load(), 512000u);
    EXPECT_EQ(ptnl::M().table[sid].low.load(), 409600u);
}

}  // namespace
}  // namespace tnltest
