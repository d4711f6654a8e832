#pragma once
// Two home networks, each behind its own NAT, on one WAN, built from network namespaces (root,
// iproute2 and iptables; a test skips when build() fails). The calling process's namespace is
// the WAN: call build() from a namespace of its own (inNetworkNamespace), never
// from the test's own.
//
//   WAN (caller):  bridge br0 with the servers' addresses 198.51.100.1 and .2
//   NAT A:         198.51.100.10 on the WAN, 10.1.0.1 on LAN A (a bridge)
//   NAT B:         198.51.100.20 on the WAN, 10.2.0.1 on LAN B (a bridge)
//   LAN A hosts:   10.1.0.2, 10.1.0.3, ...   LAN B hosts: 10.2.0.2, 10.2.0.3, ...
//
// The NATs masquerade what leaves by the WAN and drop whatever comes in unasked, without a
// reset or an ICMP, as home routers do. Each host is a namespace of its own, entered by a
// forked child (spawnIn) that runs one side of a test; programs (boxsim) run there through
// "ip netns exec" as a vbtest::ChildProcess (tests/support/ChildProcess.h).
//
// Fork spawnIn's children before the parent starts any thread (servers, loops): a child forked
// while another thread holds a lock would wait for it forever. ChildGate holds them until the
// parent's servers listen. A ChildProcess may start at any time: its child only calls exec.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildExit.h"

namespace vbtest {

class TwoNatNetwork {
  public:
    struct Options {
        int hostsA = 1;              // hosts on LAN A
        int hostsB = 1;              // hosts on LAN B
        bool portChangingB = false;  // NAT B gives every flow a new port (--random-fully)
    };

    static constexpr const char* kServer1 = "198.51.100.1";
    static constexpr const char* kServer2 = "198.51.100.2";
    static constexpr const char* kNatAWan = "198.51.100.10";
    static constexpr const char* kNatBWan = "198.51.100.20";

    // Address of host n (from 0) of LAN A or LAN B.
    static std::string hostA(int n = 0) { return "10.1.0." + std::to_string(2 + n); }
    static std::string hostB(int n = 0) { return "10.2.0." + std::to_string(2 + n); }

    // Names differ between processes and between the networks one process builds.
    TwoNatNetwork() : tag_(std::to_string(::getpid()) + "n" + std::to_string(nextNumber()++)) {}
    ~TwoNatNetwork() { destroy(); }
    TwoNatNetwork(const TwoNatNetwork&) = delete;
    TwoNatNetwork& operator=(const TwoNatNetwork&) = delete;

    // Names of the namespaces (for spawnIn and exec).
    std::string natA() const { return "vbnA" + tag_; }
    std::string natB() const { return "vbnB" + tag_; }
    std::string lanA(int n = 0) const { return "vbA" + tag_ + "h" + std::to_string(n); }
    std::string lanB(int n = 0) const { return "vbB" + tag_ + "h" + std::to_string(n); }
    const std::string& tag() const { return tag_; }

    // Builds everything; false (and nothing left behind) when it could not.
    bool build() { return build(Options()); }
    bool build(const Options& options) {
        options_ = options;
        built_ = true;
        std::string s =
            "ip link set lo up && ip link add br0 type bridge && ip link set br0 up && "
            "ip addr add " +
            std::string(kServer1) + "/24 dev br0 && ip addr add " + kServer2 + "/24 dev br0";
        s += " && " + natCommands(natA(), "wa", kNatAWan, "10.1.0", false);
        s += " && " + natCommands(natB(), "wb", kNatBWan, "10.2.0", options.portChangingB);
        for (int n = 0; n < options.hostsA; ++n)
            s += " && " + hostCommands(natA(), lanA(n), n, hostA(n), "10.1.0.1");
        for (int n = 0; n < options.hostsB; ++n)
            s += " && " + hostCommands(natB(), lanB(n), n, hostB(n), "10.2.0.1");
        if (!shell(s)) {
            destroy();
            return false;
        }
        return true;
    }

    void destroy() {
        if (!built_)
            return;
        built_ = false;
        std::string s = "ip netns del " + natA() + "; ip netns del " + natB();
        for (int n = 0; n < options_.hostsA; ++n)
            s += "; ip netns del " + lanA(n);
        for (int n = 0; n < options_.hostsB; ++n)
            s += "; ip netns del " + lanB(n);
        // Deleting a namespace frees its links later; the WAN ends go now.
        shell(s + "; ip link del wa; ip link del wb; ip link del br0");
    }

    // Runs a shell command inside the named namespace; true when it exited 0.
    bool exec(const std::string& ns, const std::string& command) const {
        return shell("ip netns exec " + ns + " " + command);
    }

    // TCP between the two NATs' WAN addresses is dropped both ways (TCP to the servers and UDP
    // still pass).
    bool dropTcpBetweenNats() const {
        return exec(natA(),
                    std::string("iptables -I FORWARD -p tcp -d ") + kNatBWan + " -j DROP") &&
               exec(natA(),
                    std::string("iptables -I FORWARD -p tcp -s ") + kNatBWan + " -j DROP") &&
               exec(natB(),
                    std::string("iptables -I FORWARD -p tcp -d ") + kNatAWan + " -j DROP") &&
               exec(natB(), std::string("iptables -I FORWARD -p tcp -s ") + kNatAWan + " -j DROP");
    }

    // Drops the given share (0..1) of every packet NAT A or NAT B forwards, chosen at random.
    bool setLoss(bool onNatA, double probability) const {
        char p[32];
        std::snprintf(p, sizeof p, "%.4f", probability);
        return exec(onNatA ? natA() : natB(),
                    std::string("iptables -I FORWARD -m statistic --mode random --probability ") +
                        p + " -j DROP");
    }

    // Every link sends one segment per packet (no GSO super-packets), as a real link does, so
    // kernel TCP meets per-packet loss and costs as a datagram transport does.
    bool linkLike() const {
        const std::string set = " gso_max_size 1500 gso_max_segs 1";
        std::string s =
            "ip link set wa" + set + " && ip link set wb" + set + " && ip link set br0" + set;
        for (const std::string& nat : {natA(), natB()}) {
            s += " && ip -n " + nat + " link set wan" + set + " && ip -n " + nat + " link set lan" +
                 set;
        }
        for (int n = 0; n < options_.hostsA; ++n)
            s += " && ip -n " + natA() + " link set h" + std::to_string(n) + set + " && ip -n " +
                 lanA(n) + " link set eth0" + set;
        for (int n = 0; n < options_.hostsB; ++n)
            s += " && ip -n " + natB() + " link set h" + std::to_string(n) + set + " && ip -n " +
                 lanB(n) + " link set eth0" + set;
        return shell(s);
    }

    // A TCP port forward on NAT B: what comes to its WAN address on port goes to the LAN B
    // host at toIp, same port.
    bool forwardTcpPortB(uint16_t port, const std::string& toIp) const {
        const std::string p = std::to_string(port);
        return exec(natB(), "iptables -t nat -A PREROUTING -i wan -p tcp --dport " + p +
                                " -j DNAT --to-destination " + toIp + ":" + p) &&
               exec(natB(), "iptables -I FORWARD -i wan -p tcp -d " + toIp + " --dport " + p +
                                " -j ACCEPT");
    }

  private:
    static int& nextNumber() {
        static int n = 0;
        return n;
    }
    static bool shell(const std::string& commands) {
        return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
    }

    // A NAT: its namespace, the WAN link onto br0, the LAN bridge, masquerading, and the drop
    // of what comes in unasked.
    static std::string natCommands(const std::string& nat, const std::string& wanVeth,
                                   const std::string& wanIp, const std::string& lanNet,
                                   bool randomPorts) {
        const std::string in = "ip netns exec " + nat + " ";
        return "ip netns add " + nat + " && ip link add " + wanVeth +
               " type veth peer name wan netns " + nat + " && ip link set " + wanVeth +
               " master br0 up && " + in + "ip link set lo up && " + in + "ip link set wan up && " +
               in + "ip addr add " + wanIp + "/24 dev wan && " + in +
               "ip link add lan type bridge && " + in + "ip link set lan up && " + in +
               "ip addr add " + lanNet + ".1/24 dev lan && " + in +
               "sysctl -qw net.ipv4.ip_forward=1 && " + in +
               "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE" +
               (randomPorts ? " --random-fully" : "") + " && " + in +
               "iptables -A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT "
               "&& " +
               in + "iptables -A FORWARD -i wan -j DROP && " + in +
               "iptables -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT && " +
               in + "iptables -A INPUT -i wan -j DROP";
    }

    // A LAN host: its namespace, a link onto the NAT's LAN bridge, its address and the NAT as
    // its default route.
    static std::string hostCommands(const std::string& nat, const std::string& host, int n,
                                    const std::string& ip, const std::string& gateway) {
        const std::string in = "ip netns exec " + nat + " ";
        const std::string inHost = "ip netns exec " + host + " ";
        const std::string veth = "h" + std::to_string(n);
        return "ip netns add " + host + " && " + in + "ip link add " + veth +
               " type veth peer name eth0 netns " + host + " && " + in + "ip link set " + veth +
               " master lan up && " + inHost + "ip link set lo up && " + inHost +
               "ip link set eth0 up && " + inHost + "ip addr add " + ip + "/24 dev eth0 && " +
               inHost + "ip route add default via " + gateway;
    }

    std::string tag_;
    Options options_;
    bool built_ = false;
};

// Holds forked children until the parent's servers are up: open() before forking, release()
// once they listen (children that find the gate closed without release go on too; every wait
// is bounded).
class ChildGate {
  public:
    ChildGate() {
        // Close-on-exec: a program started meanwhile must not hold the gate shut.
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~ChildGate() {
        closeFd(fds_[0]);
        closeFd(fds_[1]);
    }
    ChildGate(const ChildGate&) = delete;
    ChildGate& operator=(const ChildGate&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    // In the parent, after the last fork: the children go.
    void release() {
        closeFd(fds_[0]);
        closeFd(fds_[1]);
    }
    // In a child: waits (at most limitMs) until the parent releases; false on time-out.
    bool waitInChild(int limitMs) {
        closeFd(fds_[1]);
        pollfd p{fds_[0], POLLIN, 0};
        return ::poll(&p, 1, limitMs) == 1;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// Exit codes of spawnIn's child when it could not start its body.
constexpr int kChildGateTimedOut = 91;
constexpr int kChildNoNamespace = 90;

// Forks a child that waits for the gate, enters the named namespace and ends with body()'s
// result through exitChild (a leak there fails it). Returns the child's pid (or -1).
inline pid_t spawnIn(const std::string& netns, ChildGate& gate, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const bool checkLeaks = leakCheckableFork();
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    if (!gate.waitInChild(20000))
        ::_exit(kChildGateTimedOut);
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
        ::_exit(kChildNoNamespace);
    ::close(fd);
    exitChild(body(), checkLeaks);
}

// The exit code of a child, or 99 when it did not exit normally. Blocks until it ends: the
// child's body must bound its own waits.
inline int waitChild(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 99;
    return WEXITSTATUS(status);
}

// Ends a child that runs until told (a server program): SIGTERM, then SIGKILL when it has not
// ended within graceMs. Its exit code, or 99 when it did not exit normally.
inline int stopChild(pid_t pid, int graceMs = 5000) {
    if (pid <= 0)
        return 99;  // never a group or every process
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < graceMs; waited += 10) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        if (r < 0)
            return 99;
        ::usleep(10 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return 99;
}

}  // namespace vbtest
