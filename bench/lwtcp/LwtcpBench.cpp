// Goodput and CPU per MiB of TCP over UDP (two LWTCPClients over loopback UDP, each on its own
// libuv loop thread) next to kernel TCP (cubic, send and receive buffers set to the engine's
// 192,960-byte window), at 0 % and 1 % loss, in one run; at 0 % also tuned for wide-area paths (as
// the STUN-over-UDP path runs it), with the CPU of the sending loop's thread alone.
//
// Run as root: the benchmark moves itself into a network namespace of its own, where 1 % loss is
// an iptables "statistic" rule dropping incoming packets on lo (the same rule for both
// transports, both directions). Its loopback is first made link-like (MTU 1500, one segment per
// packet: no 64 KiB GSO packets), so that kernel TCP loses 1 % of 1,448-byte segments as the
// engine loses 1 % of its 1,436-byte datagrams; kernel TCP is also measured on the native
// loopback (MTU 65536 with GSO) for reference. Without root only the 0 % rows are measured, on
// the host's loopback.
//
//   lwtcp_bench [--mib0 N] [--mib1 N] [--repeat N]
//     --mib0   MiB per transfer at 0 % loss (default 256)
//     --mib1   MiB per transfer at 1 % loss (default 64)
//     --repeat transfers per row; the median row is reported (default 3)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LWTCPClient.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UVUtils.h"
#include "bench/BenchRows.h"
#include "bench/BenchStats.h"
#include "lwip/src/core/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1024 * 1024;
constexpr size_t kFramePayload = 65536;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    double senderCpu = 0;  // the sending loop's thread alone (TCP over UDP)
    uint64_t bytes = 0;
    bool ok = false;
    double goodput() const { return seconds > 0 ? static_cast<double>(bytes) / MiB / seconds : 0; }
    double cpuPerMiB() const {
        return bytes > 0 ? cpu * 1000.0 / (static_cast<double>(bytes) / MiB) : 0;
    }
    double senderCpuPerMiB() const {
        return bytes > 0 ? senderCpu * 1000.0 / (static_cast<double>(bytes) / MiB) : 0;
    }
};

// --- TCP over UDP
// ---------------------------------------------------------------------------------

// One end on its own loop thread. The receiver listens and counts frame payload bytes; the
// sender connects and keeps the stream fed, pausing at the high callback. tuned: both ends tuned
// for wide-area paths, as the STUN-over-UDP path is (segments leave in batches).
Result runLwtcp(uint64_t bytes, bool tuned) {
    std::promise<uint16_t> portRx, portTx;
    auto portRxF = portRx.get_future();
    auto portTxF = portTx.get_future();
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    Clock::time_point start, end;
    std::atomic<bool> started{false};
    double senderCpu = 0;

    auto runLoop = [&](uv_loop_t* loop, std::function<void()> onStop) {
        Timer stopper(loop);
        stopper.onExpire = [&] {
            if (done.load() || failed.load())
                uv_stop(loop);
        };
        stopper.start(2, 2);
        uv_run(loop, UV_RUN_DEFAULT);
        stopper.stop();
        onStop();
    };

    std::thread rx([&] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        auto* udp = new CUDPClient(&loop, InetAddress("127.0.0.1", 0));
        portRx.set_value(udp->getLocalAddress().hostPort);
        const uint16_t peer = portTxF.get();
        auto client = std::make_unique<LWTCPClient>(&loop, udp, InetAddress("127.0.0.1", peer));
        uint64_t received = 0;
        client->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
            received += static_cast<uint64_t>(p.GetLength());
            if (received >= bytes && !done.load()) {
                end = Clock::now();
                done = true;
            }
        };
        client->disconnectCallback = [&](const BaseReliableClient*) { failed = true; };
        client->acceptedCallback = [](LWTCPClient* c) { c->EnableReading(); };
        if (tuned)
            client->TuneForWideArea();
        client->Listen();
        runLoop(&loop, [&] { client.reset(); });
        uv_run_enhance(&loop, [] {});
    });

    std::thread tx([&] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        auto* udp = new CUDPClient(&loop, InetAddress("127.0.0.1", 0));
        portTx.set_value(udp->getLocalAddress().hostPort);
        const uint16_t peer = portRxF.get();
        const InetAddress peerAddress("127.0.0.1", peer);
        auto client = std::make_unique<LWTCPClient>(&loop, udp, peerAddress);
        std::vector<char> frame(kFramePayload, 'x');
        uint64_t sent = 0;
        bool paused = false, pumping = false;
        std::function<void()> pump = [&] {
            if (pumping)
                return;
            pumping = true;
            while (!paused && sent < bytes) {
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(kFramePayload, bytes - sent));
                sent += n;
                client->SendBasePacket(1, n, frame.data());
            }
            pumping = false;
        };
        client->highWaterMarkCallback = [&] { paused = true; };
        client->lowWaterMarkCallback = [&] {
            paused = false;
            pump();
        };
        client->disconnectCallback = [&](const BaseReliableClient*) { failed = true; };
        client->connectedCallback = [&](BaseReliableClient*) {
            start = Clock::now();
            started = true;
            pump();
        };
        if (tuned)
            client->TuneForWideArea();
        const double cpu0 = vbbench::threadCpuSeconds();
        client->Connect(peerAddress);
        runLoop(&loop, [&] { client.reset(); });
        senderCpu = vbbench::threadCpuSeconds() - cpu0;
        uv_run_enhance(&loop, [] {});
    });

    const double cpu0 = cpuSeconds();
    rx.join();
    tx.join();
    Result r;
    r.cpu = cpuSeconds() - cpu0;
    r.ok = done.load() && !failed.load() && started.load();
    r.bytes = bytes;
    r.seconds = r.ok ? std::chrono::duration<double>(end - start).count() : 0;
    r.senderCpu = senderCpu;
    return r;
}

// --- Kernel TCP
// -----------------------------------------------------------------------------------

void tune(int fd) {
    const int buf = static_cast<int>(lwtcp::kTcpWnd);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    const char cc[] = "cubic";
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, sizeof(cc) - 1) != 0) {
        std::perror("TCP_CONGESTION cubic");
    }
}

Result runKernelTcp(uint64_t bytes) {
    Result r;
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    tune(ls);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return r;
    }
    socklen_t len = sizeof(addr);
    getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);

    Clock::time_point start, end;
    std::atomic<bool> ok{false};
    const double cpu0 = cpuSeconds();
    std::thread rx([&] {
        const int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            return;
        std::vector<char> buf(kFramePayload);
        uint64_t got = 0;
        while (got < bytes) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<uint64_t>(n);
        }
        end = Clock::now();
        ok = got >= bytes;
        close(fd);
    });
    std::thread tx([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        tune(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            return;
        }
        start = Clock::now();
        std::vector<char> buf(kFramePayload, 'x');
        uint64_t sent = 0;
        while (sent < bytes) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
            const ssize_t n = send(fd, buf.data(), want, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<uint64_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
    });
    tx.join();
    rx.join();
    close(ls);
    r.cpu = cpuSeconds() - cpu0;
    r.ok = ok.load();
    r.bytes = bytes;
    r.seconds = r.ok ? std::chrono::duration<double>(end - start).count() : 0;
    return r;
}

// --- Network namespace and loss
// -------------------------------------------------------------------

bool enterNamespace() {
    if (geteuid() != 0)
        return false;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

bool setLinkLike(bool linkLike) {
    return std::system(linkLike
                           ? "ip link set lo mtu 1500 gso_max_size 1500 gso_max_segs 1"
                           : "ip link set lo mtu 65536 gso_max_size 65536 gso_max_segs 65535") == 0;
}

bool setLoss(bool on) {
    const char* rule = "INPUT -i lo -m statistic --mode random --probability 0.01 -j DROP";
    const std::string cmd = std::string("iptables ") + (on ? "-A " : "-D ") + rule;
    return std::system(cmd.c_str()) == 0;
}

Result median(std::vector<Result> runs) {
    std::vector<Result> good;
    for (const auto& r : runs) {
        if (r.ok)
            good.push_back(r);
    }
    if (good.empty())
        return runs.front();
    std::sort(good.begin(), good.end(),
              [](const Result& a, const Result& b) { return a.goodput() < b.goodput(); });
    return good[good.size() / 2];
}

void row(const char* transport, const char* loss, const Result& r) {
    if (!r.ok) {
        std::printf("%-34s %5s   failed\n", transport, loss);
        return;
    }
    std::printf("%-34s %5s %8.0f %9.3f %11.1f %12.2f\n", transport, loss,
                static_cast<double>(r.bytes) / MiB, r.seconds, r.goodput(), r.cpuPerMiB());
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib0 = 256, mib1 = 64;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mib0")
            mib0 = std::strtoull(argv[i + 1], nullptr, 10);
        if (key == "--mib1")
            mib1 = std::strtoull(argv[i + 1], nullptr, 10);
        if (key == "--repeat")
            repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    const bool isolated = enterNamespace();
    if (!isolated) {
        std::printf("not root: running in the current network namespace, 0 %% loss only\n");
    }

    auto measure = [&](auto fn, uint64_t bytes) {
        std::vector<Result> runs;
        for (int i = 0; i < repeat; ++i)
            runs.push_back(fn(bytes));
        return median(runs);
    };

    std::printf("%-34s %5s %8s %9s %11s %12s\n", "transport", "loss", "MiB", "seconds", "MiB/s",
                "CPU ms/MiB");
    const auto plain = [](uint64_t bytes) { return runLwtcp(bytes, false); };
    const auto tuned = [](uint64_t bytes) { return runLwtcp(bytes, true); };
    const bool linkLike = isolated && setLinkLike(true);
    const Result lw0 = measure(plain, mib0 * MiB);
    row("LWTCPClient over UDP", "0%", lw0);
    const Result tuned0 = measure(tuned, mib0 * MiB);
    row("LWTCPClient over UDP, tuned", "0%", tuned0);
    const Result k0 = measure(runKernelTcp, mib0 * MiB);
    row(linkLike ? "kernel TCP (cubic), lo MTU 1500" : "kernel TCP (cubic)", "0%", k0);

    Result lw1, k1, n0, n1;
    if (isolated && setLoss(true)) {
        lw1 = measure(plain, mib1 * MiB);
        row("LWTCPClient over UDP", "1%", lw1);
        k1 = measure(runKernelTcp, mib1 * MiB);
        row(linkLike ? "kernel TCP (cubic), lo MTU 1500" : "kernel TCP (cubic)", "1%", k1);
        setLoss(false);
    }
    if (linkLike && setLinkLike(false)) {
        n0 = measure(runKernelTcp, mib0 * MiB);
        row("kernel TCP (cubic), native lo", "0%", n0);
        if (setLoss(true)) {
            n1 = measure(runKernelTcp, mib1 * MiB);
            row("kernel TCP (cubic), native lo", "1%", n1);
            setLoss(false);
        }
    }

    // Goodput rows (no target is set for this comparison), then CPU per MiB.
    auto ratios = [](const std::string& what, const Result& lw, const Result& k) {
        if (!lw.ok || !k.ok)
            return;
        vbbench::printRow({"goodput, " + what, lw.goodput(), k.goodput(), "MiB/s"});
        vbbench::printRow({"CPU per MiB, " + what, lw.cpuPerMiB(), k.cpuPerMiB(), "ms"});
    };
    std::printf("\nLWTCPClient (ours) against kernel TCP (reference):\n");
    vbbench::printHeader();
    const std::string near = linkLike ? "lo MTU 1500" : "loopback";
    ratios(near + ", 0% loss", lw0, k0);
    ratios(near + ", 1% loss", lw1, k1);
    ratios("native lo, 0% loss", lw0, n0);
    ratios("native lo, 1% loss", lw1, n1);
    // The sending loop's own thread (engine, datagram queue, system calls), which depends less on
    // the machine's load than the rates and the whole process do.
    std::printf(
        "\nCPU ms per MiB of the sending loop's thread at 0%% loss: untuned %.2f, tuned %.2f\n",
        lw0.senderCpuPerMiB(), tuned0.senderCpuPerMiB());
    return lw0.ok && k0.ok ? 0 : 1;
}
