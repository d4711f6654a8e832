// A folder of 100,000 entries (Chinese, Latin, digit and symbol names, 500 folders, in a
// shuffled order, pages of 200) listed from one boxsim process into a browser's name-sorted
// model: the streamed listing (VBFolderListing over VBKeepAliveRequest, rows stored in
// VBSpaceControlModel) and the name sort with folders first, next to the command line
// `curl <same stream> | grep -o '"name":"[^"]*"' | LC_ALL=C sort`, in the same run, rounds
// alternating. Reports the median of the rounds (target: ours <= 1.5 x the pipeline), the time
// to the first rows next to curl's time to the first byte, and the peak resident memory.
//
//   browser_listing_bench [--entries N] [--repeat N] [--boxsim PATH] [--curl PATH]
//                         [--only http|https]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchBox.h"
#include "bench/BenchMemory.h"
#include "bench/BenchRows.h"
#include "bench/BenchStats.h"
#include "browser/VBFolderListing.h"
#include "browser/VBSpaceControlModel.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBUserEntity.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vbbench::median;

struct Options {
    int entries = 100000;
    int repeat = 5;
    std::string boxsim = VB_BOXSIM_PATH;
    std::string curl = "curl";
    std::string only;
};

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs a command line through sh; its standard output goes to `out` (when given). Returns the
// seconds it took, or -1 when it failed.
double runShell(const std::string& line, std::string* out = nullptr) {
    int pipeFd[2] = {-1, -1};
    if (out && pipe(pipeFd) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    }
    std::string sh = "/bin/sh", c = "-c", cmd = line;
    char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        close(pipeFd[1]);
        char buf[4096];
        ssize_t n;
        while (rc == 0 && (n = read(pipeFd[0], buf, sizeof buf)) > 0) {
            out->append(buf, size_t(n));
        }
        close(pipeFd[0]);
    }
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// The folder: `entries` items, 500 of them folders, the files named with a symbol, a digit, a
// Latin letter or an ideograph first.
void makeFolder(const fs::path& dir, int entries) {
    fs::create_directories(dir);
    const int folders = std::min(500, entries);
    static const char* kPrefixes[] = {"file", "9", "_", "文件", "Zeta", "#", "国家", "a"};
    for (int i = 0; i < entries - folders; ++i) {
        std::ofstream(dir / (std::string(kPrefixes[i % 8]) + std::to_string(i) + ".txt"));
    }
    for (int i = 0; i < folders; ++i) {
        fs::create_directories(dir / ("目录" + std::to_string(i)));
    }
}

// Logs in as the client does and builds the access token from the reply.
std::string login(plat::testing::VirtualClock& clock, int httpPort) {
    plat::HttpSession session;
    std::string reply;
    plat::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/rest/1.1/login?action=login";
    r.method = plat::HttpRequest::Method::Post;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"user_name":"admin","password":"velbox2024"})";
    bool done = false;
    session.start(r, {.onComplete = [&](const plat::HttpResult& res) {
                      reply = res.body;
                      done = true;
                  }});
    clock.runUntil([&] { return done; }, 60);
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
    const std::string time = field("time");
    return plat::md5Hex(field("access_token code") + time) + ":" + time + ":" + field("user_id");
}

struct Round {
    double firstRows = -1;
    double sorted = -1;
    size_t rows = 0;
};

// One listing into a fresh model, then the name sort.
Round ours(plat::testing::VirtualClock& clock, const std::string& boxPath) {
    Round out;
    VBSpaceControlModel model;
    VBFolderListing listing(model);
    bool ended = false;
    VBFileRowList all;
    const auto t0 = Clock::now();
    listing.start(boxPath,
                  {[&](const VBFileRowList&) { out.firstRows = seconds(t0); },
                   [&](const VBFileRowList& rows) {
                       all = rows;
                       ended = true;
                   },
                   [&](int64_t) { ended = true; }, [&](const plat::Error&) { ended = true; }});
    clock.runUntil([&] { return ended; }, 600);
    auto sorted = VBSpaceControlModel::classifyArrayForIsDirWithArray(all, 1);
    out.sorted = seconds(t0);
    out.rows = sorted.size();
    return out;
}

}  // namespace

// The largest resident memory (KiB) of the processes of a command line, measured from a fresh
// copy of this program: a process started straight from a large one counts that one's memory
// as its own until it runs its program, so the big benchmark process never starts it itself.
long pipelineRssKiB(const char* self, const std::string& line) {
    std::string out;
    const std::string cmd = std::string("'") + self + "' --rss-of \"$0\"";
    // The command line goes as $0 of the shell, so no quoting of it is needed.
    std::string sh = "/bin/sh", c = "-c", script = cmd, arg0 = line;
    int pipeFd[2];
    if (pipe(pipeFd) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    char* argv[] = {sh.data(), c.data(), script.data(), arg0.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipeFd[1]);
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(pipeFd[0], buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    close(pipeFd[0]);
    if (rc == 0) {
        waitpid(pid, nullptr, 0);
    }
    return std::atol(out.c_str());
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--rss-of") {
        if (runShell(argv[2]) < 0) {
            return 1;
        }
        struct rusage children {};
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf("%ld\n", children.ru_maxrss);
        return 0;
    }
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--entries") {
            o.entries = std::atoi(argv[i + 1]);
        } else if (a == "--repeat") {
            o.repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (a == "--boxsim") {
            o.boxsim = argv[i + 1];
        } else if (a == "--curl") {
            o.curl = argv[i + 1];
        } else if (a == "--only") {
            o.only = argv[i + 1];
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const fs::path dir =
        fs::temp_directory_path() / ("browser-listing-bench-" + std::to_string(getpid()));
    const std::string boxPath = "/drives/disk_a/huge 大";
    makeFolder(dir / "box/disk_a/huge 大", o.entries);

    int status = 0;
    {
        vbbench::BenchBox box;
        if (!box.start(o.boxsim, dir / "box", {"--list-seed", "20"})) {
            std::fprintf(stderr, "cannot start %s\n", o.boxsim.c_str());
            fs::remove_all(dir);
            return 1;
        }
        plat::testing::VirtualClock clock;
        const std::string token = login(clock, box.http);
        const std::string serial = "VB5M00001";
        VBUserEntity::sharedEntity().setAccessToken(token);
        VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
        VBDeviceRLMManager::defaultManager().setCurrentSn(serial);
        VBRequestAgent::sharedAgent().setAcceptAnyCertificate(true);

        std::printf("browser_listing_bench: %d entries, %d rounds, median seconds\n", o.entries,
                    o.repeat);
        vbbench::printHeader();
        vbbench::RssSampler rss;
        long pipelineRss = 0;
        struct Route {
            const char* name;
            std::string base;
            const char* curlFlags;
        } routes[] = {
            {"https", "https://127.0.0.1:" + std::to_string(box.https) + "/rest/", "-k"},
            {"http", "http://127.0.0.1:" + std::to_string(box.http) + "/rest/", ""},
        };
        for (const auto& route : routes) {
            if (!o.only.empty() && o.only != route.name) {
                continue;
            }
            VBRequestAgent::sharedAgent().setBaseUrl(route.base);
            const std::string url =
                route.base + "1.0/file?access_token=" + token +
                "&action=get_list&append=YES&path=" + VBRequestAgent::percentEncode(boxPath) +
                "&PROXY_TARGET=" + serial;
            const std::string curl = o.curl + " -s -S " + route.curlFlags + " '" + url + "'";
            const std::string pipeline = curl +
                                         " | grep -o '\"name\":\"[^\"]*\"' | LC_ALL=C sort > '" +
                                         (dir / "names.txt").string() + "'";
            std::vector<double> oursSorted, oursFirst, refSorted, refFirst;
            for (int r = 0; r < o.repeat; ++r) {
                Round round = ours(clock, boxPath);
                if (round.rows != size_t(o.entries)) {
                    std::fprintf(stderr, "%s: the model holds %zu rows, not %d\n", route.name,
                                 round.rows, o.entries);
                    status = 1;
                }
                oursSorted.push_back(round.sorted);
                oursFirst.push_back(round.firstRows);
                refSorted.push_back(runShell(pipeline));
                std::string ttfb;
                runShell(curl + " -o /dev/null -w '%{time_starttransfer}'", &ttfb);
                refFirst.push_back(std::atof(ttfb.c_str()));
            }
            std::ifstream names(dir / "names.txt");
            size_t lines = 0;
            for (std::string l; std::getline(names, l);) {
                ++lines;
            }
            pipelineRss = std::max(pipelineRss, pipelineRssKiB(argv[0], pipeline));
            if (lines != size_t(o.entries)) {
                std::fprintf(stderr, "%s: the pipeline found %zu names\n", route.name, lines);
                status = 1;
            }
            vbbench::printRow({std::string(route.name) + " listing to sorted model",
                               median(oursSorted), median(refSorted), "s", vbbench::Bound::AtMost,
                               1.5});
            vbbench::printRow({std::string(route.name) + " first rows (vs curl first byte)",
                               median(oursFirst) * 1000, median(refFirst) * 1000, "ms"});
        }
        rss.finish();
        vbbench::printRow({"peak RSS (vs largest pipeline process)", double(rss.peak()) / 1024,
                           double(pipelineRss) / 1024, "MiB"});
    }
    fs::remove_all(dir);
    return status;
}
