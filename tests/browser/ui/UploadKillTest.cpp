// A re-upload of a 256 MiB file over an older copy on the box, its client killed with SIGKILL at
// 20 seeded points (the first while the old copy has just been set aside, the others at byte
// offsets of the upload) and started afresh each time: after every kill the box holds the old
// file (under its own name or its "_temp" name) or the whole new one, never a mix, and the last
// run finishes the re-upload and removes the set-aside copy.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tools/boxsim/BoxSim.h"

// Runs the upload client as a separate process against an in-process box simulator and judges the
// outcome from the files in the simulator's folder. The fixture owns a temporary directory with
// the box's root and the client's home side by side; every run shares both, so each new client
// meets what the killed one left. The test polls the partial file's size to time each kill,
// compares hashes after it, and lets a last client run to its end. The box must be started before
// a client is spawned, because its ports go on the command line.
extern char** environ;

namespace browseruitest {
namespace {

namespace fs = std::filesystem;

// Gives the raw digest bytes, not hex, and an empty string when the file cannot be opened, which
// equals no real digest.
std::string sha256File(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    // The last read falls short and ends the loop, so gcount() decides how much is hashed: a 3 MiB
    // file takes three full reads and a fourth of 0 bytes.
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(md), n);
}

// The same seed gives the same bytes in every run. Old and new file use different seeds, so the
// old one is not a prefix of the new one and a mixture matches neither hash.
void writePattern(const fs::path& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 gen(seed);
    std::vector<uint32_t> block(1 << 18);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) {
            w = gen();
        }
        // Blocks are 262144 words of 4 bytes, 1 MiB; the last one is cut to what remains.
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 4);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        done += n;
    }
}

class BrowserUploadKillSlow : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("vb-upload-kill-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(home / "child");
        boxsim::BoxSim::Config cfg;
        cfg.root = home / "box";
        box = std::make_unique<boxsim::BoxSim>(cfg);
        std::string why;
        // A fatal failure here skips the test body, but TearDown still runs and removes the
        // directory.
        ASSERT_TRUE(box->start(&why)) << why;
    }
    void TearDown() override {
        if (box) {
            box->stop();
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // Starts one client and returns its pid, which the caller must wait for. The argument and
    // environment strings stay owned by the local vectors, which outlive the posix_spawn call that
    // reads them.
    pid_t spawn(const std::string& token, const std::string& local, const std::string& folder) {
        std::vector<std::string> args = {VB_BROWSER_UPLOAD_CHILD,
                                         "127.0.0.1",
                                         std::to_string(box->httpPort()),
                                         std::to_string(box->httpsPort()),
                                         token,
                                         box->config().serial,
                                         local,
                                         folder};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env = {"HOME=" + (home / "child").string()};
        for (char** e = environ; *e; ++e) {
            const std::string v(*e);
            // HOME is replaced and the XDG_ variables are dropped, as they could point the client
            // back at the real user's directories.
            if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_", 0) != 0) {
                env.push_back(v);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }
    // The size of the box's partial file of the upload, -1 when there is none.
    int64_t partialSize(const fs::path& folder, const std::string& name) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string f = it->path().filename().string();
            if (f.rfind(name + ".temptd_", 0) == 0) {
                // If the file vanishes between listing and sizing, file_size reports
                // uintmax_t(-1), which becomes -1 here: the same answer as no partial file.
                return int64_t(fs::file_size(it->path(), ec));
            }
        }
        return -1;
    }

    fs::path home;
    std::unique_ptr<boxsim::BoxSim> box;
};

TEST_F(BrowserUploadKillSlow, AReUploadKilledAtTwentyPointsNeverLeavesAMixAndFinishes) {
    const uint64_t size = 256ull << 20;
    const std::string folder = "/drives/disk_a/kill";
    const fs::path boxFolder = box->localPath(folder);
    fs::create_directories(boxFolder);
    const fs::path target = boxFolder / "big.bin";
    const fs::path copy = boxFolder / "big.bin_temp";
    writePattern(target, 3 << 20, 1);  // the old file
    const std::string oldSha = sha256File(target);
    const fs::path local = home / "child" / "big.bin";
    writePattern(local, size, 2);
    const std::string newSha = sha256File(local);
    const std::string token = box->issueToken();

    // The kill points: right after the old file was set aside, then 19 seeded byte offsets.
    std::mt19937_64 gen(20241213);
    // Point 0 is a marker, not an offset: it stands for the moment when the old file has been set
    // aside.
    std::vector<int64_t> points = {0};
    for (int i = 0; i < 19; ++i) {
        // Offsets run from 1 to 267386880, so each leaves at least 1 MiB still to be sent. The
        // plain remainder, unlike a standard distribution, gives the same points with every
        // library.
        points.push_back(int64_t(gen() % (size - (1 << 20))) + 1);
    }
    // Ascending, so a partial file left by one kill does not, as a rule, already satisfy the next
    // point.
    std::sort(points.begin() + 1, points.end());

    // Allowed states: the old file under its own name with no copy; the whole new file, with or
    // without the copy; or the copy alone. Whenever the copy exists it must hold the old bytes.
    auto checkBox = [&](const std::string& when) {
        std::error_code ec;
        const bool hasTarget = fs::exists(target, ec);
        const bool hasCopy = fs::exists(copy, ec);
        if (hasTarget) {
            const std::string sha = sha256File(target);
            EXPECT_TRUE(sha == oldSha || sha == newSha) << when << ": big.bin is a mix";
            if (sha == oldSha) {
                EXPECT_FALSE(hasCopy) << when;
            }
        } else {
            ASSERT_TRUE(hasCopy) << when << ": the old file is gone";
        }
        if (hasCopy) {
            EXPECT_EQ(sha256File(copy), oldSha) << when << ": the set-aside copy changed";
        }
    };

    int kills = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const std::string when = "kill " + std::to_string(i) + " at " + std::to_string(points[i]);
        pid_t pid = spawn(token, local.string(), folder);
        ASSERT_GT(pid, 0);
        bool reached = false;
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG returns 0 while the client runs; its pid means it has ended and been reaped,
            // so it must not be signalled again.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            const int64_t partial = partialSize(boxFolder, "big.bin");
            // For point 0 the copy must exist while the partial file is absent (-1) or empty. For
            // point 5000000, a partial file of 4999999 bytes waits and one of 5000000 is enough;
            // -1 reaches no offset.
            reached = points[i] == 0 ? fs::exists(copy) && partial <= 0 : partial >= points[i];
            if (reached) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                // The blocking wait has reaped the client by now, so checkBox does not look while
                // the process is still alive.
                ++kills;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The deadline passed; the client is ended and reaped so that it does not outlive the
        // test.
        if (!exited && !reached) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << when << ": no progress";
        }
        if (exited) {
            // The upload got past this point (and the later ones) before the kill.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when;
            break;
        }
        checkBox(when);
    }
    // An upload that finishes early drops the remaining points, so this floor keeps the test from
    // passing with hardly a kill.
    EXPECT_GE(kills, 10);

    // The last run finishes the re-upload and removes the copy set aside.
    pid_t pid = spawn(token, local.string(), folder);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sha256File(target), newSha);
    EXPECT_FALSE(fs::exists(copy));
    // -1 means that no partial file is left.
    EXPECT_EQ(partialSize(boxFolder, "big.bin"), -1);
}

}  // namespace
}  // namespace browseruitest
