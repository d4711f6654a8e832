// HttpSession next to the command-line curl, against one boxsim process, in one run: upload and
// download of a big file (1 GiB by default) over HTTP and HTTPS, in alternating rounds. Reports
// the throughput of both (median and best of the rounds: on a shared machine the best is the
// steadier figure), their ratios, and the resident memory of both clients during the transfers.
// Targets: ratio >= 0.95 and the client's resident memory under 64 MiB.
//
//   http_bench [--mib N] [--repeat N] [--boxsim PATH] [--curl PATH] [--only TEXT] [--verbose 1]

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
#include "bench/BenchRows.h"
#include "bench/BenchStats.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"

// Makes one source file, starts boxsim over a scratch directory and logs in once, so that both
// clients use the same token and the same server. For each scheme and direction, main runs rounds
// of two turns: one goes through a single HttpSession driven by the virtual clock, the other
// spawns curl. Dirty pages are flushed before each turn, and each upload is deleted after it. The
// turns fill vectors of throughput and CPU time plus running memory peaks; each case then prints
// one line and queues the rows of the closing table.
extern char** environ;

namespace {

using vbbench::best;
using vbbench::median;
using vbbench::RssSampler;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t mib = 1024;
    int repeat = 3;
    std::string boxsim = VB_BOXSIM_PATH;
    std::string curl = "curl";
    std::string only;      // run only the cases whose name contains this ("https", "http download")
    bool verbose = false;  // every round's figures on stderr
};

// Fills the file with the AES-128-CTR keystream, got by encrypting zeros in 4 MiB pieces. The
// fixed key and IV give the same bytes in each run, and the data does not compress. A size of 0
// leaves an empty file.
void makeDataFile(const fs::path& path, uint64_t size) {
    unsigned char key[16] = {7};
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    std::vector<unsigned char> zeros(4 << 20, 0), out(4 << 20);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (uint64_t left = size; left > 0;) {
        const int n = static_cast<int>(std::min<uint64_t>(left, zeros.size()));
        int len = 0;
        // One context serves the whole file, so the counter runs on from piece to piece and no
        // block repeats. CTR turns n bytes into exactly n, which is why n can be written and no
        // final call is needed.
        EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), n);
        f.write(reinterpret_cast<const char*>(out.data()), n);
        left -= static_cast<uint64_t>(n);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// Runs a program to its end; seconds taken and its peak resident memory (KiB).
struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;  // user + system
    long maxRssKiB = 0;
};

// User and system time together; 1 s 250000 us of user time and 500000 us of system time give
// 1.75.
double cpuSeconds(const rusage& ru) {
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Searches PATH for the first argument, so a bare "curl" works. The child inherits this process's
// environment and its standard output and error.
Run runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // The pointers borrow the strings of args, which must stay unchanged until the spawn has
        // returned.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return {};
    }
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would add up the CPU time
    // of earlier children and keep their largest memory peak.
    wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.maxRssKiB = ru.ru_maxrss;
    r.cpuSeconds = cpuSeconds(ru);
    return r;
}

// syncfs writes back the whole file system that holds dir, not just the files in it. When the
// directory cannot be opened the flush is skipped silently.
void flushFiles(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options are read as name and value pairs: an unknown name is skipped along with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mib") {
            o.mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--repeat") {
            // Text that is not a number reads as 0 and becomes 1, so each case that runs has at
            // least one round to take a median of.
            o.repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (a == "--boxsim") {
            o.boxsim = argv[i + 1];
        } else if (a == "--curl") {
            o.curl = argv[i + 1];
        } else if (a == "--only") {
            o.only = argv[i + 1];
        } else if (a == "--verbose") {
            o.verbose = std::atoi(argv[i + 1]) != 0;
        }
    }
    const uint64_t size = o.mib << 20;
    // The process id in the name keeps benchmarks that run at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("http-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "box");
    const fs::path source = dir / "source.bin";
    const fs::path sink = dir / "sink.bin";
    makeDataFile(source, size);

    vbbench::BenchBox box;
    if (!box.start(o.boxsim, dir / "box")) {
        std::fprintf(stderr, "cannot start %s\n", o.boxsim.c_str());
        fs::remove_all(dir);
        return 1;
    }

    plat::testing::VirtualClock clock;
    auto session = std::make_unique<plat::HttpSession>();
    // Turns the asynchronous start into a blocking call: the completion callback copies the result
    // and sets done, while runUntil drives the clock until it sees that flag.
    auto run = [&](plat::HttpRequest r) {
        plat::HttpResult out;
        bool done = false;
        session->start(std::move(r), {.onComplete = [&](const plat::HttpResult& res) {
                           out = res;
                           done = true;
                       }});
        clock.runUntil([&] { return done; }, 3600);
        return out;
    };

    // Log in as the client does and build the token from the reply.
    plat::HttpRequest login;
    login.url = "http://127.0.0.1:" + std::to_string(box.http) + "/rest/1.1/login?action=login";
    login.method = plat::HttpRequest::Method::Post;
    login.headers = {{"Content-Type", "application/json"}};
    login.body = R"({"user_name":"admin","password":"velbox2024"})";
    const std::string reply = run(login).body;
    // Picks one value out of the reply without a JSON parser; it expects no space after the colon
    // and no escaped quotes. In {"time":"42"} the key is found at 1, adding 4 + 3 moves p to the
    // opening quote at 8, the closing quote is at 11, and substr(9, 2) gives 42. An unquoted value
    // runs up to the next comma or brace, and a missing key gives an empty string.
    auto field = [&](const std::string& key) {
        auto p = reply.find("\"" + key + "\":");
        if (p == std::string::npos) {
            return std::string();
        }
        p += key.size() + 3;
        const bool quoted = reply[p] == '"';
        auto end = quoted ? reply.find('"', p + 1) : reply.find_first_of(",}", p);
        return reply.substr(p + quoted, end - p - quoted);
    };
    const std::string code = field("access_token code");
    const std::string time = field("time");
    // The time goes in twice, hashed with the code and in plain text, and both must be the same
    // string from the same reply.
    const std::string token = plat::md5Hex(code + time) + ":" + time + ":" + field("user_id");

    std::printf("http_bench: %llu MiB each way, %d rounds; throughput in MB/s, median and best\n",
                static_cast<unsigned long long>(o.mib), o.repeat);
    std::printf("%-16s %11s %11s %7s %7s %9s %14s %12s\n", "case", "ours", "curl", "median", "best",
                "CPU s", "our RSS MiB", "curl RSS MiB");
    bool allOk = true;  // every transfer worked (a missed target is no failure)
    std::vector<vbbench::Row> rows;
    // Counts on across all cases, so no two rounds share an upload name; the two turns of one
    // round do.
    int round = 0;
    for (const bool https : {false, true}) {
        const std::string base = (https ? "https://127.0.0.1:" + std::to_string(box.https)
                                        : "http://127.0.0.1:" + std::to_string(box.http)) +
                                 "/rest/1.0/file?access_token=" + token;
        for (const bool upload : {true, false}) {
            const std::string caseName =
                std::string(https ? "https " : "http ") + (upload ? "upload" : "download");
            // An empty filter is found in every name and so runs all the cases. "https" picks the
            // two TLS cases, but "http" matches all four because "https" contains it; "http
            // download" picks just one.
            if (caseName.find(o.only) == std::string::npos) {
                continue;
            }
            std::vector<double> ours, theirs, ourCpu, theirCpu;
            long ourPeak = 0, ourBase = 0, curlPeak = 0;
            for (int r = 0; r < o.repeat; ++r) {
                const std::string name = "/drives/disk_a/bench" + std::to_string(++round) + ".bin";
                const std::string upUrl = base + "&action=upload&path=" + name +
                                          "&append=no&enable_md5=no" +
                                          "&temp_suffix=b&mtime=1700000000";
                const std::string downUrl =
                    base + "&action=download&offset=0&path=" + "/drives/disk_a/bench-src.bin";
                // Put straight into the box's directory instead of uploaded, so the download cases
                // also work when --only leaves the uploads out. The HTTPS case finds the copy made
                // for HTTP.
                if (!upload && !fs::exists(dir / "box/disk_a/bench-src.bin")) {
                    fs::copy_file(source, dir / "box/disk_a/bench-src.bin");
                }
                // Alternate who goes first, so neither always meets a warm or cold cache.
                for (int turn = 0; turn < 2; ++turn) {
                    // In round 0 ours runs on turn 0 and curl on turn 1; in round 1 the comparison
                    // flips and curl goes first.
                    const bool oursNow = (turn == 0) == (r % 2 == 0);
                    if (!upload) {
                        // Each download then creates its file anew instead of overwriting the last
                        // one. A missing sink is no error here.
                        fs::remove(sink);
                    }
                    // Whoever runs next must not pay for writing back the files made before
                    // (the source, the box's copy, the last sink or upload).
                    flushFiles(dir);
                    if (oursNow) {
                        plat::HttpRequest req;
                        // Matches curl's -k, so neither side verifies the box's certificate.
                        req.tls = plat::TlsPolicy::AcceptAny;
                        if (upload) {
                            req.url = upUrl;
                            req.method = plat::HttpRequest::Method::Post;
                            req.uploadFile = plat::HttpRequest::UploadFile{source.string(), 0};
                        } else {
                            req.url = downUrl;
                            req.downloadFile = plat::HttpRequest::DownloadFile{sink.string(), 0};
                        }
                        RssSampler rss;
                        rusage before{}, after{};
                        // RUSAGE_SELF covers all threads of this process, so work done off the
                        // main thread counts too, as does the sampler's own.
                        getrusage(RUSAGE_SELF, &before);
                        const auto t0 = Clock::now();
                        plat::HttpResult res = run(req);
                        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                        getrusage(RUSAGE_SELF, &after);
                        rss.finish();
                        ourCpu.push_back(cpuSeconds(after) - cpuSeconds(before));
                        // A failed transfer does not stop the run: its figures are still recorded,
                        // and allOk turns the exit status to 1.
                        if (!res.ok()) {
                            std::fprintf(stderr, "our transfer failed: %s %ld\n",
                                         res.error ? res.error->describe().c_str() : "",
                                         res.status);
                            allOk = false;
                        }
                        // Decimal megabytes, though the size is given in MiB: 1 GiB in 2 s is
                        // 1073741824 / 2 / 1e6, about 537 MB/s.
                        ours.push_back(size / s / 1e6);
                        if (o.verbose) {
                            std::fprintf(stderr, "  round %d ours %.0f MB/s\n", r, ours.back());
                        }
                        ourPeak = std::max(ourPeak, rss.peak());
                        ourBase = std::max(ourBase, rss.base());
                    } else {
                        // With --fail an HTTP error status makes curl exit with a non-zero code,
                        // which runProgram turns into ok = false; otherwise an error page would
                        // pass for a finished transfer.
                        std::vector<std::string> args = {o.curl, "-sS", "-k", "--fail"};
                        if (upload) {
                            // -T alone would send a PUT, hence -X POST. The empty Expect header
                            // stops curl from asking for a 100-continue reply and waiting for it
                            // before the body.
                            args.insert(args.end(), {"-o", "/dev/null", "-X", "POST", "-T",
                                                     source.string(), "-H", "Expect:", upUrl});
                        } else {
                            args.insert(args.end(), {"-o", sink.string(), downUrl});
                        }
                        Run c = runProgram(args);
                        if (!c.ok) {
                            std::fprintf(stderr, "curl failed\n");
                            allOk = false;
                        }
                        theirs.push_back(size / c.seconds / 1e6);
                        if (o.verbose) {
                            std::fprintf(stderr, "  round %d curl %.0f MB/s\n", r, theirs.back());
                        }
                        theirCpu.push_back(c.cpuSeconds);
                        curlPeak = std::max(curlPeak, c.maxRssKiB);
                    }
                    if (upload) {
                        // Dropping the 7 characters of "/drives" maps the box path to the disk:
                        // /drives/disk_a/bench1.bin becomes box/disk_a/bench1.bin under dir. The
                        // second turn uploads to the same name, so the file must be gone by then.
                        fs::remove(dir / ("box" + name.substr(7)));
                    }
                }
            }
            const double a = median(ours), b = median(theirs);
            const double ratio = b > 0 ? a / b : 0;
            const double bestRatio = best(theirs) > 0 ? best(ours) / best(theirs) : 0;
            const double peakMiB = ourPeak / 1024.0;
            std::printf(
                "%-16s %5.0f/%5.0f %5.0f/%5.0f %7.3f %7.3f %4.1f/%4.1f %7.1f (+%.1f) %12.1f\n",
                caseName.c_str(), a, best(ours), b, best(theirs), ratio, bestRatio, median(ourCpu),
                median(theirCpu), peakMiB, (ourPeak - ourBase) / 1024.0, curlPeak / 1024.0);
            // Shows each finished case at once even when standard output is a pipe or a file,
            // where it would be held in a buffer.
            std::fflush(stdout);
            rows.push_back({caseName + ", best of rounds vs curl", best(ours), best(theirs), "MB/s",
                            vbbench::Bound::AtLeast, 0.95});
            // The reference is the fixed 64 MiB limit, not curl's figure, so a bound of 1.0 means
            // the peak may reach the limit but not pass it.
            rows.push_back({caseName + ", our RSS vs 64 MiB", peakMiB, 64, "MiB",
                            vbbench::Bound::AtMost, 1.0});
        }
    }
    // Ends the session before its files are deleted; left to its scope it would outlive the
    // directory.
    session.reset();
    fs::remove_all(dir);
    std::printf("\n");
    vbbench::printHeader();
    for (const vbbench::Row& r : rows) {
        vbbench::printRow(r);
    }
    return allOk ? 0 : 1;  // 1 only when a transfer failed
}
