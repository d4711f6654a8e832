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
// byte (a transfer stops at its cap: 30 s on L1, 40 s on L2). Both namespaces default to cubic,
// as most systems do; the kernel rows set their congestion control on the socket. Methods are
// interleaved within each repetition; each figure is the median of the runs. CPU per MiB adds the
// processes of one end (A: the reader and the agent; B: the device or host and the source).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LinkEmulator.h"

namespace {

using vbtest::ChildProcess;
using vbtest::LinkEmulator;

std::string gBuild;  // the build folder (programs under it)

const char* kAddrB2 = "198.51.100.3";
// The M2M probe and shunt servers use the NETC masters' port: they get addresses of their own.
const char* kStun1 = "198.51.100.4";
const char* kStun2 = "198.51.100.5";
const char* kUid = "VBOXWANBENCH00000001";
const char* kSid = "WANBENCH";
constexpr int kTunnelTarget = 9100;  // the source the tunnels' far ends reach, on B's loopback
constexpr int kCubicPort = 9101, kBbrPort = 9102;

struct Link {
    std::string name;
    double delayMs, rateMbit;
    uint64_t mib;
    double capSeconds;
};

struct Method {
    std::string name;   // command-line name
    std::string label;  // row label
    enum Kind { Tcp, Netc, M2M } kind;
    std::string detail;  // TCP: congestion control; NETC: agent commands; M2M: mask
};

const std::vector<Method>& allMethods() {
    static const std::vector<Method> m = {
        {"tcp-cubic", "kernel TCP cubic", Method::Tcp, "cubic"},
        {"tcp-bbr", "kernel TCP bbr", Method::Tcp, "bbr"},
        {"netc-p2p", "NETC P2P (RDX)", Method::Netc, "option 0 -1"},
        {"netc-udp-relay", "NETC UDP relay (RDX)", Method::Netc, "option 0 0"},
        {"netc-tcp-relay", "NETC TCP relay (RDX)", Method::Netc, "tcprelay"},
        {"m2m-direct", "M2M direct TCP", Method::M2M, "1"},
        {"m2m-stun-tcp", "M2M STUN over TCP", Method::M2M, "2"},
        {"m2m-stun-udp", "M2M STUN over UDP", Method::M2M, "4"},
        {"m2m-relay", "M2M relay", Method::M2M, "8"},
    };
    return m;
}

// A program in a namespace that is not spoken to: its output goes to a log file.
class Daemon {
  public:
    Daemon(const std::string& ns, const std::vector<std::string>& argv, const std::string& log) {
        std::vector<std::string> all = LinkEmulator::commandIn(ns, argv);
        all.insert(all.begin(), LinkEmulator::kIp);
        std::vector<char*> args;
        for (auto& a : all)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::fopen(log.c_str(), "w");
            if (f != nullptr) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A line tool in a namespace.
std::unique_ptr<ChildProcess> tool(const std::string& ns, const std::string& program) {
    auto p =
        std::make_unique<ChildProcess>(LinkEmulator::kIp, LinkEmulator::commandIn(ns, {program}));
    const std::string first = p->readLine(20000);
    if (first.rfind("ready", 0) != 0) {
        std::fprintf(stderr, "%s did not start (%s)\n", program.c_str(), first.c_str());
        return nullptr;
    }
    return p;
}

// CPU seconds (user + system) a process has used.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuOf(const std::vector<pid_t>& pids) {
    double s = 0;
    for (pid_t p : pids)
        s += cpuSeconds(p);
    return s;
}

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

// One session of a tunnel method (or nothing for kernel TCP), set up at loss 0.
struct Session {
    const Method* method = nullptr;
    std::unique_ptr<ChildProcess> agent;  // NETC
    std::string m2mId;                    // M2M
    int localPort = 0;
    bool up = false;
    std::string note;
};

struct Sample {
    std::vector<double> mbit, cpuA, cpuB, cpuCloud;  // CPU in core-seconds per MiB
};

class Bench {
  public:
    Bench(const Link& link, int runs, const std::vector<const Method*>& methods,
          const std::vector<double>& losses)
        : link_(link), runs_(runs), methods_(methods), losses_(losses) {}

    bool run(std::map<std::string, Sample>* results, std::string* why);

  private:
    bool startSession(Session& s);
    void stopSession(Session& s);
    bool measure(Session& s, double loss, Sample* out);

    Link link_;
    int runs_;
    std::vector<const Method*> methods_;
    std::vector<double> losses_;
    LinkEmulator emu_;
    std::string work_;
    std::unique_ptr<Daemon> cloud_, box_;
    std::unique_ptr<ChildProcess> source_, reader_;
    pid_t sourcePid_ = -1, readerPid_ = -1;
    int nextLocal_ = 18000;
    uint64_t bytes_ = 0;
};

bool Bench::startSession(Session& s) {
    const Method& m = *s.method;
    s.up = false;
    if (m.kind == Method::Tcp) {
        s.up = true;
        return true;
    }
    s.localPort = nextLocal_++;
    if (m.kind == Method::Netc) {
        s.agent = tool(emu_.nsA(), gBuild + "/tests/netc/netc_tunnel_tool");
        if (!s.agent)
            return false;
        s.agent->command(std::string("masters ") + LinkEmulator::kAddrB + " " + kAddrB2 + " 10240");
        s.agent->command(m.detail);
        const std::string c =
            s.agent->command(std::string("connect ") + kUid + " bench bench", 60000);
        s.note = c;
        if (vbtest::word(c, 0) != "rc" || vbtest::intWord(c, 1) < 0) {
            if (c.empty())
                s.note = "agent ended with " + std::to_string(s.agent->finish());
            return false;
        }
        const std::string mapped =
            s.agent->command("map " + vbtest::word(c, 1) + " " + std::to_string(s.localPort) + " " +
                             std::to_string(kTunnelTarget));
        s.up = vbtest::intWord(mapped, 1) >= 0;
        return s.up;
    }
    const std::string c = reader_->command(
        "m2m_client " + std::string(kSid) + " " + LinkEmulator::kAddrB + " " + m.detail + " 10000",
        60000);
    s.note = c;
    if (vbtest::intWord(c, 1) != 0)
        return false;
    s.m2mId = vbtest::word(c, 3);
    const std::string mapped =
        reader_->command("m2m_map " + s.m2mId + " " + std::to_string(s.localPort) + " " +
                         std::to_string(kTunnelTarget));
    s.up = vbtest::intWord(mapped, 1) == 0;
    return s.up;
}

void Bench::stopSession(Session& s) {
    if (s.agent) {
        s.agent->finish();
        s.agent.reset();
    }
    if (!s.m2mId.empty()) {
        reader_->command("m2m_stop " + s.m2mId);
        s.m2mId.clear();
    }
    s.up = false;
}

bool Bench::measure(Session& s, double loss, Sample* out) {
    const Method& m = *s.method;
    std::string host = "127.0.0.1";
    int port = s.localPort;
    if (m.kind == Method::Tcp) {
        host = LinkEmulator::kAddrB;
        port = m.detail == "bbr" ? kBbrPort : kCubicPort;
    }
    std::vector<pid_t> endA = {readerPid_}, endB = {sourcePid_};
    if (m.kind != Method::Tcp) {
        endB.push_back(box_->pid());
        // "ip netns exec" becomes the program, so the child's pid is the agent's.
        if (s.agent)
            endA.push_back(s.agent->pid());
    }
    LinkEmulator::Stats before;
    emu_.stats(&before);
    const double a0 = cpuOf(endA), b0 = cpuOf(endB), c0 = cpuSeconds(cloud_->pid());
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "pull %s %d %llu %.0f", host.c_str(), port,
                  static_cast<unsigned long long>(bytes_), link_.capSeconds);
    const std::string answer =
        reader_->command(cmd, static_cast<int>(link_.capSeconds * 1000) + 30000);
    const double a1 = cpuOf(endA), b1 = cpuOf(endB), c1 = cpuSeconds(cloud_->pid());
    const long long got = std::atoll(vbtest::word(answer, 1).c_str());
    const long long ms = std::atoll(vbtest::word(answer, 2).c_str());
    const double mib = static_cast<double>(std::max(got, 1LL)) / (1 << 20);
    out->mbit.push_back(ms > 0 && got > 0 ? static_cast<double>(got) * 8 / ms / 1000 : 0);
    out->cpuA.push_back((a1 - a0) / mib);
    out->cpuB.push_back((b1 - b0) / mib);
    out->cpuCloud.push_back((c1 - c0) / mib);
    LinkEmulator::Stats after;
    emu_.stats(&after);
    std::fprintf(
        stderr, "  %s %g%% %s: %s (B to A: %llu packets, %llu lost, %llu queue-dropped)\n",
        link_.name.c_str(), loss * 100, m.name.c_str(), answer.c_str(),
        static_cast<unsigned long long>(after.bToA.forwarded - before.bToA.forwarded),
        static_cast<unsigned long long>(after.bToA.lost - before.bToA.lost),
        static_cast<unsigned long long>(after.bToA.queueDropped - before.bToA.queueDropped));
    return got >= static_cast<long long>(bytes_);
}

bool Bench::run(std::map<std::string, Sample>* results, std::string* why) {
    LinkEmulator::Settings s;
    s.delayMs = link_.delayMs;
    s.rateMbit = link_.rateMbit;
    if (!emu_.start(s, why))
        return false;
    bytes_ = link_.mib << 20;
    char tmpl[] = "/tmp/wan-bench-XXXXXX";
    work_ = mkdtemp(tmpl);
    for (const char* extra : {kAddrB2, kStun1, kStun2})
        emu_.addAddressB(extra);
    for (const std::string& ns : {emu_.nsA(), emu_.nsB()}) {
        // A system whose default is cubic; resets dropped as a NAT drops them (the STUN-over-TCP
        // path opens simultaneously from both ends).
        LinkEmulator::runIn(ns, "sysctl -qw net.ipv4.tcp_congestion_control=cubic");
        LinkEmulator::runIn(ns, "iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP");
    }
    const std::string b1 = LinkEmulator::kAddrB;
    const std::string b2 = kAddrB2;
    const std::string s1 = kStun1, s2 = kStun2;
    cloud_ = std::make_unique<Daemon>(
        emu_.nsB(),
        std::vector<std::string>{gBuild + "/tools/cloudsim/cloudsim",
                                 "--host",
                                 b1,
                                 "--role",
                                 "netc",
                                 "--netc-hosts",
                                 b1 + "," + b2,
                                 "--netc-port",
                                 "10240",
                                 "--role",
                                 "m2m",
                                 "--m2m-rendezvous-port",
                                 "8443",
                                 "--m2m-tat-port",
                                 "443",
                                 "--m2m-relay-port",
                                 "1443",
                                 "--m2m-slots",
                                 s1 + "," + s2 + "," + s1 + "," + s1 + "," + s2,
                                 "--role",
                                 "stun",
                                 "--stun-ip1",
                                 s1,
                                 "--stun-ip2",
                                 s2},
        work_ + "/cloudsim.log");
    source_ = tool(emu_.nsB(), gBuild + "/tests/m2m/m2m_wan_tool");
    reader_ = tool(emu_.nsA(), gBuild + "/tests/m2m/m2m_wan_tool");
    if (!source_ || !reader_) {
        *why = "m2m_wan_tool did not start";
        return false;
    }
    sourcePid_ = source_->pid();
    readerPid_ = reader_->pid();
    const std::string n = std::to_string(bytes_);
    source_->command("source " + std::to_string(kTunnelTarget) + " " + n + " 127.0.0.1 - 1");
    source_->command("source " + std::to_string(kCubicPort) + " " + n + " " + b1 + " cubic 1");
    source_->command("source " + std::to_string(kBbrPort) + " " + n + " " + b1 + " bbr 1");
    usleep(500000);  // cloudsim listens
    mkdir((work_ + "/box").c_str(), 0755);
    box_ = std::make_unique<Daemon>(emu_.nsB(),
                                    std::vector<std::string>{gBuild + "/tools/boxsim/boxsim",
                                                             "--root",
                                                             work_ + "/box",
                                                             "--host",
                                                             "127.0.0.1",
                                                             "--http",
                                                             "8080",
                                                             "--user",
                                                             "bench",
                                                             "--password",
                                                             "bench",
                                                             "--netc-uid",
                                                             kUid,
                                                             "--netc-master",
                                                             b1,
                                                             "--netc-master",
                                                             b2,
                                                             "--netc-master-port",
                                                             "10240",
                                                             "--m2m-host",
                                                             kSid,
                                                             "--m2m-rendezvous",
                                                             b1,
                                                             "--m2m-rendezvous-port",
                                                             "8443",
                                                             "--m2m-tat-port",
                                                             "443",
                                                             "--m2m-relay-port",
                                                             "1443",
                                                             "--m2m-mask",
                                                             "15",
                                                             "--m2m-config",
                                                             work_ + "/box-"},
                                    work_ + "/boxsim.log");
    sleep(3);  // the device logs in at the masters, the host registers

    // One method at a time (two NETC agents, or M2M sessions side by side, would share the
    // device or host and the link), each transfer of it beside one of kernel BBR: the BBR in a
    // method's rows is the one measured with it.
    const Method* bbr = nullptr;
    for (const Method& m : allMethods())
        if (m.name == "tcp-bbr")
            bbr = &m;
    Session reference;
    reference.method = bbr;
    startSession(reference);
    for (const Method* m : methods_) {
        if (m == bbr)
            continue;
        Session s;
        s.method = m;
        const bool forceRelay = m->kind == Method::Netc && m->name != "netc-p2p";
        // The device would reach the agent directly and turn the session into P2P: only the
        // masters' and relays' port gets through to A.
        const std::string block = "iptables -I INPUT -p udp ! --sport 10240 -j DROP";
        if (forceRelay)
            LinkEmulator::runIn(emu_.nsA(), block);
        emu_.set("loss", 0);
        if (!startSession(s))
            std::fprintf(stderr, "%s: %s: no session (%s)\n", link_.name.c_str(), m->name.c_str(),
                         s.note.c_str());
        else if (m->kind != Method::Tcp)
            std::fprintf(stderr, "%s: %s: %s\n", link_.name.c_str(), m->name.c_str(),
                         s.note.c_str());
        for (const double loss : losses_) {
            emu_.set("loss", loss);
            std::string at = std::to_string(loss);
            at.insert(at.begin(), '@');
            for (int rep = 0; rep < runs_; ++rep) {
                measure(reference, loss, &(*results)[bbr->name + "/" + m->name + at]);
                Sample& out = (*results)[m->name + at];
                if (!s.up) {
                    out.mbit.push_back(0);
                    continue;
                }
                if (!measure(s, loss, &out) && m->kind != Method::Tcp) {
                    // A transfer that stopped at its cap leaves bytes queued in the tunnel for
                    // a reader that is gone: the next one starts on a fresh session.
                    stopSession(s);
                    emu_.set("loss", 0);
                    if (!startSession(s))
                        std::fprintf(stderr, "%s: %s: no new session (%s)\n", link_.name.c_str(),
                                     m->name.c_str(), s.note.c_str());
                    emu_.set("loss", loss);
                }
            }
        }
        stopSession(s);
        if (forceRelay)
            LinkEmulator::runIn(emu_.nsA(), "iptables -D INPUT -p udp ! --sport 10240 -j DROP");
    }
    source_.reset();
    reader_.reset();
    box_.reset();
    cloud_.reset();
    if (std::getenv("KEEP") != nullptr)
        std::fprintf(stderr, "logs kept in %s\n", work_.c_str());
    else
        std::system(("rm -rf '" + work_ + "'").c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> links = {"L1", "L2"};
    std::vector<std::string> lossText = {"0", "1", "2"};
    std::vector<std::string> methodNames;
    int runs = 3;
    uint64_t mib0 = 256, mib1 = 64, mib2 = 24;
    gBuild = std::getenv("BUILD") ? std::getenv("BUILD") : "build/bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--links")
            links = split(v);
        else if (a == "--losses")
            lossText = split(v);
        else if (a == "--methods")
            methodNames = split(v);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--mib1")
            mib1 = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--mib0")
            mib0 = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--mib2")
            mib2 = std::strtoull(v.c_str(), nullptr, 10);
    }
    if (geteuid() != 0) {
        std::printf("bench/wan_tunnels: needs root (network namespaces, TUN); nothing measured\n");
        return 0;
    }
    std::vector<const Method*> methods;
    for (const Method& m : allMethods()) {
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
                    : name == "L2" ? Link{"L2", 75, 20, mib2, 40}
                                   : Link{"L1", 20, 100, mib1, 30};
        std::fprintf(stderr, "%s: RTT %.0f ms, %.0f Mbit/s, %llu MiB per transfer\n",
                     link.name.c_str(), 2 * link.delayMs, link.rateMbit,
                     static_cast<unsigned long long>(link.mib));
        Result r{link, {}};
        Bench bench(link, runs, methods, losses);
        std::string why;
        if (!bench.run(&r.samples, &why)) {
            std::printf("bench/wan_tunnels: %s: %s\n", link.name.c_str(), why.c_str());
            continue;
        }
        all.push_back(std::move(r));
    }

    std::printf(
        "\ngoodput of one stream from B to A across the emulated link (Mbit/s, median of %d)"
        "; CPU in core-ms per MiB moved\n",
        runs);
    vbbench::printHeader();
    for (const Result& r : all) {
        if (r.link.rateMbit == 0) {
            // L0, the link with no limit: each relay next to its kit without the relay, and what
            // the relay (cloudsim) spent per MiB it carried.
            const std::string key = "@" + std::to_string(0.0);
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
            std::string key = std::to_string(loss);
            key.insert(key.begin(), '@');
            char pct[16];
            std::snprintf(pct, sizeof pct, "%g%%", loss * 100);
            auto samples = [&](const std::string& m) {
                auto it = r.samples.find(m + key);
                return it == r.samples.end() ? Sample{} : it->second;
            };
            // Kernel BBR: every transfer of it at this loss (it ran beside each method).
            std::vector<double> bbrAll;
            for (const auto& [k, sample] : r.samples) {
                if (k.rfind("tcp-bbr/", 0) == 0 && k.size() > key.size() &&
                    k.compare(k.size() - key.size(), key.size(), key) == 0)
                    bbrAll.insert(bbrAll.end(), sample.mbit.begin(), sample.mbit.end());
            }
            vbbench::printRow({r.link.name + " " + pct + " kernel TCP bbr vs link", median(bbrAll),
                               r.link.rateMbit, "Mbit/s",
                               loss == 0 ? vbbench::Bound::AtLeast : vbbench::Bound::None, 0.9});
            for (const Method* m : methods) {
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
                if (m->kind != Method::Tcp) {
                    vbbench::printRow({prefix + " CPU A", median(s.cpuA) * 1000,
                                       median(ref.cpuA) * 1000, "ms/MiB", vbbench::Bound::AtMost,
                                       2.0});
                    vbbench::printRow({prefix + " CPU B", median(s.cpuB) * 1000,
                                       median(ref.cpuB) * 1000, "ms/MiB", vbbench::Bound::AtMost,
                                       2.0});
                }
            }
        }
    }
    return 0;
}
