// vb_impairment_relay: a relay on loopback that impairs what it forwards, for tests of protocols
// over a bad link. Started and driven by vbtest::RelayProcess (tests/support/RelayProcess.h).
//
//   vb_impairment_relay --a [127.x.y.z:]PORT --b [127.x.y.z:]PORT [options]     (UDP)
//   vb_impairment_relay --tcp --b [127.x.y.z:]PORT [options]                     (TCP)
//     --loss P --dup P --reorder P    shares of datagrams dropped, sent twice, held back (UDP)
//     --delay-ms N                    every datagram or chunk waits N ms
//     --reorder-ms N                  a held-back datagram waits 1 us to N ms more (default 5)
//     --rate BYTES_PER_S              each direction forwards at most this many bytes a second
//     --seed S                        the seed of every random choice (default 1)
//
// UDP: binds two sockets on 127.0.0.1 with ports the system picks, RA facing endpoint a and RB
// facing b, and prints "ports <RA> <RB>". A datagram arriving at RA is sent from RB to b; one
// arriving at RB is sent from RA to a. At most 20,000 datagrams wait at a time; more are dropped.
// TCP: listens on 127.0.0.1 (prints "ports <RA> 0"); each connection accepted there gets its own
// connection to b, and bytes flow both ways (an end's close is passed on once its bytes are).
// At most 4 MiB wait per direction; beyond that the relay stops reading that side.
//
// Commands on standard input, one per line, each answered with one line:
//   cut      nothing passes (UDP: dropped; TCP: held, as on a dead link)  -> "ok"
//   uncut    passing again                                                -> "ok"
//   reset    TCP: every relayed connection is reset                       -> "ok"
//   stats    "stats <forwarded> <dropped> <duplicated> <reordered>" (datagrams, or TCP chunks)
//   quit     ends the relay (so does the end of standard input or SIGTERM)
// Every loop is bounded by its input; waits are poll() with the next due time as deadline.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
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

// "PORT" (on 127.0.0.1) or "127.x.y.z:PORT"; loopback only.
bool parseEndpoint(const std::string& text, sockaddr_in& out) {
    std::string host = "127.0.0.1";
    std::string port = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.rfind("127.", 0) != 0)
        return false;
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1)
        return false;
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || value <= 0 || value > 65535)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(value));
    return true;
}

int bindLoopback(int type, uint16_t& port) {
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

struct Options {
    double loss = 0, dup = 0, reorder = 0;
    uint64_t delayUs = 0, reorderUs = 5000, seed = 1;
    double rate = 0;  // bytes per second, 0 = unlimited
};

struct Stats {
    unsigned long forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
};

// The earliest time a direction may send n more bytes at the configured rate.
struct Pacer {
    uint64_t freeAtUs = 0;
    uint64_t next(const Options& o, uint64_t earliest, size_t n) {
        if (o.rate <= 0)
            return earliest;
        const uint64_t at = std::max(earliest, freeAtUs);
        freeAtUs = at + static_cast<uint64_t>(static_cast<double>(n) * 1e6 / o.rate);
        return at;
    }
};

class UdpRelay {
  public:
    UdpRelay(const Options& o, int fdA, int fdB, sockaddr_in a, sockaddr_in b)
        : o_(o), rng_(o.seed), fd_{fdA, fdB}, to_{a, b} {}

    void addPollFds(std::vector<pollfd>& fds) const {
        fds.push_back({fd_[0], POLLIN, 0});
        fds.push_back({fd_[1], POLLIN, 0});
    }
    // side 0 = a datagram from a (goes out of RB to b), 1 = from b.
    void onReadable(const pollfd* fds, bool cut, Stats& st) {
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN))
                continue;
            for (int burst = 0; burst < 256; ++burst) {
                const ssize_t n = recv(fd_[side], buf_.data(), buf_.size(), 0);
                if (n <= 0)
                    break;
                schedule(side == 0 ? 1 : 0, static_cast<size_t>(n), cut, st);
            }
        }
    }
    void flush(uint64_t now, Stats& st) {
        while (!queue_.empty() && queue_.begin()->first / 64 <= now) {
            const Pending& p = queue_.begin()->second;
            sendto(fd_[p.outSide], p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to_[p.outSide]), sizeof(sockaddr_in));
            ++st.forwarded;
            queue_.erase(queue_.begin());
        }
    }
    bool nextDue(uint64_t& due) const {
        if (queue_.empty())
            return false;
        due = queue_.begin()->first / 64;
        return true;
    }

  private:
    struct Pending {
        int outSide;
        std::vector<char> bytes;
    };
    void schedule(int outSide, size_t n, bool cut, Stats& st) {
        if (cut || coin() < o_.loss) {
            ++st.dropped;
            return;
        }
        const int copies = coin() < o_.dup ? 2 : 1;
        st.duplicated += static_cast<unsigned long>(copies - 1);
        for (int c = 0; c < copies; ++c) {
            if (queue_.size() >= kMaxQueued) {
                ++st.dropped;
                return;
            }
            uint64_t at = nowUs() + o_.delayUs;
            if (o_.reorder > 0 && coin() < o_.reorder) {
                at += 1 + rng_() % (o_.reorderUs + 1);
                ++st.reordered;
            }
            at = pacer_[outSide].next(o_, at, n);
            // Equal times keep their arrival order.
            queue_.emplace(at * 64 + (order_++ % 64),
                           Pending{outSide, std::vector<char>(buf_.data(), buf_.data() + n)});
        }
    }
    double coin() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    static constexpr size_t kMaxQueued = 20000;
    Options o_;
    std::mt19937_64 rng_;
    int fd_[2];
    sockaddr_in to_[2];
    Pacer pacer_[2];
    std::multimap<uint64_t, Pending> queue_;
    uint64_t order_ = 0;
    std::vector<char> buf_ = std::vector<char>(65536);
};

class TcpRelay {
  public:
    TcpRelay(const Options& o, int listenFd, sockaddr_in target)
        : o_(o), listenFd_(listenFd), target_(target) {}
    ~TcpRelay() {
        for (auto& c : conns_)
            closeConn(*c, false);
    }

    void addPollFds(std::vector<pollfd>& fds, bool cut) {
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto& c : conns_) {
            for (int s = 0; s < 2; ++s) {
                short ev = 0;
                Dir& in = c->dir[s];
                if (!cut && !in.eof && in.queued < kMaxQueued)
                    ev |= POLLIN;
                Dir& out = c->dir[1 - s];  // what goes out of side s
                if (!cut && !out.chunks.empty() && out.chunks.front().due <= nowUs())
                    ev |= POLLOUT;
                // A side with nothing to wait for is left out (a closed end would wake poll).
                fds.push_back({ev ? c->fd[s] : -1, ev, 0});
            }
        }
        polledConns_ = conns_.size();
    }

    // fds: what the last addPollFds appended, in its order.
    void onEvents(const pollfd* fds, bool cut, Stats& st) {
        size_t i = 1;
        for (size_t k = 0; k < polledConns_; ++k) {
            Conn& c = *conns_[k];
            for (int s = 0; s < 2; ++s, ++i) {
                if (!c.dead && !cut && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    readSide(c, s);
            }
        }
        if (fds[0].revents & POLLIN)
            acceptOne();
        flush(st, cut);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Conn>& c) { return c->dead; }),
                     conns_.end());
    }

    void flush(Stats& st, bool cut) {
        if (cut)
            return;
        const uint64_t now = nowUs();
        for (auto& c : conns_) {
            for (int d = 0; d < 2 && !c->dead; ++d) {
                Dir& dir = c->dir[d];
                const int outFd = c->fd[1 - d];
                while (!dir.chunks.empty() && dir.chunks.front().due <= now) {
                    Chunk& ch = dir.chunks.front();
                    const ssize_t n = send(outFd, ch.bytes.data() + ch.sent,
                                           ch.bytes.size() - ch.sent, MSG_NOSIGNAL);
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                        break;
                    if (n < 0) {
                        closeConn(*c, true);
                        break;
                    }
                    ch.sent += static_cast<size_t>(n);
                    if (ch.sent < ch.bytes.size())
                        break;
                    dir.queued -= ch.bytes.size();
                    dir.chunks.pop_front();
                    ++st.forwarded;
                }
                if (!c->dead && dir.eof && dir.chunks.empty() && !dir.shutDown) {
                    shutdown(outFd, SHUT_WR);
                    dir.shutDown = true;
                }
            }
            if (!c->dead && c->dir[0].shutDown && c->dir[1].shutDown)
                closeConn(*c, false);
        }
    }

    void resetAll() {
        for (auto& c : conns_)
            closeConn(*c, true);
        conns_.clear();
    }

    bool nextDue(uint64_t& due) const {
        bool any = false;
        for (auto& c : conns_)
            for (auto& d : c->dir)
                if (!d.chunks.empty() && (!any || d.chunks.front().due < due)) {
                    due = d.chunks.front().due;
                    any = true;
                }
        return any;
    }

  private:
    struct Chunk {
        uint64_t due;
        std::vector<char> bytes;
        size_t sent = 0;
    };
    struct Dir {  // bytes read from one side, waiting to go out of the other
        std::deque<Chunk> chunks;
        size_t queued = 0;
        bool eof = false;
        bool shutDown = false;
        Pacer pacer;
    };
    struct Conn {
        int fd[2] = {-1, -1};  // 0 = accepted from a, 1 = connected to b
        Dir dir[2];            // dir[s]: read from side s
        bool dead = false;
    };

    void acceptOne() {
        const int a = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a < 0)
            return;
        const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A loopback connect completes or fails at once.
        if (b < 0 ||
            connect(b, reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) != 0) {
            if (b >= 0)
                close(b);
            abortFd(a);
            return;
        }
        fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<Conn>();
        c->fd[0] = a;
        c->fd[1] = b;
        conns_.push_back(std::move(c));
    }

    void readSide(Conn& c, int s) {
        Dir& dir = c.dir[s];
        if (dir.eof)
            return;
        const ssize_t n = recv(c.fd[s], buf_.data(), buf_.size(), 0);
        if (n == 0) {
            dir.eof = true;
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                closeConn(c, true);  // a reset end resets the other
            return;
        }
        const size_t len = static_cast<size_t>(n);
        const uint64_t due = dir.pacer.next(o_, nowUs() + o_.delayUs, len);
        dir.chunks.push_back(Chunk{due, std::vector<char>(buf_.data(), buf_.data() + len)});
        dir.queued += len;
    }

    static void abortFd(int fd) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
    }

    void closeConn(Conn& c, bool reset) {
        for (int& fd : c.fd) {
            if (fd < 0)
                continue;
            if (reset)
                abortFd(fd);
            else
                close(fd);
            fd = -1;
        }
        c.dead = true;
    }

    static constexpr size_t kMaxQueued = 4u << 20;
    Options o_;
    int listenFd_;
    sockaddr_in target_;
    std::vector<std::unique_ptr<Conn>> conns_;
    size_t polledConns_ = 0;
    std::vector<char> buf_ = std::vector<char>(65536);
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    sockaddr_in endA{}, endB{};
    bool haveA = false, haveB = false, tcp = false, bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--tcp") {
            tcp = true;
            continue;
        }
        if (i + 1 >= argc) {
            bad = true;
            break;
        }
        const std::string value = argv[++i];
        if (key == "--a") {
            haveA = parseEndpoint(value, endA);
        } else if (key == "--b") {
            haveB = parseEndpoint(value, endB);
        } else if (key == "--loss") {
            o.loss = std::atof(value.c_str());
        } else if (key == "--dup") {
            o.dup = std::atof(value.c_str());
        } else if (key == "--reorder") {
            o.reorder = std::atof(value.c_str());
        } else if (key == "--delay-ms") {
            o.delayUs = std::strtoull(value.c_str(), nullptr, 10) * 1000u;
        } else if (key == "--reorder-ms") {
            o.reorderUs = std::strtoull(value.c_str(), nullptr, 10) * 1000u;
        } else if (key == "--rate") {
            o.rate = std::atof(value.c_str());
        } else if (key == "--seed") {
            o.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            bad = true;
        }
    }
    if (bad || !haveB || (!tcp && !haveA)) {
        std::fprintf(stderr,
                     "usage: %s [--tcp] [--a [127.x.y.z:]PORT] --b [127.x.y.z:]PORT [options]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<UdpRelay> udp;
    std::unique_ptr<TcpRelay> tcpRelay;
    uint16_t portA = 0, portB = 0;
    if (tcp) {
        const int fd = bindLoopback(SOCK_STREAM, portA);
        if (fd < 0) {
            std::perror("vb_impairment_relay: listen");
            return 1;
        }
        tcpRelay = std::make_unique<TcpRelay>(o, fd, endB);
    } else {
        const int fdA = bindLoopback(SOCK_DGRAM, portA);  // faces a
        const int fdB = bindLoopback(SOCK_DGRAM, portB);  // faces b
        if (fdA < 0 || fdB < 0) {
            std::perror("vb_impairment_relay: bind");
            return 1;
        }
        udp = std::make_unique<UdpRelay>(o, fdA, fdB, endA, endB);
    }
    std::printf("ports %u %u\n", portA, portB);
    std::fflush(stdout);

    Stats st;
    bool cut = false;
    std::string line;
    std::vector<pollfd> fds;
    while (!g_stop) {
        fds.clear();
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        if (udp)
            udp->addPollFds(fds);
        else
            tcpRelay->addPollFds(fds, cut);
        int timeoutMs = 100;
        uint64_t due = 0;
        if (!cut && (udp ? udp->nextDue(due) : tcpRelay->nextDue(due))) {
            const uint64_t now = nowUs();
            timeoutMs = due <= now
                            ? 0
                            : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 100));
        }
        if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (udp) {
            udp->onReadable(&fds[1], cut, st);
            udp->flush(nowUs(), st);
        } else {
            tcpRelay->onEvents(&fds[1], cut, st);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[256];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0)
                break;  // the test is done with us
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
                } else if (command == "reset") {
                    if (tcpRelay)
                        tcpRelay->resetAll();
                    std::printf("ok\n");
                } else if (command == "stats") {
                    std::printf("stats %lu %lu %lu %lu\n", st.forwarded, st.dropped, st.duplicated,
                                st.reordered);
                } else if (command == "quit") {
                    g_stop = 1;
                    std::printf("ok\n");
                } else {
                    std::printf("error unknown command\n");
                }
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
