// netc_udp_relay: a user-space UDP relay between two endpoints on 127.0.0.1 that drops,
// duplicates and reorders datagrams.
//
//   netc_udp_relay --a PORT --b PORT [--loss P] [--dup P] [--reorder P] [--seed N]
//
// It binds two sockets on 127.0.0.1 (ephemeral ports) and prints "ports <sideA> <sideB>": A's
// peer address is sideA, B's is sideB. A datagram arriving on sideA goes out of sideB to B's
// port and the other way round. Each datagram is dropped with probability P(loss); otherwise
// sent twice with P(dup); a datagram chosen with P(reorder) is held back and sent after the
// next one of its direction (or after 5 ms). Commands on standard input, one per line: "cut"
// (drop everything), "uncut", "stats" (prints "stats <forwarded> <dropped> <duplicated>
// <reordered>"), "quit". Every loop is bounded by its input; the process ends on "quit" or when
// standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Held {
    std::vector<uint8_t> bytes;
    int heldAtMs = 0;
};

int bindLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    *port = ntohs(a.sin_port);
    return fd;
}

int nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t portA = 0;
    uint16_t portB = 0;
    double loss = 0;
    double dup = 0;
    double reorder = 0;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--a") {
            portA = static_cast<uint16_t>(std::atoi(value));
        } else if (key == "--b") {
            portB = static_cast<uint16_t>(std::atoi(value));
        } else if (key == "--loss") {
            loss = std::atof(value);
        } else if (key == "--dup") {
            dup = std::atof(value);
        } else if (key == "--reorder") {
            reorder = std::atof(value);
        } else if (key == "--seed") {
            seed = static_cast<unsigned>(std::atoi(value));
        }
    }
    uint16_t sideA = 0;
    uint16_t sideB = 0;
    const int fdA = bindLoopback(&sideA);
    const int fdB = bindLoopback(&sideB);
    if (fdA < 0 || fdB < 0 || portA == 0 || portB == 0) {
        std::fprintf(stderr, "netc_udp_relay: bad arguments or sockets\n");
        return 2;
    }
    std::printf("ports %u %u\n", sideA, sideB);
    std::fflush(stdout);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    bool cut = false;
    unsigned long forwarded = 0;
    unsigned long dropped = 0;
    unsigned long duplicated = 0;
    unsigned long reordered = 0;
    std::optional<Held> held[2];  // per direction: 0 = A to B, 1 = B to A
    const int outFd[2] = {fdB, fdA};
    sockaddr_in to[2]{};
    for (int d = 0; d < 2; ++d) {
        to[d].sin_family = AF_INET;
        to[d].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[d].sin_port = htons(d == 0 ? portB : portA);
    }
    auto emit = [&](int d, const std::vector<uint8_t>& bytes) {
        sendto(outFd[d], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to[d]),
               sizeof to[d]);
        ++forwarded;
    };
    std::string line;
    for (;;) {
        pollfd fds[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(fds, 3, 2);
        const int now = nowMs();
        for (int d = 0; d < 2; ++d) {
            if (held[d] && now - held[d]->heldAtMs >= 5) {
                emit(d, held[d]->bytes);
                held[d].reset();
            }
        }
        for (int d = 0; d < 2; ++d) {
            if ((fds[d].revents & POLLIN) == 0) {
                continue;
            }
            uint8_t buffer[2048];
            // Drain what is queued now, bounded by one pass's worth.
            for (int n = 0; n < 256; ++n) {
                const ssize_t got = recv(fds[d].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    break;
                }
                std::vector<uint8_t> bytes(buffer, buffer + got);
                if (cut || unit(rng) < loss) {
                    ++dropped;
                    continue;
                }
                const int copies = unit(rng) < dup ? 2 : 1;
                duplicated += copies - 1;
                for (int c = 0; c < copies; ++c) {
                    if (!held[d] && unit(rng) < reorder) {
                        held[d] = Held{bytes, now};
                        ++reordered;
                        continue;
                    }
                    emit(d, bytes);
                    if (held[d]) {
                        emit(d, held[d]->bytes);
                        held[d].reset();
                    }
                }
            }
        }
        if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            char chunk[256];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                return 0;
            }
            line.append(chunk, static_cast<size_t>(got));
            size_t eol;
            while ((eol = line.find('\n')) != std::string::npos) {
                const std::string command = line.substr(0, eol);
                line.erase(0, eol + 1);
                if (command == "cut") {
                    cut = true;
                    std::printf("ok\n");
                } else if (command == "uncut") {
                    cut = false;
                    std::printf("ok\n");
                } else if (command == "stats") {
                    std::printf("stats %lu %lu %lu %lu\n", forwarded, dropped, duplicated,
                                reordered);
                } else if (command == "quit") {
                    return 0;
                } else {
                    std::printf("error\n");
                }
                std::fflush(stdout);
            }
        }
    }
}
