// Every tunnel path of both kits, and kernel TCP with cubic and with BBR, across an emulated
// wide-area link (tests/support/LinkEmulator.h), at the listed round trips, rates and losses.
// One run, one row format (bench/BenchRows.h). Needs root; says so and ends otherwise.
//
//   wan_tunnels_bench [--links L1,L2] [--losses 0,1,2] [--methods NAME,...] [--runs N]
//                     [--mib0 N] [--mib1 N] [--mib2 N]
//
//   L1: RTT 40 ms, 100 Mbit/s;  L2: RTT 150 ms, 20 Mbit/s; drop-tail queue of one BDP; loss in %
//   on each direction. L0 (not by default): no delay, no rate limit, for the relays alone: each
//   relay next to its kit's path without it (run it with --losses 0).
//
//   namespace A 198.51.100.1        the reader (m2m_wan_tool, also the M2M client sessions) and
//                                   one NETC agent per NETC mode (netc_tunnel_tool)
//   namespace B 198.51.100.2 and .3 cloudsim (NETC masters and relays, M2M rendezvous, TaT,
//                                   relay, probe and shunt servers), boxsim (the NETC device and
//                                   the M2M host, mask 15), the source (m2m_wan_tool)
//
// Every transfer pulls one stream from B to A: goodput = bytes / time from connect to the last
// byte (a transfer stops at its cap: 30 s on L1, 60 s on L2). Both namespaces default to cubic,
// as most systems do; the kernel rows set their congestion control on the socket. Methods are
// interleaved within each repetition; each figure is the median of the runs.
//
// CPU per MiB moved (core-ms, user and system time of whole processes, each against the same
// figure of kernel TCP BBR measured beside it):
//   A     the reader, and the NETC agent; kernel TCP: the reader
//   B     the source, and the boxsim of the path's kit (the NETC device and the M2M host run in
//         boxsims of their own); kernel TCP: the source
//   link  the link emulator. The kernel's receive work for every packet it writes into a device
//         runs in its threads: for kernel TCP that is most of TCP's own protocol work, which the
//         tunnels do in user space inside A and B
//   path  A + B + link + cloudsim (cloudsim only for the tunnels: they use it, kernel TCP does
//         not). Every packet's work lands in one of these processes, so this is the like-for-like
//         row; A and B are its breakdown.
//
// Beside them, on each link without loss, the floor of any tunnel that carries the stream in
// datagrams: the source writes the stream into loopback TCP in B, as the tunnels' source does,
// and a sender reads it and sends it on to A as bare UDP datagrams of a full RDX data packet's
// size at 0.95 of the link's rate: no protocol and no acknowledgements, in bursts of 48 with UDP
// segmentation offload, read in A with receive offload and recvmmsg. B is the source and the
// sender, A the reader. Its CPU per end is what no datagram tunnel can go below here; it does
// not depend on loss, so it is printed at every loss against kernel TCP's at that loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchStats.h"
#include "tests/support/LinkEmulator.h"
#include "tests/support/WanTunnels.h"

namespace {

using vbtest::LinkEmulator;
using vbtest::WanTunnels;
using Path = WanTunnels::Path;

struct Link {
    std::string name;
    double delayMs, rateMbit;
    uint64_t mib;
    double capSeconds;
};

struct Sample {
    // CPU in core-seconds per MiB
    std::vector<double> mbit, cpuA, cpuB, cpuCloud, cpuLink, cpuPath;
    // B to A, per MiB that arrived: packets the link's drop-tail queue dropped
    std::vector<double> queueDrops;
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string lossKey(double loss) {
    std::string key = std::to_string(loss);
    key.insert(key.begin(), '@');
    return key;
}

// One transfer; false when it stopped at its cap.
bool measure(WanTunnels& net, const WanTunnels::Session& s, const Link& link, double loss,
             Sample* out) {
    const uint64_t bytes = link.mib << 20;
    const WanTunnels::Pull p = net.pull(s, bytes, link.capSeconds, false);
    const double mib = static_cast<double>(std::max<uint64_t>(p.bytes, 1)) / (1 << 20);
    out->mbit.push_back(p.ms > 0 && p.bytes > 0 ? static_cast<double>(p.bytes) * 8 / p.ms / 1000
                                                : 0);
    out->cpuA.push_back(p.cpuA / mib);
    out->cpuB.push_back(p.cpuB / mib);
    out->cpuCloud.push_back(p.cpuCloud / mib);
    out->cpuLink.push_back(p.cpuLink / mib);
    const bool tunnel = s.path->kind != Path::Kind::Tcp;
    out->cpuPath.push_back((p.cpuA + p.cpuB + p.cpuLink + (tunnel ? p.cpuCloud : 0)) / mib);
    out->queueDrops.push_back(static_cast<double>(p.bToA.queueDropped) / mib);
    std::fprintf(
        stderr,
        "  %s %g%% %s: %s (CPU ms/MiB A %.1f B %.1f link %.1f cloud %.1f; B to A: %llu "
        "packets of %.2f MB, %.3f of it the stream, %llu lost, %llu queue-dropped)\n",
        link.name.c_str(), loss * 100, s.path->name.c_str(), p.answer.c_str(),
        out->cpuA.back() * 1000, out->cpuB.back() * 1000, out->cpuLink.back() * 1000,
        out->cpuCloud.back() * 1000, static_cast<unsigned long long>(p.bToA.forwarded),
        static_cast<double>(p.bToA.bytes) / 1e6,
        p.bToA.bytes > 0 ? static_cast<double>(p.bytes) / static_cast<double>(p.bToA.bytes) : 0.0,
        static_cast<unsigned long long>(p.bToA.lost),
        static_cast<unsigned long long>(p.bToA.queueDropped));
    return p.bytes >= bytes;
}

// The key of the datagram floor's samples.
const std::string kFloor = "datagram-floor";

// The datagram floor (see the top of the file): CPU seconds per MiB of B (the source and the
// sending thread) and of A (the receiving thread), each thread counting its own system calls and
// the kernel work they carry. False when the sockets could not be made or nothing arrived.
bool measureFloor(WanTunnels& net, const Link& link, double* sendPerMiB, double* recvPerMiB) {
    // A full RDX data packet (1,280 bytes of the stream) with its RDX and NETC headers.
    constexpr size_t kDatagram = 1328;
    constexpr int kBurst = 48;
    constexpr uint16_t kPort = 47123;  // in A's namespace, which only the bench uses
    const int rx = LinkEmulator::socketIn(net.link().nsA(), AF_INET, SOCK_DGRAM);
    const int tx = LinkEmulator::socketIn(net.link().nsB(), AF_INET, SOCK_DGRAM);
    const int listener = LinkEmulator::socketIn(net.link().nsB(), AF_INET, SOCK_STREAM);
    const int writer = LinkEmulator::socketIn(net.link().nsB(), AF_INET, SOCK_STREAM);
    const auto closeAll = [&] {
        for (const int fd : {rx, tx, listener, writer})
            if (fd >= 0)
                close(fd);
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    sockaddr_in any = to;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    inet_pton(AF_INET, LinkEmulator::kAddrA, &to.sin_addr);
    // The source in B writes the stream into loopback TCP, as the tunnels' source does; the
    // sender reads it and sends it on as datagrams.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t localLength = sizeof local;
    const int big = 8 << 20, on = 1;
    if (rx < 0 || tx < 0 || listener < 0 || writer < 0 ||
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0 ||
        setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0 ||
        setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on) != 0 ||
        bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        connect(tx, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        connect(writer, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        closeAll();
        return false;
    }
    const int stream = accept(listener, nullptr, nullptr);
    if (stream < 0) {
        closeAll();
        return false;
    }
    const uint64_t total = link.mib << 20;
    uint64_t received = 0;
    double recvCpu = 0;
    std::thread reader([&] {
        const double start = vbbench::threadCpuSeconds();
        std::vector<char> buffers(16 * 65536);
        while (received < total) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                break;  // the sender is done and the rest was dropped on the way
            mmsghdr m[16] = {};
            iovec v[16];
            for (int i = 0; i < 16; ++i) {
                v[i] = {buffers.data() + i * 65536, 65536};
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(rx, m, 16, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i)
                received += m[i].msg_len;
        }
        recvCpu = vbbench::threadCpuSeconds() - start;
    });
    double sourceCpu = 0;
    std::thread source([&] {
        const double start = vbbench::threadCpuSeconds();
        std::vector<char> chunk(65536, 7);
        for (uint64_t written = 0; written < total;) {
            const ssize_t n =
                write(writer, chunk.data(), std::min<uint64_t>(chunk.size(), total - written));
            if (n <= 0)
                break;
            written += static_cast<uint64_t>(n);
        }
        shutdown(writer, SHUT_WR);
        sourceCpu = vbbench::threadCpuSeconds() - start;
    });
    double sendCpu = 0;
    uint64_t sent = 0;
    bool ok = true;
    {
        const double start = vbbench::threadCpuSeconds();
        std::vector<char> burst(kDatagram * kBurst);
        const double bytesPerSecond = 0.95 * link.rateMbit * 1e6 / 8;
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            size_t filled = 0;
            while (filled < burst.size()) {
                const ssize_t n = read(stream, burst.data() + filled, burst.size() - filled);
                if (n <= 0)
                    break;
                filled += static_cast<size_t>(n);
            }
            if (filled == 0)
                break;
            iovec v{burst.data(), filled};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
            msghdr h{};
            h.msg_iov = &v;
            h.msg_iovlen = 1;
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t segment = kDatagram;
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            if (sendmsg(tx, &h, 0) < 0) {
                ok = false;
                break;
            }
            sent += filled;
            std::this_thread::sleep_until(begin +
                                          std::chrono::microseconds(static_cast<int64_t>(
                                              static_cast<double>(sent) / bytesPerSecond * 1e6)));
        }
        sendCpu = vbbench::threadCpuSeconds() - start;
        close(stream);
    }
    source.join();
    reader.join();
    closeAll();
    if (!ok || received == 0 || sent == 0)
        return false;
    *sendPerMiB = (sourceCpu + sendCpu) / (static_cast<double>(sent) / (1 << 20));
    *recvPerMiB = recvCpu / (static_cast<double>(received) / (1 << 20));
    std::fprintf(stderr, "  %s 0%% datagram floor: %.1f of %.1f MiB (CPU ms/MiB A %.2f B %.2f)\n",
                 link.name.c_str(), static_cast<double>(received) / (1 << 20),
                 static_cast<double>(sent) / (1 << 20), *recvPerMiB * 1000, *sendPerMiB * 1000);
    return true;
}

// Every method across one link. Methods run one after the other (two NETC agents, or M2M
// sessions side by side, would share the device or host and the link), each transfer of them
// beside one of kernel BBR: the BBR in a method's rows is the one measured with it.
bool runLink(const WanTunnels::Programs& programs, const Link& link, int runs,
             const std::vector<const Path*>& methods, const std::vector<double>& losses,
             std::map<std::string, Sample>* results, std::string* why) {
    WanTunnels net(programs);
    if (std::getenv("KEEP") != nullptr)
        net.keepLogs();
    LinkEmulator::Settings settings;
    settings.delayMs = link.delayMs;
    settings.rateMbit = link.rateMbit;
    if (!net.start(settings, link.mib << 20, 1, why))
        return false;
    const Path* bbr = WanTunnels::find("tcp-bbr");
    WanTunnels::Session reference;
    net.open(reference, *bbr);
    if (link.rateMbit > 0 && std::find(losses.begin(), losses.end(), 0.0) != losses.end()) {
        net.link().set("loss", 0.0);
        for (int rep = 0; rep < runs; ++rep) {
            double sendCpu = 0, recvCpu = 0;
            if (measureFloor(net, link, &sendCpu, &recvCpu)) {
                Sample& floor = (*results)[kFloor + lossKey(0)];
                floor.cpuA.push_back(recvCpu);
                floor.cpuB.push_back(sendCpu);
            }
        }
    }
    for (const Path* m : methods) {
        if (m == bbr)
            continue;
        WanTunnels::Session s;
        if (!net.open(s, *m))
            std::fprintf(stderr, "%s: %s: no session (%s)\n", link.name.c_str(), m->name.c_str(),
                         s.note.c_str());
        else if (m->kind != Path::Kind::Tcp)
            std::fprintf(stderr, "%s: %s: %s\n", link.name.c_str(), m->name.c_str(),
                         s.note.c_str());
        for (const double loss : losses) {
            net.link().set("loss", loss);
            for (int rep = 0; rep < runs; ++rep) {
                measure(net, reference, link, loss,
                        &(*results)[bbr->name + "/" + m->name + lossKey(loss)]);
                Sample& out = (*results)[m->name + lossKey(loss)];
                if (!s.up) {
                    out.mbit.push_back(0);
                    continue;
                }
                if (!measure(net, s, link, loss, &out) && m->kind != Path::Kind::Tcp) {
                    // A transfer that stopped at its cap leaves bytes queued in the tunnel for
                    // a reader that is gone: the next one starts on a fresh session.
                    net.close(s);
                    if (!net.open(s, *m))
                        std::fprintf(stderr, "%s: %s: no new session (%s)\n", link.name.c_str(),
                                     m->name.c_str(), s.note.c_str());
                    net.link().set("loss", loss);
                }
            }
        }
        net.close(s);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> links = {"L1", "L2"};
    std::vector<std::string> lossText = {"0", "1", "2"};
    std::vector<std::string> methodNames;
    int runs = 3;
    // L2 moves 64 MiB: each transfer's connect and start-up take a second or two at this round
    // trip, and with 32 MiB they alone keep kernel BBR below 0.9 of the link (0.87).
    uint64_t mib0 = 256, mib1 = 64, mib2 = 64;
    const std::string build = std::getenv("BUILD") ? std::getenv("BUILD") : "build/bench";
    const WanTunnels::Programs programs{
        build + "/tools/cloudsim/cloudsim", build + "/tools/boxsim/boxsim",
        build + "/tests/netc/netc_tunnel_tool", build + "/tests/m2m/m2m_wan_tool"};
    const auto usage = [](FILE* out) {
        std::fprintf(out,
                     "usage: wan_tunnels_bench [--links L0,L1,L2] [--losses 0,1,2] "
                     "[--methods NAME,...] [--runs N] [--mib0 N] [--mib1 N] [--mib2 N]\n"
                     "methods:");
        for (const Path& m : WanTunnels::paths())
            std::fprintf(out, " %s", m.name.c_str());
        std::fprintf(out, "\n");
    };
    const auto mib = [](uint64_t& to) {
        return [&to](const std::string& v) { to = std::strtoull(v.c_str(), nullptr, 10); };
    };
    const std::map<std::string, std::function<void(const std::string&)>> options = {
        {"--links", [&](const std::string& v) { links = split(v); }},
        {"--losses", [&](const std::string& v) { lossText = split(v); }},
        {"--methods", [&](const std::string& v) { methodNames = split(v); }},
        {"--runs", [&](const std::string& v) { runs = std::max(1, std::atoi(v.c_str())); }},
        {"--mib0", mib(mib0)},
        {"--mib1", mib(mib1)},
        {"--mib2", mib(mib2)}};
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        const auto option = options.find(a);
        if (option == options.end() || i + 1 == argc) {
            std::fprintf(stderr, "wan_tunnels_bench: %s %s\n", a.c_str(),
                         option != options.end() ? "needs a value" : "is not an option");
            usage(stderr);
            return 2;
        }
        option->second(argv[i + 1]);
    }
    for (const std::string& l : links) {
        if (l != "L0" && l != "L1" && l != "L2") {
            std::fprintf(stderr, "wan_tunnels_bench: no link %s (L0, L1, L2)\n", l.c_str());
            return 2;
        }
    }
    for (const std::string& n : methodNames) {
        const auto& all = WanTunnels::paths();
        if (std::none_of(all.begin(), all.end(), [&](const Path& m) { return m.name == n; })) {
            std::fprintf(stderr, "wan_tunnels_bench: no method %s\n", n.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::printf("bench/wan_tunnels: needs root (network namespaces, TUN); nothing measured\n");
        return 0;
    }
    std::vector<const Path*> methods;
    for (const Path& m : WanTunnels::paths()) {
        const bool reference = m.name == "tcp-bbr";  // every loss row compares with it
        if (methodNames.empty() || reference ||
            std::find(methodNames.begin(), methodNames.end(), m.name) != methodNames.end())
            methods.push_back(&m);
    }
    std::vector<double> losses;
    for (const auto& l : lossText)
        losses.push_back(std::atof(l.c_str()) / 100);

    struct Result {
        Link link;
        std::map<std::string, Sample> samples;
    };
    std::vector<Result> all;
    for (const std::string& name : links) {
        Link link = name == "L0"   ? Link{"L0", 0, 0, mib0, 30}
                    : name == "L2" ? Link{"L2", 75, 20, mib2, 60}
                                   : Link{"L1", 20, 100, mib1, 30};
        std::fprintf(stderr, "%s: RTT %.0f ms, %.0f Mbit/s, %llu MiB per transfer\n",
                     link.name.c_str(), 2 * link.delayMs, link.rateMbit,
                     static_cast<unsigned long long>(link.mib));
        Result r{link, {}};
        std::string why;
        if (!runLink(programs, link, runs, methods, losses, &r.samples, &why)) {
            std::printf("bench/wan_tunnels: %s: %s\n", link.name.c_str(), why.c_str());
            continue;
        }
        all.push_back(std::move(r));
    }

    std::printf(
        "\ngoodput of one stream from B to A across the emulated link (Mbit/s, median of %d)\n"
        "CPU in core-ms per MiB moved, against kernel TCP bbr's beside it:\n"
        "  CPU A     the reader (and the NETC agent); kernel TCP: the reader\n"
        "  CPU B     the source and the kit's boxsim; kernel TCP: the source alone\n"
        "  CPU link  the link emulator, whose threads carry the kernel's receive work for what\n"
        "            they write into the devices: most of kernel TCP's protocol work lands here\n"
        "  CPU path  A + B + link + cloudsim (tunnels only): the whole path, like for like\n"
        "datagram floor: bare UDP datagrams the size of a full RDX packet, no protocol, best\n"
        "  batching (measured without loss): the least CPU any datagram tunnel spends per end\n",
        runs);
    vbbench::printHeader();
    for (const Result& r : all) {
        if (r.link.rateMbit == 0) {
            // L0, the link with no limit: each relay next to its kit without the relay, and what
            // the relay (cloudsim) spent per MiB it carried.
            const std::string key = lossKey(0.0);
            auto med = [&](const std::string& m, std::vector<double> Sample::*field) {
                auto it = r.samples.find(m + key);
                return it == r.samples.end() ? 0.0 : median(it->second.*field);
            };
            const std::pair<const char*, const char*> pairs[] = {{"m2m-relay", "m2m-direct"},
                                                                 {"netc-udp-relay", "netc-p2p"},
                                                                 {"netc-tcp-relay", "netc-p2p"}};
            for (const auto& [relay, direct] : pairs) {
                if (r.samples.count(relay + key) == 0 || r.samples.count(direct + key) == 0)
                    continue;
                const std::string name = std::string("L0 ") + relay;
                vbbench::printRow({name + " vs " + direct, med(relay, &Sample::mbit),
                                   med(direct, &Sample::mbit), "Mbit/s", vbbench::Bound::AtLeast,
                                   0.8});
                vbbench::printRow({name + " relay CPU vs far end",
                                   med(relay, &Sample::cpuCloud) * 1000,
                                   med(relay, &Sample::cpuB) * 1000, "ms/MiB"});
            }
            continue;
        }
        for (const double loss : losses) {
            const std::string key = lossKey(loss);
            char pct[16];
            std::snprintf(pct, sizeof pct, "%g%%", loss * 100);
            auto samples = [&](const std::string& m) {
                auto it = r.samples.find(m + key);
                return it == r.samples.end() ? Sample{} : it->second;
            };
            // Kernel BBR: every transfer of it at this loss (it ran beside each method).
            Sample bbrAll;
            for (const auto& [k, sample] : r.samples) {
                if (k.rfind("tcp-bbr/", 0) == 0 && k.size() > key.size() &&
                    k.compare(k.size() - key.size(), key.size(), key) == 0) {
                    for (auto field :
                         {&Sample::mbit, &Sample::cpuA, &Sample::cpuB, &Sample::queueDrops})
                        (bbrAll.*field)
                            .insert((bbrAll.*field).end(), (sample.*field).begin(),
                                    (sample.*field).end());
                }
            }
            vbbench::printRow({r.link.name + " " + pct + " kernel TCP bbr vs link",
                               median(bbrAll.mbit), r.link.rateMbit, "Mbit/s",
                               loss == 0 ? vbbench::Bound::AtLeast : vbbench::Bound::None, 0.9});
            vbbench::printRow({r.link.name + " " + pct + " kernel TCP bbr queue drops per MiB",
                               median(bbrAll.queueDrops), 0, "pkt/MiB"});
            if (const auto it = r.samples.find(kFloor + lossKey(0)); it != r.samples.end()) {
                const Sample& floor = it->second;
                const std::string prefix = r.link.name + " " + pct + " datagram floor";
                vbbench::printRow({prefix + " CPU A", median(floor.cpuA) * 1000,
                                   median(bbrAll.cpuA) * 1000, "ms/MiB"});
                vbbench::printRow({prefix + " CPU B", median(floor.cpuB) * 1000,
                                   median(bbrAll.cpuB) * 1000, "ms/MiB"});
            }
            for (const Path* m : methods) {
                if (m->name == "tcp-bbr")
                    continue;
                const Sample s = samples(m->name);
                const Sample ref = samples("tcp-bbr/" + m->name);
                const double bbr = median(ref.mbit);
                const std::string prefix = r.link.name + " " + pct + " " + m->label;
                if (loss == 0) {
                    vbbench::printRow({prefix + " vs link", median(s.mbit), r.link.rateMbit,
                                       "Mbit/s", vbbench::Bound::AtLeast, 0.9});
                } else {
                    vbbench::printRow({prefix + " vs bbr", median(s.mbit), bbr, "Mbit/s",
                                       vbbench::Bound::AtLeast, 1.0});
                }
                vbbench::printRow({prefix + " queue drops per MiB", median(s.queueDrops),
                                   median(ref.queueDrops), "pkt/MiB"});
                if (m->kind != Path::Kind::Tcp) {
                    vbbench::printRow({prefix + " CPU A", median(s.cpuA) * 1000,
                                       median(ref.cpuA) * 1000, "ms/MiB", vbbench::Bound::AtMost,
                                       2.0});
                    vbbench::printRow({prefix + " CPU B", median(s.cpuB) * 1000,
                                       median(ref.cpuB) * 1000, "ms/MiB", vbbench::Bound::AtMost,
                                       2.0});
                    if (const auto f = r.samples.find(kFloor + lossKey(0)); f != r.samples.end()) {
                        vbbench::printRow({prefix + " CPU A vs floor", median(s.cpuA) * 1000,
                                           median(f->second.cpuA) * 1000, "ms/MiB",
                                           vbbench::Bound::AtMost, 3.0});
                        vbbench::printRow({prefix + " CPU B vs floor", median(s.cpuB) * 1000,
                                           median(f->second.cpuB) * 1000, "ms/MiB",
                                           vbbench::Bound::AtMost, 3.0});
                    }
                    vbbench::printRow({prefix + " CPU link", median(s.cpuLink) * 1000,
                                       median(ref.cpuLink) * 1000, "ms/MiB"});
                    vbbench::printRow({prefix + " CPU path", median(s.cpuPath) * 1000,
                                       median(ref.cpuPath) * 1000, "ms/MiB", vbbench::Bound::AtMost,
                                       2.0});
                }
            }
        }
    }
    return 0;
}
