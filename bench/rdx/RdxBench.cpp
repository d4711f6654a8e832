// Goodput of RDX over netc_fake's simulated link at 0 % and 1 % loss, next to kernel TCP (cubic)
// measured in the same run: over loopback at 0 %, and at 1 % random loss inside a network
// namespace that the benchmark creates (iptables "statistic" drop rule on its loopback, MTU 1,500
// and one segment per packet, so that the kernel loses 1 % of wire-sized packets as the simulated
// link does). The loopback defaults (MTU 65,536 and GSO) are shown beside it: there one dropped
// packet can be 45 segments' worth, so far fewer bytes are lost. For scale, TCP in the namespace
// without the drop rule is shown too. The namespace part needs root; without it the benchmark
// says so and skips it.
//
//   netc_rdx_bench [MiB at 0 % loss] [MiB at 1 % loss] [runs]
//
// Each row is the median of `runs` transfers (3 by default), printed with the slowest and the
// fastest run: kernel TCP at 1 % loss varies a lot from run to run (a lost retransmission costs
// it a 200 ms time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRows.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/fake/NetcFake.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One-way RDX transfer of `bytes` over a linked pair; returns bytes per second (0 on failure).
double rdxGoodput(size_t bytes, double loss) {
    const auto sids = netc_fake::createPair();
    int b = -1;
    std::thread other([&] { b = RDX_Create(sids.second, 30000, 0); });
    const int a = RDX_Create(sids.first, 30000, 0);
    other.join();
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "RDX_Create failed: %d %d\n", a, b);
        RDX_Abort(a);
        RDX_Abort(b);
        netc_fake::reset();
        return 0;
    }
    netc_fake::Impairment impairment;
    impairment.loss = loss;
    netc_fake::setImpairment(sids.first, impairment);
    netc_fake::setImpairment(sids.second, impairment);
    std::vector<char> chunk(65536, 'r');
    const auto start = Clock::now();
    std::thread writer([&] {
        for (size_t done = 0; done < bytes;) {
            const int n = static_cast<int>(std::min(chunk.size(), bytes - done));
            const int r = RDX_Write(a, chunk.data(), n);
            if (r < 0) {
                std::fprintf(stderr, "RDX_Write: %d\n", r);
                return;
            }
            done += static_cast<size_t>(r);
        }
        RDX_Flush(a);
    });
    size_t got = 0;
    std::vector<char> buf(65536);
    while (got < bytes && seconds(start) < 600) {
        const int r = RDX_Read(b, buf.data(), static_cast<int>(buf.size()), 1000);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r != RDX_ER_TIMEOUT) {
            std::fprintf(stderr, "RDX_Read: %d\n", r);
            break;
        }
    }
    const double took = seconds(start);
    if (got < bytes) {
        RDX_Abort(a);
    }
    writer.join();
    RDX_Destroy(a);
    RDX_Destroy(b);
    netc_fake::reset();
    return got == bytes ? static_cast<double>(bytes) / took : 0;
}

// One-way kernel TCP transfer over 127.0.0.1 with cubic; bytes per second (0 on failure).
double tcpGoodput(size_t bytes) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 0;
    }
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        const int c = accept(listener, nullptr, nullptr);
        std::vector<char> buf(1 << 20);
        size_t got = 0;
        while (got < bytes) {
            const ssize_t r = recv(c, buf.data(), buf.size(), 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        received = got;
        close(c);
    });
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const char cubic[] = "cubic";
    if (setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1) != 0) {
        std::perror("TCP_CONGESTION cubic");
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 0;
    }
    std::vector<char> chunk(1 << 20, 't');
    const auto start = Clock::now();
    for (size_t done = 0; done < bytes;) {
        const ssize_t r = send(s, chunk.data(), std::min(chunk.size(), bytes - done), MSG_NOSIGNAL);
        if (r <= 0) {
            break;
        }
        done += static_cast<size_t>(r);
    }
    reader.join();
    const double took = seconds(start);
    close(s);
    close(listener);
    return received == bytes ? static_cast<double>(bytes) / took : 0;
}

int run(const std::string& command) {
    const int r = std::system((command + " >/dev/null 2>&1").c_str());
    return r;
}

// Kernel TCP inside a fresh network namespace whose loopback drops 1 % of packets at random (or
// none, for the reference without loss on wire-sized packets).
// Returns bytes per second, 0 on failure, -1 when not root.
double tcpGoodputInNamespace(size_t mib, bool wireSized, bool lossy) {
    if (geteuid() != 0) {
        return -1;
    }
    const std::string ns = "rdxbench" + std::to_string(getpid());
    const std::string in = "ip netns exec " + ns + " ";
    run("ip netns del " + ns);
    if (run("ip netns add " + ns) != 0 || run(in + "ip link set lo up") != 0) {
        std::fprintf(stderr, "cannot create the network namespace\n");
        run("ip netns del " + ns);
        return 0;
    }
    if (wireSized) {
        // Wire-sized packets: MTU 1,500 and one TCP segment per packet (no GSO super-packets).
        run(in + "ip link set lo mtu 1500");
        run(in + "ip link set lo gso_max_size 1500");
        run(in + "ip link set lo gso_max_segs 1");
    }
    if (lossy &&
        run(in + "iptables -A INPUT -i lo -m statistic --mode random --probability 0.01 -j DROP") !=
            0) {
        std::fprintf(stderr, "iptables statistic rule failed\n");
        run("ip netns del " + ns);
        return 0;
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    double result = 0;
    if (n > 0) {
        const std::string command = in + self + " --tcp-child " + std::to_string(mib);
        if (FILE* p = popen(command.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &result) != 1) {
                result = 0;
            }
            pclose(p);
        }
    }
    run("ip netns del " + ns);
    return result;
}

// Runs a measurement `runs` times. A failed run (0) makes the row fail; -1 (skipped) skips it.
struct Measured {
    double median = 0;
    double low = 0;
    double high = 0;
};

Measured measure(int runs, const std::function<double()>& once) {
    std::vector<double> values;
    for (int i = 0; i < runs; ++i) {
        const double v = once();
        if (v <= 0) {
            return Measured{v, v, v};
        }
        values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    return Measured{values[values.size() / 2], values.front(), values.back()};
}

void row(const char* what, const Measured& m) {
    if (m.median < 0) {
        std::printf("  %-56s skipped (needs root for the network namespace)\n", what);
    } else if (m.median == 0) {
        std::printf("  %-56s failed\n", what);
    } else {
        std::printf("  %-56s %9.1f MB/s  (%.1f .. %.1f)\n", what, m.median / 1e6, m.low / 1e6,
                    m.high / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--tcp-child") == 0) {
        std::printf("%f\n", tcpGoodput(std::strtoull(argv[2], nullptr, 10) << 20));
        return 0;
    }
    const size_t mibClean = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const size_t mibLossy = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (RDX_Initialize() < 0) {
        std::fprintf(stderr, "RDX_Initialize failed\n");
        return 1;
    }
    std::printf(
        "RDX goodput over netc_fake (in-process, no added delay) and kernel TCP (cubic),\n"
        "median of %d runs (slowest .. fastest)\n",
        runs);
    if (geteuid() != 0) {
        std::printf("not root: the kernel TCP rows at 1 %% loss are skipped\n");
    }
    const Measured rdx0 = measure(runs, [&] { return rdxGoodput(mibClean << 20, 0.0); });
    const Measured tcp0 = measure(runs, [&] { return tcpGoodput(mibClean << 20); });
    const Measured rdx1 = measure(runs, [&] { return rdxGoodput(mibLossy << 20, 0.01); });
    const Measured tcp0ns =
        measure(runs, [&] { return tcpGoodputInNamespace(mibLossy, true, false); });
    const Measured tcp1 =
        measure(runs, [&] { return tcpGoodputInNamespace(mibLossy, true, true); });
    const Measured tcp1lo =
        measure(runs, [&] { return tcpGoodputInNamespace(mibLossy, false, true); });
    char what[128];
    std::snprintf(what, sizeof what, "RDX, 0 %% loss, %zu MiB", mibClean);
    row(what, rdx0);
    std::snprintf(what, sizeof what, "TCP over loopback, 0 %% loss, %zu MiB", mibClean);
    row(what, tcp0);
    std::snprintf(what, sizeof what, "TCP in netns, 0 %% drop, MTU 1500, no GSO, %zu MiB",
                  mibLossy);
    row(what, tcp0ns);
    std::snprintf(what, sizeof what, "RDX, 1 %% loss both ways, %zu MiB", mibLossy);
    row(what, rdx1);
    std::snprintf(what, sizeof what, "TCP in netns, 1 %% drop, MTU 1500, no GSO, %zu MiB",
                  mibLossy);
    row(what, tcp1);
    std::snprintf(what, sizeof what, "TCP in netns, 1 %% drop, loopback defaults, %zu MiB",
                  mibLossy);
    row(what, tcp1lo);
    std::printf("\n");
    vbbench::printHeader();
    auto ratioRow = [](const char* name, const Measured& ours, const Measured& reference,
                       vbbench::Bound bound, double target) {
        if (ours.median > 0 && reference.median > 0) {
            vbbench::printRow(
                {name, ours.median / 1e6, reference.median / 1e6, "MB/s", bound, target});
        }
    };
    ratioRow("RDX vs TCP, 0 % loss, loopback", rdx0, tcp0, vbbench::Bound::None, 0);
    ratioRow("RDX vs TCP, 0 % loss, MTU 1500", rdx0, tcp0ns, vbbench::Bound::None, 0);
    ratioRow("RDX vs TCP, 1 % loss, MTU 1500", rdx1, tcp1, vbbench::Bound::AtLeast, 0.80);
    ratioRow("RDX vs TCP, 1 % loss, 64 KiB loopback packets", rdx1, tcp1lo, vbbench::Bound::None,
             0);
    RDX_DeInitialize();
    return 0;
}
