// lwtcp_udp_relay: a UDP relay on loopback that impairs what it forwards (seeded loss,
// duplication, delay and reordering), for tests of TCP over UDP.
//
//   lwtcp_udp_relay --a 127.0.0.1:PA --b 127.0.0.1:PB [--loss P] [--dup P] [--reorder P]
//                   [--delay-ms N] [--reorder-ms N] [--seed S]
//
// Binds two sockets on 127.0.0.1 with ports the system picks: RA faces endpoint a, RB faces b.
// Prints "PORTS <RA> <RB>" on one line. A datagram arriving at RA is sent from RB to b; one
// arriving at RB is sent from RA to a. Ends when its standard input closes (the test holds the
// other end) or on SIGTERM. At most 20,000 datagrams wait at a time; more are dropped.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

uint64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool parseLoopback(const std::string& text, sockaddr_in& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = text.substr(0, colon);
    // Loopback only.
    if (host.rfind("127.", 0) != 0)
        return false;
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1)
        return false;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

int bindLoopback(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<char> bytes;
};

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in endA{}, endB{};
    bool haveA = false, haveB = false;
    double loss = 0, dup = 0, reorder = 0;
    uint64_t delayUs = 0, reorderUs = 3000, seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--a") {
            haveA = parseLoopback(value, endA);
        } else if (key == "--b") {
            haveB = parseLoopback(value, endB);
        } else if (key == "--loss") {
            loss = std::atof(value.c_str());
        } else if (key == "--dup") {
            dup = std::atof(value.c_str());
        } else if (key == "--reorder") {
            reorder = std::atof(value.c_str());
        } else if (key == "--delay-ms") {
            delayUs = std::strtoull(value.c_str(), nullptr, 10) * 1000u;
        } else if (key == "--reorder-ms") {
            reorderUs = std::strtoull(value.c_str(), nullptr, 10) * 1000u;
        } else if (key == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    if (!haveA || !haveB) {
        std::fprintf(stderr, "usage: %s --a 127.x.x.x:port --b 127.x.x.x:port [options]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGPIPE, SIG_IGN);

    uint16_t portA = 0, portB = 0;
    const int fdA = bindLoopback(portA);  // faces a
    const int fdB = bindLoopback(portB);  // faces b
    if (fdA < 0 || fdB < 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("PORTS %u %u\n", portA, portB);
    std::fflush(stdout);

    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::multimap<uint64_t, Pending> queue;
    constexpr size_t kMaxQueued = 20000;
    uint64_t order = 0;
    std::vector<char> buf(65536);

    auto schedule = [&](int fd, const sockaddr_in& to, const char* bytes, size_t n) {
        if (coin(rng) < loss)
            return;
        const int copies = coin(rng) < dup ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            if (queue.size() >= kMaxQueued)
                return;
            uint64_t at = nowUs() + delayUs;
            if (reorder > 0 && coin(rng) < reorder)
                at += 1 + rng() % (reorderUs + 1);
            // Equal times keep their arrival order.
            at = at * 64 + (order++ % 64);
            queue.emplace(at, Pending{fd, to, std::vector<char>(bytes, bytes + n)});
        }
    };

    while (!g_stop) {
        int timeoutMs = 100;
        if (!queue.empty()) {
            const uint64_t due = queue.begin()->first / 64;
            const uint64_t now = nowUs();
            timeoutMs = due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
        }
        pollfd fds[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Standard input closed (or anything arrived there): the test is done with us.
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                break;
        }
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN))
                continue;
            for (int burst = 0; burst < 256; ++burst) {
                const ssize_t n = recv(fds[side].fd, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                if (side == 0) {
                    schedule(fdB, endB, buf.data(), static_cast<size_t>(n));
                } else {
                    schedule(fdA, endA, buf.data(), static_cast<size_t>(n));
                }
            }
        }
        const uint64_t now = nowUs();
        while (!queue.empty() && queue.begin()->first / 64 <= now) {
            const Pending& p = queue.begin()->second;
            sendto(p.fd, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&p.to), sizeof(p.to));
            queue.erase(queue.begin());
        }
    }
    close(fdA);
    close(fdB);
    return 0;
}
