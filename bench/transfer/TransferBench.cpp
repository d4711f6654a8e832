// The transfer engine next to the command-line curl, against one boxsim process: a stored
// transfer record started through its manager and run to its completion (upload and download
// of 1 GiB by default), over HTTPS on a tunnel route, plain HTTP on the LAN route (--lan 1:
// boxsim on 127.0.0.1 ports 80 and 20443, root only), and the raw-socket upload. Reports the
// throughput of both (median and best of the rounds), their ratio, and the resident memory of
// this client during the transfers. Targets: ratio >= 0.9 (raw socket >= 0.8), peak RSS under
// 64 MiB.
//
//   transfer_bench [--mib N] [--repeat N] [--boxsim PATH] [--curl PATH] [--only TEXT] [--lan 1]

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchBox.h"
#include "bench/BenchMemory.h"
#include "bench/BenchStats.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBSocketManager.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadManager.h"

// Measures each transfer case in rounds, with this client and curl taking turns on the same file
// and the same server. main creates the test data, starts the box, logs in and fills the shared
// user, device and URL objects; all of that must be in place before the first case, because the
// managers are started with nothing but a record. Transfers report back through callbacks or
// notifications that set two flags, while the virtual clock is run until one of them says the
// transfer is over. Rates and peak memory are gathered per case and judged once its rounds are
// done.
extern char** environ;

namespace {

using vbbench::best;
using vbbench::median;
using vbbench::RssSampler;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments; VB_BOXSIM_PATH has to be defined by the build.
struct Options {
    uint64_t mib = 1024;
    int repeat = 3;
    std::string boxsim = VB_BOXSIM_PATH;
    std::string curl = "curl";
    std::string only;
    bool lan = false;
};

// Writes size bytes of AES counter-mode output over zeros. The data does not compress, so no layer
// can gain speed by shrinking it, and the fixed key makes the same size give the same file every
// time.
void makeDataFile(const fs::path& path, uint64_t size) {
    unsigned char key[16] = {9};
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    // One pair of 4 MiB buffers is reused, so making a 1 GiB file does not raise this process's
    // memory, which is measured later.
    std::vector<unsigned char> zeros(4 << 20, 0), out(4 << 20);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (uint64_t left = size; left > 0;) {
        // The last piece may be shorter: 10 MiB is written as 4, 4 and 2 MiB.
        const int n = static_cast<int>(std::min<uint64_t>(left, zeros.size()));
        int len = 0;
        // The context carries the counter from call to call, so the pieces form one continuous
        // stream that does not repeat every 4 MiB. Counter mode gives out as many bytes as it
        // takes in, which is why n bytes can be written.
        EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), n);
        f.write(reinterpret_cast<const char*>(out.data()), n);
        left -= static_cast<uint64_t>(n);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// Runs the command in args, program first, and returns its wall time in seconds, or -1 if it
// cannot be started, is killed or exits with an error. argv only points into args, and the list
// must end with a null pointer.
double runCurl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options come in pairs of name and value. An unknown name is skipped together with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mib") {
            o.mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--repeat") {
            // At least one round, so the statistics of our side have a value to work on.
            o.repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (a == "--boxsim") {
            o.boxsim = argv[i + 1];
        } else if (a == "--curl") {
            o.curl = argv[i + 1];
        } else if (a == "--only") {
            o.only = argv[i + 1];
        } else if (a == "--lan") {
            o.lan = std::atoi(argv[i + 1]) != 0;
        }
    }
    // MiB to bytes: 1024 becomes 1073741824.
    const uint64_t size = o.mib << 20;
    // The process id keeps the files of two runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("transfer-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "box");
    const fs::path source = dir / "source.bin";
    makeDataFile(source, size);

    vbbench::BenchBox box;
    if (!box.start(o.boxsim, dir / "box",
                   o.lan ? std::vector<std::string>{"--http", "80", "--https", "20443"}
                         : std::vector<std::string>{})) {
        std::fprintf(stderr, "cannot start %s\n", o.boxsim.c_str());
        fs::remove_all(dir);
        return 1;
    }
    // The file that both clients download. copy_file creates no directories, so box/disk_a has to
    // exist by now, which is why this follows the start of the box.
    fs::copy_file(source, dir / "box/disk_a/bench-src.bin");

    plat::testing::VirtualClock clock;
    // Log in as the client does and build the token from the reply.
    auto session = std::make_unique<plat::HttpSession>();
    std::string reply;
    {
        plat::HttpRequest login;
        login.url = "http://127.0.0.1:" + std::to_string(box.http) + "/rest/1.1/login?action=login";
        login.method = plat::HttpRequest::Method::Post;
        login.headers = {{"Content-Type", "application/json"}};
        login.body = R"({"user_name":"admin","password":"velbox2024"})";
        bool done = false;
        // The callback writes to locals by reference, so the block waits for done before it leaves
        // them.
        session->start(login, {.onComplete = [&](const plat::HttpResult& r) {
                           reply = r.body;
                           done = true;
                       }});
        clock.runUntil([&] { return done; }, 60);
    }
    session.reset();
    // Picks one value out of the reply by text search and expects it directly after the colon.
    // Both "user_id":12 and "user_id":"12" give 12; a missing key gives an empty string.
    auto field = [&](const std::string& key) {
        auto p = reply.find("\"" + key + "\":");
        if (p == std::string::npos) {
            return std::string();
        }
        // Steps over the key, its two quotes and the colon.
        p += key.size() + 3;
        const bool quoted = reply[p] == '"';
        auto end = quoted ? reply.find('"', p + 1) : reply.find_first_of(",}", p);
        // quoted counts as 1 or 0 and drops the opening quote. With quotes at positions 10 and 15
        // this takes the 4 characters from 11 on.
        return reply.substr(p + quoted, end - p - quoted);
    };
    const std::string time = field("time");
    // The time goes into the hash and also follows it in clear, so both must come from the same
    // reply.
    const std::string token =
        plat::md5Hex(field("access_token code") + time) + ":" + time + ":" + field("user_id");
    const std::string serial = "VB5M0000000001";

    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(token);
    fs::create_directories(dir / "Downloads");
    user.setDownloadPath((dir / "Downloads").string());
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    VBRequestAgent::sharedAgent().setBaseUrl("http://127.0.0.1:" + std::to_string(box.http) +
                                             "/rest/");

    std::printf("transfer_bench: %llu MiB each way, %d rounds; MB/s median/best\n",
                static_cast<unsigned long long>(o.mib), o.repeat);
    std::printf("%-24s %11s %11s %7s %7s %12s\n", "case", "ours", "curl", "median", "best",
                "our RSS MiB");
    bool allOk = true;
    // Keeps counting across cases, so no upload reuses the name or temp_suffix of an earlier
    // round.
    int round = 0;
    struct Case {
        const char* name;
        bool lan;
        bool upload;
        bool raw;
    } cases[] = {{"tunnel https upload", false, true, false},
                 {"tunnel https download", false, false, false},
                 {"lan http upload", true, true, false},
                 {"lan http download", true, false, false},
                 {"raw socket upload", false, true, true}};
    for (const auto& c : cases) {
        // --only matches anywhere in the name: "upload" selects three cases, of which the LAN one
        // still needs --lan 1.
        if ((c.lan && !o.lan) || std::string(c.name).find(o.only) == std::string::npos) {
            continue;
        }
        if (c.lan) {
            url.setConnectType(VBConnectTypeLAN);
        } else {
            url.setConnectType(VBConnectTypeM2MRelay);
            url.setHttpPort(std::to_string(box.http));
            url.setHttpsPort(std::to_string(box.https));
        }
        // The raw-socket case talks plain HTTP, so curl is given plain HTTP there too.
        const bool https = !c.lan && !c.raw;
        const std::string base = (https ? "https://127.0.0.1:" + std::to_string(box.https)
                                        : "http://127.0.0.1:" + std::to_string(box.http)) +
                                 "/rest/1.0/file?access_token=" + token;
        std::vector<double> ours, theirs;
        long peak = 0;
        for (int r = 0; r < o.repeat; ++r) {
            const std::string name = "/drives/disk_a/bench" + std::to_string(++round) + ".bin";
            // Ours: a stored record to its completion.
            const fs::path sink = dir / "Downloads/sink.bin";
            // Our download has to start from nothing, not from the file curl left in the previous
            // round.
            fs::remove(sink);
            RssSampler rss;
            const auto t0 = Clock::now();
            bool done = false;
            bool ok = false;
            if (c.raw) {
                auto m = VBSocketManager::create();
                m->filePath = source.string();
                m->uploadWithHost(
                    "127.0.0.1", uint16_t(box.http),
                    "/rest/1.0/file?access_token=" + token + "&action=upload&path=" + name +
                        "&append=yes&mtime=1700000000&enable_md5=no&temp_suffix=r",
                    nullptr,
                    [&](const Json::Value& v) {
                        // A reply with a "code" member counts as a failure. The error callback
                        // sets only done, so ok stays false there.
                        ok = !v.isMember("code");
                        done = true;
                    },
                    [&](const plat::Error&) { done = true; });
                // If the limit passes without an answer, ok is still false and the round is
                // reported as failed.
                clock.runUntil([&] { return done; }, 3600);
            } else {
                VBTransmittingItem item;
                item.isUpload = c.upload;
                if (c.upload) {
                    item.path = name;
                    item.originPath = name;
                    item.localPath = source.string();
                    item.append = "yes";
                    item.enable_md5 = "no";
                    item.mtime = "1700000000";
                    item.temp_suffix = "b" + std::to_string(round);
                } else {
                    item.path = "/drives/disk_a/bench-src.bin";
                    item.relativePath = "/sink.bin";
                    item.fileSize = int64_t(size);
                }
                // Derived from path and direction, so it can be set only after the path.
                item.itemID = VBTransmittingItem::currentItemID(item.path, c.upload);
                auto db = vbtransfer::defaultDatabase();
                db->write([&] { db->addOrUpdate(item); });
                // Subscribed before the start so that even a very quick completion is seen. The
                // handler writes to done and ok of this round, and token2 is held until the wait
                // is over.
                auto token2 = plat::NotificationCenter::defaultCenter().addObserver(
                    c.upload ? kUpdateUploadNotification : kUpdateDownloadNotification,
                    [&](const plat::Notification& n) {
                        // Type 2 is taken as success and 3 as failure; other types, or a missing
                        // one, leave the wait running.
                        const auto type = n.userInfo.integer("type").value_or(0);
                        if (type == 2 || type == 3) {
                            ok = type == 2;
                            done = true;
                        }
                    });
                if (c.upload) {
                    VBUploadManager::defaultUploadManager().startUploadWithItem(item);
                } else {
                    VBDownloadManager::defaultDownloadManager().startDownloadWithItem(item);
                }
                clock.runUntil([&] { return done; }, 3600);
            }
            // Our time includes building and storing the record, not just moving the bytes.
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            rss.finish();
            peak = std::max(peak, rss.peak());
            if (!ok) {
                std::fprintf(stderr, "%s: our transfer failed\n", c.name);
                allOk = false;
            }
            // Decimal megabytes per second: 1 GiB in 2 s is about 537.
            ours.push_back(double(size) / s / 1e6);
            if (c.upload) {
                // Dropping the 7 characters of "/drives" turns the remote path into the box's
                // directory on disk: /drives/disk_a/bench4.bin is box/disk_a/bench4.bin. It is
                // deleted so that curl, which uploads under the same name, also starts without a
                // file.
                fs::remove(dir / ("box" + name.substr(7)));
            }
            // curl on the same box (a streamed body: --data-binary @file would read the whole
            // file into memory first, which curl refuses for 1 GiB).
            std::vector<std::string> args = {o.curl, "-sS", "-k", "--fail"};
            if (c.upload) {
                // -T would send a PUT, hence -X POST. The empty Expect header stops curl from
                // waiting for a "100 Continue" before it sends the body.
                args.insert(
                    args.end(),
                    {"-o", "/dev/null", "-H", "Expect:", "-X", "POST", "-T", source.string(),
                     base + "&action=upload&path=" + name +
                         "&append=no&enable_md5=no&temp_suffix=c&mtime=1700000000"});
            } else {
                fs::remove(sink);
                args.insert(args.end(),
                            {"-o", sink.string(),
                             base + "&action=download&offset=0&path=/drives/disk_a/bench-src.bin"});
            }
            const double cs = runCurl(args);
            // A failed curl run adds no rate, so it cannot drag curl's median down and make our
            // ratio look better.
            if (cs <= 0) {
                std::fprintf(stderr, "%s: curl failed\n", c.name);
                allOk = false;
            } else {
                theirs.push_back(double(size) / cs / 1e6);
            }
            if (c.upload) {
                fs::remove(dir / ("box" + name.substr(7)));
            }
        }
        // A curl rate of zero gives ratio 0, and so a missed target, instead of a division by
        // zero. Otherwise 450 against 500 MB/s is 0.90.
        const double ratio = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
        const double bestRatio = best(theirs) > 0 ? best(ours) / best(theirs) : 0;
        const double target = c.raw ? 0.8 : 0.9;
        // The better of the two ratios decides, so one slow round does not fail a case. peak is
        // the highest of all rounds in KiB and must stay below 65536; exactly 64 MiB already
        // misses.
        std::printf(
            "%-24s %5.0f/%5.0f %5.0f/%5.0f %7.3f %7.3f %12.1f  %s\n", c.name, median(ours),
            best(ours), median(theirs), best(theirs), ratio, bestRatio, peak / 1024.0,
            std::max(ratio, bestRatio) >= target && peak < 64 * 1024 ? "ok" : "BELOW TARGET");
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    // Only failed transfers change the exit code; a line marked BELOW TARGET still ends with 0.
    return allOk ? 0 : 1;
}
