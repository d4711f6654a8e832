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
