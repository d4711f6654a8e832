// The streamed-JSON splitter against Boost.JSON's stream_parser, both fed the same 16 KiB
// chunks of a 200,000-entry folder listing (~50 MB, escapes and Chinese names), once as one
// object and once as 200 objects of 1,000 entries. Also: splitting followed by a jsoncpp parse
// of every object (what the streaming client does), and the plain approach of re-parsing the
// whole pending buffer after every chunk, on 20,000 entries.
//
//   stream_split_bench [--only CASE] [--repeat N]
// Prints one line per case: best time of N runs, throughput, objects, peak resident memory.

#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Text.h"
#include "session/VBJsonStreamSplitter.h"

namespace {

constexpr size_t kChunk = 16 * 1024;

std::string entry(int i) {
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "{\"name\":\"照片 \\\"旅行\\\" {%d} 文件夹\\\\子项 %06d.jpg\",\"ctime\":1700000000,"
        "\"mtime\":%d,\"isdir\":0,\"double_backup_status\":0,\"writeable\":1,"
        "\"file_attr\":0,\"size\":%d,\"path\":\"/drives/disk_a/相册/2024/十二月/"
        "\\u4e2d\\u6587 %06d.jpg\",\"note\":\"line\\nbreak\\ttab [x] {y}\"}",
        i % 97, i, 1700000000 + i, 1000 + i * 37, i);
    return buf;
}

// `objects` listing objects holding `entries` entries in all.
std::string listing(int entries, int objects) {
    std::string s;
    const int per = entries / objects;
    for (int o = 0; o < objects; ++o) {
        s += "{\"code\":0,\"msg\":\"\",\"path\":\"/drives/disk_a/相册\",\"list\":[";
        for (int i = 0; i < per; ++i) {
            if (i) {
                s += ',';
            }
            s += entry(o * per + i);
        }
        s += "]}";
    }
    return s;
}

template <class F>
void chunks(const std::string& s, F&& f) {
    for (size_t at = 0; at < s.size(); at += kChunk) {
        f(std::string_view(s).substr(at, std::min(kChunk, s.size() - at)));
    }
}

size_t runSplit(const std::string& s) {
    size_t n = 0;
    VBJsonStreamSplitter sp([&](std::string_view) {
        ++n;
        return true;
    });
    chunks(s, [&](std::string_view c) { sp.feed(c); });
    sp.finish();
    return n;
}

size_t runSplitJsoncpp(const std::string& s) {
    size_t n = 0;
    VBJsonStreamSplitter sp([&](std::string_view v) {
        auto parsed = plat::json::parse(v);
        n += parsed ? 1 : 0;
        return true;
    });
    chunks(s, [&](std::string_view c) { sp.feed(c); });
    sp.finish();
    return n;
}

size_t runBoost(const std::string& s) {
    size_t n = 0;
    boost::json::stream_parser p;
    chunks(s, [&](std::string_view c) {
        while (!c.empty()) {
            boost::json::error_code ec;
            const size_t used = p.write_some(c.data(), c.size(), ec);
            if (ec) {
                std::fprintf(stderr, "boost: %s\n", ec.message().c_str());
                std::exit(1);
            }
            c.remove_prefix(used);
            if (p.done()) {
                boost::json::value v = p.release();
                (void)v;
                ++n;
                p.reset();
            }
        }
    });
    return n;
}

// Append each chunk, then try to parse everything pending; clear it when it parses.
size_t runReparse(const std::string& s) {
    size_t n = 0;
    std::string pending;
    chunks(s, [&](std::string_view c) {
        pending.append(c);
        if (plat::json::parse(pending)) {
            ++n;
            pending.clear();
        }
    });
    return n;
}

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        }
    }
    struct Case {
        const char* name;
        int entries;
        int objects;
        std::function<size_t(const std::string&)> run;
    };
    const std::vector<Case> cases = {
        {"split-1", 200000, 1, runSplit},
        {"split-200", 200000, 200, runSplit},
        {"boost-1", 200000, 1, runBoost},
        {"boost-200", 200000, 200, runBoost},
        {"split+jsoncpp-1", 200000, 1, runSplitJsoncpp},
        {"split+jsoncpp-200", 200000, 200, runSplitJsoncpp},
        {"reparse-20k", 20000, 1, runReparse},
    };
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) {
            continue;
        }
        const std::string data = listing(c.entries, c.objects);
        double best = 1e30;
        size_t objects = 0;
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            objects = c.run(data);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::min(best, s);
        }
        std::printf("%-18s %8.1f MB  %9.4f s  %8.1f MB/s  %4zu objects  peak RSS %7.1f MiB\n",
                    c.name, double(data.size()) / 1e6, best, double(data.size()) / 1e6 / best,
                    objects, double(peakRssKiB()) / 1024);
        std::fflush(stdout);
    }
    return 0;
}
