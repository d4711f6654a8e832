// Throughput across two NATs (tests/support/TwoNatNetwork.h): a bulk transfer from LAN A to
// LAN B through a port mapped by real kit sessions over the STUN-over-UDP tunnel (mask 4) and
// the STUN-over-TCP tunnel (mask 2), next to kernel TCP between the same namespaces through
// the same NATs (a port forward on NAT B; 192,960-byte socket buffers, the engine's window;
// cubic). Each case at 0 % and at 1 % loss (NAT A drops that share of what it forwards,
// switched on once the connection or tunnel is up), over links that send one segment per
// packet (the targets' rows) and over the veths with their segmentation offload (reference).
// The M2M cloud and its probe and shunt servers run in this process on the WAN; host and
// client run in children inside their LANs. Needs root.
//
// Usage: m2m_stun_bench [MiB]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Config.h"
#include "ConnInvoker.h"
#include "LocalServices.h"
#include "P2PInstanceUtil.h"
#include "bench/BenchRows.h"
#include "bench/m2m_tunnel/BulkTransfer.h"
#include "cURL.h"
#include "tests/m2m/support/TwoNatM2M.h"

namespace {

using vbtest::ChildGate;
using vbtest::TwoNatM2MServers;
using vbtest::TwoNatNetwork;

constexpr uint16_t kMappedPort = 10001;
constexpr uint16_t kForwardPort = 5201;
constexpr int kSocketBuffer = 192960;
constexpr const char* kSid = "STUNBENCH";

// A pipe that the parent closes to tell a child to end; the child waits at most limitMs.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() {
        if (::pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    void waitInChild(int limitMs) {
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        ::poll(&p, 1, limitMs);
    }
    void release() {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    ~StopPipe() {
        release();
        if (fds[0] >= 0)
            ::close(fds[0]);
    }
};

// The child's result: bytes per second written into a pipe; read once the child ended.
struct ResultPipe {
    int fds[2] = {-1, -1};
    ResultPipe() {
        if (::pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    void write(double rate) const {
        if (::write(fds[1], &rate, sizeof rate) != sizeof rate)
            std::fprintf(stderr, "m2m_stun_bench: result lost\n");
    }
    double read() const {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        double rate = 0;
        return ::read(fds[0], &rate, sizeof rate) == sizeof rate ? rate : 0;
    }
    ~ResultPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Links that send one segment per packet, as a real link does (else kernel TCP moves 64 KiB
// super-packets through the NATs and the loss rule drops 1 % of those, not of its segments).
bool gLinkLike = true;

// Cubic at both ends, and the links as chosen.
void prepare(const TwoNatNetwork& net) {
    for (const std::string& ns : {net.lanA(), net.lanB()})
        net.exec(ns, "sysctl -qw net.ipv4.tcp_congestion_control=cubic");
    if (gLinkLike && !net.linkLike())
        std::fprintf(stderr, "m2m_stun_bench: links keep their segmentation offload\n");
}

// Kernel TCP from LAN A to LAN B through NAT B's port forward.
double kernelTcp(uint64_t total, double loss) {
    TwoNatNetwork net;
    if (!net.build() || !net.forwardTcpPortB(kForwardPort, TwoNatNetwork::hostB())) {
        std::fprintf(stderr, "m2m_stun_bench: cannot build the two NATs\n");
        return 0;
    }
    prepare(net);
    ChildGate gate;
    ResultPipe result;
    const pid_t sink = vbtest::spawnIn(net.lanB(), gate, [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kForwardPort);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 4) != 0)
            return 1;
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            return 2;
        const int fd = ::accept(listener, nullptr, nullptr);
        timeval tv{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m2mbench::sink(fd);
        ::close(fd);
        return 0;
    });
    const pid_t sender = vbtest::spawnIn(net.lanA(), gate, [&] {
        int fd = -1;
        for (int i = 0; i < 100 && fd < 0; ++i) {
            fd = connectTo(TwoNatNetwork::kNatBWan, kForwardPort, 2000);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd < 0)
            return 1;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        timeval tv{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (loss > 0)
            net.setLoss(true, loss);
        result.write(m2mbench::sendTimed(fd, total));
        ::close(fd);
        return 0;
    });
    gate.release();
    vbtest::waitChild(sender);
    vbtest::stopChild(sink, 2000);
    return result.read();
}

// Through a port mapped by a client session on LAN A to the host session's sink on LAN B.
double tunnel(int mask, uint64_t total, double loss) {
    TwoNatNetwork net;
    if (!net.build()) {
        std::fprintf(stderr, "m2m_stun_bench: cannot build the two NATs\n");
        return 0;
    }
    prepare(net);
    const std::string dir = "/tmp/m2m-stun-bench-" + net.tag();
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    const std::string portFile = dir + "/sink-port";
    ChildGate gate;
    StopPipe stop;
    ResultPipe result;
    auto configure = [&](const std::string& role) {
        Config::ResetForTesting();
        cURL::SetRendezvousPort(TwoNatM2MServers::kRendezvousPort);
        ConnInvoker::setServerPorts(TwoNatM2MServers::kTatPort, TwoNatM2MServers::kRelayPort);
        ConnInvoker::setConfigPath(dir + "/" + role + "-");
        ConnInvoker::setConfigType(mask);
    };
    const pid_t host = vbtest::spawnIn(net.lanB(), gate, [&] {
        ::signal(SIGPIPE, SIG_IGN);
        configure("host");
        LocalService service(m2mbench::sink);
        if (ConnInvoker::StartConnHost(kSid, TwoNatNetwork::kServer1, 5000, {}, {}).code != 0) {
            std::fprintf(stderr, "m2m_stun_bench: the host did not register\n");
            return 1;
        }
        std::ofstream(portFile + ".new") << service.port();
        std::rename((portFile + ".new").c_str(), portFile.c_str());
        stop.waitInChild(600000);
        ConnInvoker::StopConnHost(kSid);
        return 0;
    });
    const pid_t client = vbtest::spawnIn(net.lanA(), gate, [&] {
        ::signal(SIGPIPE, SIG_IGN);
        stop.release();
        int sinkPort = 0;
        for (int i = 0; i < 300 && !(std::ifstream(portFile) >> sinkPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (sinkPort == 0)
            return 1;
        configure("client");
        const P2PResultValue r =
            ConnInvoker::StartConnClient(kSid, TwoNatNetwork::kServer1, 12000, {}, {});
        if (r.code != 0) {
            std::fprintf(stderr, "m2m_stun_bench: mask %d: no tunnel (%d)\n", mask, r.code);
            return 1;
        }
        const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
        if (info.type != mask) {
            std::fprintf(stderr, "m2m_stun_bench: mask %d gave a tunnel of type %d\n", mask,
                         info.type);
            return 1;
        }
        ConnInvoker::AddClientPortMapping(r.text, kMappedPort, static_cast<uint16_t>(sinkPort));
        if (loss > 0)
            net.setLoss(true, loss);
        result.write(m2mbench::throughput(kMappedPort, total, 1));
        ConnInvoker::StopConnClient(r.text);
        return 0;
    });

    TwoNatM2MServers servers;
    std::string error;
    if (!servers.start(&error))
        std::fprintf(stderr, "m2m_stun_bench: %s\n", error.c_str());
    gate.release();
    vbtest::waitChild(client);
    stop.release();
    vbtest::waitChild(host);
    std::system(("rm -rf " + dir).c_str());
    return result.read();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) << 20;
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::printf("m2m_stun: skipped (needs root for network namespaces)\n");
        return 0;
    }
    std::system("ip link set lo up");
    vbbench::printHeader();
    // The targets hold for link-like links; the veths' own offloads are shown for reference.
    for (const bool linkLike : {true, false}) {
        gLinkLike = linkLike;
        for (const double loss : {0.0, 0.01}) {
            const double kernel = kernelTcp(total, loss) / 1e6;
            const double udp = tunnel(4, total, loss) / 1e6;
            const double tcp = tunnel(2, total, loss) / 1e6;
            const std::string at =
                std::string(loss > 0 ? ", 1 % loss" : ", 0 % loss") + (linkLike ? "" : ", GSO");
            vbbench::printRow({"STUN-UDP tunnel vs kernel TCP" + at, udp, kernel, "MB/s",
                               linkLike ? vbbench::Bound::AtLeast : vbbench::Bound::None,
                               loss > 0 ? 0.8 : 0.2});
            vbbench::printRow({"STUN-TCP tunnel vs kernel TCP" + at, tcp, kernel, "MB/s"});
            std::fflush(stdout);
        }
    }
    return 0;
}
