// vb_link_emulator: a wide-area link between two network namespaces, for tests and benchmarks of
// protocols over delay, a rate limit and loss (this kernel has no netem). Started and driven by
// vbtest::LinkEmulator (tests/support/LinkEmulator.h); usable by hand as well.
//
//   vb_link_emulator --a NS:DEV:ADDR/PREFIX --b NS:DEV:ADDR/PREFIX [options]
//     --mtu N                 MTU of both devices (default 1500)
//     --delay-ms D            one-way delay of each direction (fractions allowed)
//     --rate-mbit R           rate of each direction in Mbit/s of IP packets (0: unlimited)
//     --queue-bdp F           drop-tail queue in front of the rate limit, in bandwidth-delay
//                             products (rate x 2 x delay; default 1, at least 2 packets)
//     --queue-bytes N         the same in bytes (overrides --queue-bdp)
//     --loss P                share of packets dropped at random, before the queue
//     --burst P:R[:H]         burst loss (Gilbert-Elliott): P the chance to enter the bad
//                             state per packet, R the chance to leave it, H the loss there (1)
//     --reorder P             share of packets held back by up to --reorder-ms more, so that
//                             later packets overtake them
//     --reorder-ms N          (default 5)
//     --seed S                the seed of every random choice (default 1)
//
// It makes a TUN device DEV in each named namespace (/var/run/netns/NS), gives it ADDR/PREFIX,
// the MTU and brings it up; whatever the kernel of one namespace routes into its device comes
// out of the other's, one packet at a time, through: random and burst loss, then a serializer at
// the rate behind a drop-tail queue, then the delay line (held-back packets leave later). Each
// direction has a reader and a writer thread, at real-time priority when the system allows it,
// so other load adds no delay. The devices vanish when the program ends.
//
// Prints "ready" once both devices are up. Commands on standard input, one per line, each
// answered with one line:
//   set KEY VALUE   KEY: delay-ms, rate-mbit, queue-bdp, queue-bytes, loss, burst, reorder,
//                   reorder-ms (both directions; "ab-"/"ba-" before KEY: one direction) -> "ok"
//   stats           "stats" and, per direction (a to b, then b to a), the packets forwarded,
//                   lost at random, dropped by the queue, the bytes forwarded, and the most
//                   microseconds a packet left after its due time
//   quit            ends the program (so does the end of standard input or SIGTERM)
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Packets waiting in the delay line, at most (beyond this they are dropped as by the queue).
constexpr size_t kMaxInFlight = 200000;
constexpr size_t kMaxPacket = 65536;

struct Impairment {
    double delayMs = 0;
    double rateMbit = 0;
    double queueBdp = 1;
    double queueBytes = 0;  // 0: from queueBdp
    double loss = 0;
    double burstEnter = 0, burstLeave = 1, burstLoss = 1;
    double reorder = 0;
    double reorderMs = 5;
};

struct Packet {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
};

// One direction: packets read from `in` leave through `out`.
class Direction {
  public:
    Direction(int in, int out, int stopFd, int mtu, uint64_t seed)
        : in_(in), out_(out), stopFd_(stopFd), mtu_(mtu), rng_(seed) {}

    void set(const Impairment& i) {
        std::lock_guard lock(mu_);
        imp_ = i;
    }
    Impairment get() {
        std::lock_guard lock(mu_);
        return imp_;
    }
    void start() {
        reader_ = std::thread([this] { readLoop(); });
        writer_ = std::thread([this] { writeLoop(); });
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (reader_.joinable())
            reader_.join();
        if (writer_.joinable())
            writer_.join();
    }
    std::string stats() {
        std::lock_guard lock(mu_);
        std::ostringstream s;
        s << forwarded_ << ' ' << lost_ << ' ' << queueDropped_ << ' ' << bytes_ << ' '
          << worstLateUs_ << ' ' << refused_;
        return s.str();
    }

  private:
    static void realTime() {
        // Best effort: without the privilege the emulator still works, with more jitter.
        sched_param p{};
        p.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0)
            std::fprintf(stderr, "vb_link_emulator: no real-time priority\n");
    }

    // Under mu_: decides the packet's fate and, when it passes, queues it for the writer.
    void admit(std::vector<uint8_t>&& bytes, Clock::time_point now) {
        const Impairment& i = imp_;
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // Burst loss: the state moves first, then the packet meets it.
        if (i.burstEnter > 0) {
            if (bad_) {
                if (u(rng_) < i.burstLeave)
                    bad_ = false;
            } else if (u(rng_) < i.burstEnter) {
                bad_ = true;
            }
            if (bad_ && u(rng_) < i.burstLoss) {
                ++lost_;
                return;
            }
        }
        if (i.loss > 0 && u(rng_) < i.loss) {
            ++lost_;
            return;
        }
        Clock::time_point departure = now;
        if (i.rateMbit > 0) {
            const double bytesPerUs = i.rateMbit / 8.0;
            double limit = i.queueBytes;
            if (limit <= 0)
                limit = i.queueBdp * bytesPerUs * 2.0 * i.delayMs * 1000.0;
            limit = std::max(limit, 2.0 * mtu_);
            const double backlogUs =
                std::max(0.0, std::chrono::duration<double, std::micro>(busyUntil_ - now).count());
            if (backlogUs * bytesPerUs + static_cast<double>(bytes.size()) > limit) {
                ++queueDropped_;
                return;
            }
            const auto serialize = std::chrono::duration<double, std::micro>(
                static_cast<double>(bytes.size()) / bytesPerUs);
            busyUntil_ =
                std::max(busyUntil_, now) + std::chrono::duration_cast<Clock::duration>(serialize);
            departure = busyUntil_;
        }
        double extraMs = i.delayMs;
        if (i.reorder > 0 && u(rng_) < i.reorder)
            extraMs += u(rng_) * i.reorderMs;
        if (line_.size() >= kMaxInFlight) {
            ++queueDropped_;
            return;
        }
        Packet p{departure + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double, std::milli>(extraMs)),
                 std::move(bytes)};
        // Ordered by due time; only held-back packets land anywhere but at the end.
        auto at = line_.end();
        while (at != line_.begin() && std::prev(at)->due > p.due)
            --at;
        const bool first = at == line_.begin();
        line_.insert(at, std::move(p));
        if (first)
            cv_.notify_one();
    }

    void readLoop() {
        realTime();
        std::vector<uint8_t> buffer(kMaxPacket);
        pollfd fds[2] = {{in_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::read(in_, buffer.data(), buffer.size());
            if (n <= 0)
                continue;
            const auto now = Clock::now();
            std::lock_guard lock(mu_);
            if (stopping_)
                return;
            admit(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), now);
        }
    }

    void writeLoop() {
        realTime();
        std::unique_lock lock(mu_);
        for (;;) {
            if (stopping_)
                return;
            if (line_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto due = line_.front().due;
            const auto now = Clock::now();
            if (now < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            const auto late =
                std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
            worstLateUs_ = std::max<int64_t>(worstLateUs_, late);
            Packet p = std::move(line_.front());
            line_.pop_front();
            ++forwarded_;
            bytes_ += p.bytes.size();
            lock.unlock();
            const bool written = ::write(out_, p.bytes.data(), p.bytes.size()) ==
                                 static_cast<ssize_t>(p.bytes.size());
            lock.lock();
            if (!written)
                ++refused_;
        }
    }

    const int in_, out_, stopFd_, mtu_;
    std::mutex mu_;
    std::condition_variable cv_;
    Impairment imp_;
    std::mt19937_64 rng_;
    bool bad_ = false;
    bool stopping_ = false;
    Clock::time_point busyUntil_{};
    std::deque<Packet> line_;
    uint64_t forwarded_ = 0, lost_ = 0, queueDropped_ = 0, bytes_ = 0;
    int64_t worstLateUs_ = 0;
    uint64_t refused_ = 0;  // packets the receiving device did not take  // the latest a packet
                            // left after its due time
    std::thread reader_, writer_;
};

struct End {
    std::string ns, dev, address;
    int fd = -1;
};

bool parseEnd(const std::string& text, End* end) {
    const auto a = text.find(':');
    const auto b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    end->ns = text.substr(0, a);
    end->dev = text.substr(a + 1, b - a - 1);
    end->address = text.substr(b + 1);
    auto plain = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./") == std::string::npos;
    };
    return plain(end->ns) && plain(end->dev) && plain(end->address) && end->dev.size() < IFNAMSIZ;
}

// Creates the TUN device inside the named namespace (this thread enters it for the call).
int openTunIn(const End& end) {
    const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + end.ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, end.dev.c_str(), IFNAMSIZ - 1);
            if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (::setns(self, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "vb_link_emulator: cannot return to its namespace\n");
            std::exit(1);
        }
    }
    if (self >= 0)
        ::close(self);
    if (target >= 0)
        ::close(target);
    return fd;
}

bool number(const std::string& text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

// Applies KEY VALUE to an impairment; false when either is not understood.
bool apply(Impairment& i, const std::string& key, const std::string& value) {
    if (key == "burst") {
        double p = 0, r = 1, h = 1;
        std::string s = value;
        std::replace(s.begin(), s.end(), ':', ' ');
        std::istringstream in(s);
        if (!(in >> p >> r))
            return false;
        if (!(in >> h))
            h = 1;
        if (p > 1 || r > 1 || h > 1)
            return false;
        i.burstEnter = p;
        i.burstLeave = r;
        i.burstLoss = h;
        return true;
    }
    double v = 0;
    if (!number(value, &v))
        return false;
    if (key == "delay-ms")
        i.delayMs = v;
    else if (key == "rate-mbit")
        i.rateMbit = v;
    else if (key == "queue-bdp")
        i.queueBdp = v, i.queueBytes = 0;
    else if (key == "queue-bytes")
        i.queueBytes = v;
    else if (key == "loss" && v <= 1)
        i.loss = v;
    else if (key == "reorder" && v <= 1)
        i.reorder = v;
    else if (key == "reorder-ms")
        i.reorderMs = v;
    else
        return false;
    return true;
}

// One command line; false for "quit".
bool command(const std::string& line, Direction& ab, Direction& ba) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "quit")
        return false;
    if (word == "stats") {
        std::printf("stats %s %s\n", ab.stats().c_str(), ba.stats().c_str());
    } else if (word == "set") {
        std::string key, value;
        in >> key >> value;
        bool toAb = true, toBa = true;
        if (key.rfind("ab-", 0) == 0) {
            toBa = false;
            key = key.substr(3);
        } else if (key.rfind("ba-", 0) == 0) {
            toAb = false;
            key = key.substr(3);
        }
        Impairment i = ab.get(), j = ba.get();
        const bool ok = apply(i, key, value) && apply(j, key, value);
        if (ok && toAb)
            ab.set(i);
        if (ok && toBa)
            ba.set(j);
        std::printf(ok ? "ok\n" : "error\n");
    } else if (!word.empty()) {
        std::printf("error\n");
    }
    std::fflush(stdout);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vb_link_emulator --a NS:DEV:ADDR/PREFIX --b NS:DEV:ADDR/PREFIX [--mtu N]"
                 " [--delay-ms D] [--rate-mbit R] [--queue-bdp F | --queue-bytes N] [--loss P]"
                 " [--burst P:R[:H]] [--reorder P] [--reorder-ms N] [--seed S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    End a, b;
    int mtu = 1500;
    uint64_t seed = 1;
    Impairment imp;
    bool haveA = false, haveB = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (k + 1 >= argc)
            return usage();
        const std::string value = argv[++k];
        if (arg == "--a") {
            haveA = parseEnd(value, &a);
        } else if (arg == "--b") {
            haveB = parseEnd(value, &b);
        } else if (arg == "--mtu") {
            mtu = std::atoi(value.c_str());
        } else if (arg == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg.rfind("--", 0) != 0 || !apply(imp, arg.substr(2), value)) {
            return usage();
        }
    }
    if (!haveA || !haveB || mtu < 576 || mtu > 9000)
        return usage();

    // SIGTERM and SIGINT end the program through the command loop's stop pipe.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (End* e : {&a, &b}) {
        e->fd = openTunIn(*e);
        if (e->fd < 0) {
            std::fprintf(stderr, "vb_link_emulator: no TUN device %s in %s: %s\n", e->dev.c_str(),
                         e->ns.c_str(), std::strerror(errno));
            return 1;
        }
        const std::string in = "ip -n " + e->ns + " ";
        // No IPv6 on the link: its own chatter (router solicitations, group reports) would cross
        // it beside what is measured.
        const std::string setup = "ip netns exec " + e->ns + " sysctl -qw net.ipv6.conf." + e->dev +
                                  ".disable_ipv6=1 && " + in + "addr add " + e->address + " dev " +
                                  e->dev + " && " + in + "link set dev " + e->dev + " mtu " +
                                  std::to_string(mtu) + " up";
        if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "vb_link_emulator: could not set up %s in %s\n", e->dev.c_str(),
                         e->ns.c_str());
            return 1;
        }
    }

    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        return 1;
    Direction ab(a.fd, b.fd, stopPipe[0], mtu, seed * 2 + 1);
    Direction ba(b.fd, a.fd, stopPipe[0], mtu, seed * 2 + 2);
    ab.set(imp);
    ba.set(imp);
    ab.start();
    ba.start();

    // Standard input and the stop signals, both read by this thread.
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, signals >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (signals >= 0 && fds[1].revents != 0)
            break;
        if (fds[0].revents == 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            running = command(line, ab, ba);
        }
    }
    (void)!::write(stopPipe[1], "x", 1);
    ab.stop();
    ba.stop();
    if (signals >= 0)
        ::close(signals);
    ::close(a.fd);
    ::close(b.fd);
    return 0;
}
