// Throughput and added round-trip latency through a port mapped by the M2M tunnel (two kit
// endpoints on two loop threads joined by a loopback TCP test path, AES-128-CBC on every byte),
// next to a plain socat TCP forward and direct loopback, measured in the same run.
//
// Usage: m2m_tunnel_bench [bytes per throughput run (MiB)] [round trips]
// Prints a table and machine-readable lines "+R:<target>:<MB/s>:<mean rtt us>:<p99 rtt us>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "LocalServices.h"
#include "TunnelPair.h"
#include "bench/BenchRows.h"
#include "bench/m2m_tunnel/BulkTransfer.h"
#include "tests/support/FreePort.h"

// Starts a bulk sink and an echo service in this process, then reaches each of them by three
// routes: straight, through a socat child, and through a mapped port of the tunnel pair. Each
// route gives one row, with throughput from the shared bulk transfer and latency from one-byte
// ping-pongs. The pair has to be established before ports are mapped on it, and the services come
// first because every route needs their port numbers. The rows are measured one after another, so
// the routes do not compete with each other, and the socat and direct rows then serve as the
// references for the printed ratios and differences.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using m2mbench::sink;
using m2mbench::throughput;

// Turns off Nagle's algorithm, which can hold back a small write while earlier data is still
// unacknowledged and would then add waiting time to the latency figures.
void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// All zeros stand for no measurement, since roundTrips returns this default when it cannot connect
// or gets no sample.
struct Rtt {
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
};

// One-byte ping-pong over one connection.
Rtt roundTrips(uint16_t port, int count) {
    Rtt out;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return out;
    noDelay(fd);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    char byte = 'p';
    // Runs 200 rounds more than asked for, so that count samples remain once the warm-up rounds
    // are dropped. A failed send or receive ends the loop early, and the figures then come from
    // the samples taken so far.
    for (int i = 0; i < count + 200; ++i) {
        const auto start = Clock::now();
        if (!sendAll(fd, &byte, 1) || !recvAll(fd, &byte, 1))
            break;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= 200)
            samples.push_back(us);  // the first ones warm up
    }
    ::close(fd);
    if (samples.empty())
        return out;
    double sum = 0;
    for (double s : samples)
        sum += s;
    out.meanUs = sum / static_cast<double>(samples.size());
    std::sort(samples.begin(), samples.end());
    // Both indexes rely on the sort above and stay below the size for any non-empty set: 20000
    // samples give index 10000 here and 19800 for p99.
    out.p50Us = samples[samples.size() / 2];
    out.p99Us = samples[samples.size() * 99 / 100];
    return out;
}

// The option is set per socket, so the service's accepted end needs it as well as the client end
// in roundTrips.
void echoNoDelay(int fd) {
    noDelay(fd);
    LocalService::echo(fd);
}

// socat forwarding 127.0.0.1:<listen> to 127.0.0.1:<target>, one child per connection.
class Socat {
  public:
    Socat(uint16_t target) : port_(vbtest::freeLoopbackPort()) {
        const std::string listen =
            "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string connect = "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay";
        const std::string listenNoDelay = listen + ",nodelay";
        // The strings behind these pointers are locals that live until the constructor ends, so
        // they outlast the spawn call; the casts are there because posix_spawnp takes non-const
        // argument pointers.
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listenNoDelay.c_str()),
                        const_cast<char*>(connect.c_str()), nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
        // At most 200 tries with 10 ms pauses, about 2 s of sleeping. A successful probe is closed
        // at once, so it carries no payload.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {  // until it listens
            const int fd = connectLoopback(port_);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Socat() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Tells that the spawn succeeded, not that the port answered: the constructor also returns
    // normally when its probes run out.
    bool ok() const { return pid_ > 0; }
    uint16_t port() const { return port_; }

  private:
    uint16_t port_;
    pid_t pid_ = -1;
};

struct Row {
    const char* name;
    double bytesPerSecond;
    Rtt rtt;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
    // MiB to bytes: the default 2048 becomes 2147483648.
    const uint64_t total = mib << 20;
    ::signal(SIGPIPE, SIG_IGN);

    // Declared before the pair and the socat children, so at exit those are destroyed first and
    // the services they forward to go last.
    LocalService bulk(&sink);
    LocalService echo(&echoNoDelay);

    Config::ResetForTesting();
    TunnelPair pair;
    if (!pair.establishDirect()) {
        std::fprintf(stderr, "tunnel establishment failed\n");
        return 1;
    }
    const uint16_t tunnelBulk = pair.mapPort(bulk.port());
    const uint16_t tunnelEcho = pair.mapPort(echo.port());
    Socat socatBulk(bulk.port());
    Socat socatEcho(echo.port());
    if (!socatBulk.ok() || !socatEcho.ok()) {
        std::fprintf(stderr, "socat could not be started\n");
        return 1;
    }

    std::vector<Row> rows;
    // Braced initializers are evaluated left to right, so the bulk runs of a row finish before its
    // round trips start. The rows are later picked by index, so this order must stay direct,
    // socat, tunnel.
    rows.push_back({"direct", throughput(bulk.port(), total, 3), roundTrips(echo.port(), trips)});
    rows.push_back(
        {"socat", throughput(socatBulk.port(), total, 3), roundTrips(socatEcho.port(), trips)});
    rows.push_back({"tunnel", throughput(tunnelBulk, total, 3), roundTrips(tunnelEcho, trips)});

    // References into the vector are taken only after the last push_back, which could otherwise
    // move the rows.
    const Row& direct = rows[0];
    const Row& socat = rows[1];
    std::printf("%-8s %12s %14s %12s %12s %12s %18s\n", "target", "MB/s", "x socat MB/s",
                "rtt mean us", "rtt p50 us", "rtt p99 us", "added rtt mean us");
    for (const Row& row : rows) {
        // Rates are in decimal megabytes although the size is given in MiB: 2147483648 bytes in
        // one second print as 2147.5. The last column subtracts the direct mean, so means of 65 us
        // for a route and 20 us direct show 45.0, and the direct row itself shows 0.0.
        std::printf("%-8s %12.1f %14.3f %12.1f %12.1f %12.1f %18.1f\n", row.name,
                    row.bytesPerSecond / 1e6, row.bytesPerSecond / socat.bytesPerSecond,
                    row.rtt.meanUs, row.rtt.p50Us, row.rtt.p99Us,
                    row.rtt.meanUs - direct.rtt.meanUs);
    }
    for (const Row& row : rows) {
        std::printf("+R:%s:%.1f:%.1f:%.1f\n", row.name, row.bytesPerSecond / 1e6, row.rtt.meanUs,
                    row.rtt.p99Us);
    }
    const Row& tunnel = rows[2];
    std::printf("\n");
    vbbench::printHeader();
    vbbench::printRow({"throughput, tunnel vs socat", tunnel.bytesPerSecond / 1e6,
                       socat.bytesPerSecond / 1e6, "MB/s"});
    vbbench::printRow(
        {"round trip mean, tunnel vs socat", tunnel.rtt.meanUs, socat.rtt.meanUs, "us"});
    vbbench::printRow({"round trip p99, tunnel vs socat", tunnel.rtt.p99Us, socat.rtt.p99Us, "us"});
    return 0;
}
