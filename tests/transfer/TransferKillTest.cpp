// Transfers killed with SIGKILL at chosen moments, each resumed by a fresh client process (the
// real stack, its own HOME) that rebuilds the list from its records: the result is identical,
// every body starts where the box's partial (or the local partial) ended, and after every kill
// a download's partial is a prefix of the box's file, no file stands under its final name
// before it is whole, and the rebuilt row shows what the partial holds.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "session/VBFileOperation.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/support/SpawnedClient.h"
#include "tests/support/Wait.h"
#include "tests/transfer/support/TransferFixture.h"

namespace transfertest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

class TransferKill : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        childHome = home() + "/child";
        fs::create_directories(childHome + "/Downloads");
    }
    // Starts a fresh client; returns its pid.
    pid_t spawn(bool upload, bool lan, const std::string& local, const std::string& boxPath,
                int64_t size, int64_t pauseAt = 0) {
        std::vector<std::string> args = {VB_TRANSFER_CHILD,
                                         upload ? "upload" : "download",
                                         lan ? "lan" : "tunnel",
                                         "127.0.0.1",
                                         std::to_string(box->httpPort()),
                                         std::to_string(box->httpsPort()),
                                         box->issueToken(),
                                         serial,
                                         local,
                                         boxPath,
                                         std::to_string(size)};
        if (pauseAt > 0) {
            args.push_back(std::to_string(pauseAt));
        }
        const pid_t pid = vbtest::spawnWithHome(std::move(args), childHome);
        EXPECT_GT(pid, 0);
        return pid;
    }
    // Waits for the child's exit (bounded); its exit code, or -1.
    int reap(pid_t pid, int seconds = 300) { return vbtest::reapWithin(pid, seconds); }
    void killNow(pid_t pid) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    int64_t sizeOr0(const fs::path& p) {
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        return ec ? 0 : static_cast<int64_t>(n);
    }
    bool allBodiesEnded() {
        for (const auto& e : box->journal()) {
            if (!e.ended) {
                return false;
            }
        }
        return true;
    }

    // An upload of `size` bytes killed at `kills` seeded moments, then completed.
    void uploadKilled(bool lan, size_t size, int kills, unsigned seed) {
        const std::string local = makeLocalFile("big.bin", size, seed);
        const std::string data = readFile(local);
        const std::string boxPath = "/drives/disk_a/传输/big file.bin";
        const fs::path partial = box->localPath(boxPath + ".temptd_1600000000.000000");
        std::mt19937 gen(seed);
        std::vector<int64_t> points;
        for (int i = 0; i < kills; ++i) {
            points.push_back(std::uniform_int_distribution<int64_t>(1, int64_t(size) - 1)(gen));
        }
        std::sort(points.begin(), points.end());
        for (int i = 0; i < kills; ++i) {
            SCOPED_TRACE("kill " + std::to_string(i));
            const int64_t have = sizeOr0(partial);
            // 0: before the body; 3: in the size check after a pause; 6: the box cuts after the
            // last byte, before it promotes the file; 7: killed after the last byte (the box
            // promotes the file all the same, and the next client starts over); else at a byte
            // position.
            const int kind = i % 8;
            pid_t pid;
            if (kind == 6) {
                const auto ended = box->journal().size();
                box->addFault(Fault::cutAfter("upload", int64_t(size) - have));
                pid = spawn(true, lan, local, boxPath, int64_t(size));
                ASSERT_TRUE(vbtest::eventually(
                    [&] {
                        auto j = box->journal();
                        return j.size() > ended && j.back().ended;
                    },
                    std::chrono::seconds(60)));
            } else if (kind == 3) {
                // Paused by the user; killed while the 0.5 s size check is due or running.
                const auto before = box->journal().size();
                pid =
                    spawn(true, lan, local, boxPath, int64_t(size), std::max(points[i], have + 1));
                ASSERT_TRUE(vbtest::eventually(
                    [&] {
                        auto j = box->journal();
                        return j.size() > before && j.back().ended;
                    },
                    std::chrono::seconds(60)));
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(gen)));
            } else if (kind == 0) {
                const auto before = box->requestCount("get_info");
                pid = spawn(true, lan, local, boxPath, int64_t(size));
                ASSERT_TRUE(
                    vbtest::eventually([&] { return box->requestCount("get_info") > before; },
                                       std::chrono::seconds(60)));
            } else {
                const int64_t at = kind == 7 ? int64_t(size) : std::max(points[i], have + 1);
                box->addFault(Fault::stallAfter("upload", at - have));
                pid = spawn(true, lan, local, boxPath, int64_t(size));
                ASSERT_TRUE(vbtest::eventually([&] { return box->stalledRequests() == 1; },
                                               std::chrono::seconds(60)));
            }
            killNow(pid);
            box->releaseStalls();
            box->clearFaults();
            ASSERT_TRUE(
                vbtest::eventually([&] { return allBodiesEnded(); }, std::chrono::seconds(60)));
            // Bytes the client had handed to the connection before it died may still make the
            // body whole: then the box promotes the file, which must be the whole file, and
            // the next client starts over.
            if (boxHas(boxPath)) {
                ASSERT_TRUE(kind == 7 || !fs::exists(partial));
                ASSERT_EQ(sha256(boxFile(boxPath)), sha256(data)) << "kind " << kind;
                fs::remove(box->localPath(boxPath));  // so later checks see what later runs do
                continue;
            }
            ASSERT_NE(kind, 7) << "a whole body was not promoted";
            const std::string now = readFile(partial.string());
            ASSERT_EQ(now.size() <= size && data.compare(0, now.size(), now) == 0, true)
                << "the partial is no prefix of the file";
        }
        pid_t pid = spawn(true, lan, local, boxPath, int64_t(size));
        ASSERT_EQ(reap(pid), 0);
        EXPECT_EQ(sha256(boxFile(boxPath)), sha256(data));
        EXPECT_FALSE(fs::exists(partial));
        // Each body began where the partial ended, and none reached past the file's end (a
        // byte appended twice would push the rest of the file beyond it).
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "upload"; });
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(j[0].offset, 0);
        for (const auto& e : j) {
            EXPECT_LE(e.offset + e.bytes, int64_t(size)) << "a body at " << e.offset;
        }
        for (size_t k = 1; k < j.size(); ++k) {
            const int64_t end = j[k - 1].offset + j[k - 1].bytes;
            const bool promoted = end == int64_t(size) && !j[k - 1].code;
            EXPECT_EQ(j[k].offset, promoted && j[k].offset == 0 ? 0 : end) << "body " << k;
        }
    }

    // What the last child's rebuilt row showed before it started: the bytes; -1 when it wrote
    // nothing (a fresh list).
    int64_t shownBytes(std::string* text = nullptr) {
        std::ifstream in(childHome + "/shown");
        int64_t bytes = -1;
        if (!(in >> bytes)) {
            return -1;
        }
        if (text) {
            in.get();
            std::getline(in, *text);
        }
        return bytes;
    }

    // A download of `size` bytes killed at `kills` seeded byte positions, then completed.
    void downloadKilled(bool lan, size_t size, int kills, unsigned seed) {
        const std::string data = randomBytes(size, seed);
        const std::string boxPath = "/drives/disk_a/下载/big file.bin";
        putBoxFile(boxPath, data);
        const std::string local = childHome + "/Downloads/sub/big file.bin";
        const std::string partial = local + ".vbpart";
        std::mt19937 gen(seed);
        std::vector<int64_t> points;
        for (int i = 0; i < kills; ++i) {
            points.push_back(std::uniform_int_distribution<int64_t>(1, int64_t(size) - 1)(gen));
        }
        std::sort(points.begin(), points.end());
        for (int i = 0; i < kills; ++i) {
            SCOPED_TRACE("kill " + std::to_string(i));
            const int64_t have = sizeOr0(partial);
            const int64_t at = std::max(points[i], have + 1);
            box->addFault(Fault::stallAfter("download", at - have));
            fs::remove(childHome + "/shown");
            pid_t pid = spawn(false, lan, "/sub/big file.bin", boxPath, int64_t(size));
            ASSERT_TRUE(vbtest::eventually([&] { return box->stalledRequests() == 1; },
                                           std::chrono::seconds(60)));
            killNow(pid);
            box->releaseStalls();
            box->clearFaults();
            // The released request leaves its stall on the box's own thread: until it has, the
            // next child would seem to be stalled already.
            ASSERT_TRUE(vbtest::eventually([&] { return box->stalledRequests() == 0; },
                                           std::chrono::seconds(60)));
            if (i > 0) {
                std::string text;
                EXPECT_EQ(shownBytes(&text), have) << "the rebuilt row showed another count";
                EXPECT_EQ(text, VBFileOperation().progressStrWithTransmitted(have, int64_t(size)));
            }
            ASSERT_FALSE(fs::exists(local)) << "a part of the file stands under its final name";
            const std::string now = readFile(partial);
            ASSERT_EQ(now.size() <= size && data.compare(0, now.size(), now) == 0, true)
                << "the partial is no prefix of the box's file";
        }
        const int64_t have = sizeOr0(partial);
        fs::remove(childHome + "/shown");
        pid_t pid = spawn(false, lan, "/sub/big file.bin", boxPath, int64_t(size));
        ASSERT_EQ(reap(pid), 0);
        EXPECT_EQ(shownBytes(), have);
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(sha256(readFile(local)), sha256(data));
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "download"; });
        for (size_t k = 1; k < j.size(); ++k) {
            EXPECT_GE(j[k].offset, j[k - 1].offset) << "body " << k;
        }
    }

    std::string childHome;
};

// Each kill starts a client that logs in over the tunnel again, so the quick runs kill 16
// times (every kind of kill point twice); the slow ones below kill 40 times over 1 GiB.
TEST_F(TransferKill, UploadOverTheTunnelRouteSurvivesKills) {
    uploadKilled(false, 16u << 20, 16, 11);
}

TEST_F(TransferKill, DownloadOverTheTunnelRouteSurvivesKills) {
    downloadKilled(false, 16u << 20, 16, 12);
}

// The LAN route: plain HTTP to the box's port 80. Runs inside a network namespace of its own
// (root only), where a boxsim can take port 80 on loopback.
TEST_F(TransferKill, LanRouteInANetworkNamespace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        "VB_TRANSFER_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"" + std::string(self) +
        "\" --gtest_filter=TransferKill.InsideNamespace*' >" + home() + "/netns.log 2>&1";
    const int rc = std::system(command.c_str());
    const std::string log = readFile(home() + "/netns.log");
    EXPECT_EQ(rc, 0) << log;
    EXPECT_NE(log.find("[       OK ] TransferKill.InsideNamespaceLanRoute"), std::string::npos)
        << log;
}

TEST_F(TransferKill, InsideNamespaceLanRoute) {
    if (!std::getenv("VB_TRANSFER_NETNS")) {
        GTEST_SKIP() << "run by LanRouteInANetworkNamespace";
    }
    box->stop();
    boxsim::BoxSim::Config cfg = box->config();
    cfg.httpPort = 80;
    cfg.httpsPort = 20443;
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    // The child uses the LAN route; so does this process for the thumbnail (plain HTTP, 80).
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
    VBUserEntity::sharedEntity().setAccessToken(box->issueToken());
    putBoxFile("/drives/disk_a/图 片/p 1.jpg", "jpeg bytes");
    checkThumbnailRoundTrip(*box, *clock);
    uploadKilled(true, 16u << 20, 8, 21);
    box->clearJournal();
    downloadKilled(true, 16u << 20, 8, 22);
}

// The box answers "get_info" of a partial at once, with what its disk holds, not after the
// writes of a body still arriving have landed.
TEST_F(TransferKill, SlowUploadSurvivesKillsWhileTheBoxAnswersInfoAtOnce) {
    box->setInfoAtOnce(true);
    uploadKilled(false, 64u << 20, 40, 15);
}

TEST_F(TransferKill, SlowUploadOfOneGigabyteSurvivesKills) {
    uploadKilled(false, 1u << 30, 40, 13);
}

TEST_F(TransferKill, SlowDownloadOfOneGigabyteSurvivesKills) {
    downloadKilled(false, 1u << 30, 40, 14);
}

}  // namespace
}  // namespace transfertest
