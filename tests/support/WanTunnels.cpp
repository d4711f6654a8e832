/*
 * Measures how data moves from side B to side A of an emulated WAN link over kernel TCP, NETC and
 * M2M paths. start() brings up the link, then the cloud programs, the data sources and the boxsim
 * processes, because each needs those before it. open() sets up one path and leaves a local port
 * on side A that leads to the source on side B. pull() then reads through that port and takes the
 * difference of CPU and link counters around the read, and close() undoes what open() set up. The
 * programs, link and work folder are shared by the sessions, so start() must have returned true
 * first.
 */
#include "tests/support/WanTunnels.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vbtest {

namespace {

// A further address on side B for the second NETC master; start() adds it to the link before
// cloudsim is told to use it.
const char* const kAddrB2 = "198.51.100.3";
// The M2M probe and shunt servers use the NETC masters' port: they get addresses of their own.
const char* const kStun1 = "198.51.100.4";
const char* const kStun2 = "198.51.100.5";
// boxsim announces itself with these two ids, start() looks for them in its logs and open()
// connects to them, so the three uses must agree.
const char* const kUid = "VBOXWANTUNNELS000001";
const char* const kSid = "WANTUNNELS";
// Drops UDP that reaches side A from a source port other than 10240, the port start() gives the
// NETC masters, so a peer's direct packets are lost while the masters' still arrive. The delete
// rule below must repeat this one word for word, or iptables finds nothing to remove.
const char* const kBlockDirect = "iptables -I INPUT -p udp ! --sport 10240 -j DROP";
const char* const kUnblockDirect = "iptables -D INPUT -p udp ! --sport 10240 -j DROP";

// True for the NETC paths that must not go direct; a new Netc row counts as a relay unless it is
// named netc-p2p. The m2m-relay path gives false, as no firewall rule is set for M2M.
bool isRelay(const WanTunnels::Path& p) {
    return p.kind == WanTunnels::Path::Kind::Netc && p.name != "netc-p2p";
}

}  // namespace

// User plus system CPU time the process has used so far, from /proc; 0 when its stat file cannot
// be read.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in brackets and may itself hold spaces or brackets, so the fields
    // are counted from the last closing one. The size check keeps substr() below from throwing on
    // a cut-off text.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // The first word after the name is field 3; fields 14 and 15 are user and system time in clock
    // ticks. With 150 and 50 ticks at 100 ticks a second the result is 2.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A program in a namespace that is not spoken to: its output goes to a log file (this run's
// only), SIGTERM ends it.
class WanTunnels::Daemon {
  public:
    Daemon(const std::string& ns, const std::vector<std::string>& argv, const std::string& log)
        : process_(LinkEmulator::kIp, LinkEmulator::commandIn(ns, argv), options(log)) {}
    pid_t pid() const { return process_.pid(); }

  private:
    static ChildProcess::Options options(const std::string& log) {
        // Opening for writing empties the file before the program starts, so a line that start()
        // finds there was not left by an earlier run.
        if (FILE* f = std::fopen(log.c_str(), "w")) {
            std::fclose(f);
        }
        ChildProcess::Options o;
        o.stopSignal = SIGTERM;
        o.logFile = log;
        return o;
    }
    ChildProcess process_;
};

// The table is built once and lives until the program ends, so pointers from find() and in a
// Session stay valid. What detail means depends on the kind: the congestion control for Tcp, a
// command sent to the agent before it connects for Netc, a number handed to m2m_client for M2M.
const std::vector<WanTunnels::Path>& WanTunnels::paths() {
    using K = Path::Kind;
    static const std::vector<Path> p = {
        {"tcp-cubic", "kernel TCP cubic", K::Tcp, "cubic"},
        {"tcp-bbr", "kernel TCP bbr", K::Tcp, "bbr"},
        {"netc-p2p", "NETC P2P (RDX)", K::Netc, "option 0 -1"},
        {"netc-udp-relay", "NETC UDP relay (RDX)", K::Netc, "option 0 0"},
        {"netc-tcp-relay", "NETC TCP relay (RDX)", K::Netc, "tcprelay"},
        {"m2m-direct", "M2M direct TCP", K::M2M, "1"},
        {"m2m-stun-tcp", "M2M STUN over TCP", K::M2M, "2"},
        {"m2m-stun-udp", "M2M STUN over UDP", K::M2M, "4"},
        {"m2m-relay", "M2M relay", K::M2M, "8"},
    };
    return p;
}

const WanTunnels::Path* WanTunnels::find(const std::string& name) {
    for (const Path& p : paths()) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

WanTunnels::WanTunnels(Programs programs) : programs_(std::move(programs)) {}

// The programs go before the folder that holds their logs. An empty work_ means start() never made
// a folder, so there is nothing to remove.
WanTunnels::~WanTunnels() {
    source_.reset();
    reader_.reset();
    box_.reset();
    m2mBox_.reset();
    cloud_.reset();
    if (!work_.empty()) {
        if (keep_)
            std::fprintf(stderr, "WanTunnels: logs kept in %s\n", work_.c_str());
        else
            std::system(("rm -rf '" + work_ + "'").c_str());
    }
}

// Starts a program that is driven by commands and waits for its first line, which must begin with
// "ready"; a time-out or another line gives null, which callers must check.
std::unique_ptr<ChildProcess> WanTunnels::tool(const std::string& ns, const std::string& program) {
    auto p =
        std::make_unique<ChildProcess>(LinkEmulator::kIp, LinkEmulator::commandIn(ns, {program}));
    const std::string first = p->readLine(20000);
    if (first.rfind("ready", 0) != 0)
        return nullptr;
    return p;
}

// On false the programs already started stay up until the destructor. The failure branches write
// to why without a check, so it must not be null.
bool WanTunnels::start(const LinkEmulator::Settings& settings, uint64_t sourceBytes, uint64_t seed,
                       std::string* why) {
    // The link starts without loss so that the logins and registrations below meet none; loss_
    // keeps the asked value for open().
    LinkEmulator::Settings clean = settings;
    loss_ = settings.loss;
    clean.loss = 0;
    if (!link_.start(clean, why))
        return false;
    char tmpl[] = "/tmp/wan-tunnels-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = "no work folder";
        return false;
    }
    work_ = tmpl;
    for (const char* extra : {kAddrB2, kStun1, kStun2})
        link_.addAddressB(extra);
    // Done before the programs start, since a new TCP socket takes the namespace's default
    // congestion control. With outgoing resets dropped, a connect to a closed port meets silence
    // instead of a refusal.
    for (const std::string& ns : {link_.nsA(), link_.nsB()}) {
        LinkEmulator::runIn(ns, "sysctl -qw net.ipv4.tcp_congestion_control=cubic");
        LinkEmulator::runIn(ns, "iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP");
    }
    const std::string b1 = LinkEmulator::kAddrB, b2 = kAddrB2, s1 = kStun1, s2 = kStun2;
    // One process plays all three roles. Its ports are repeated in the boxsim arguments below, and
    // 10240 also in kBlockDirect and in open(): change them together.
    cloud_ = std::make_unique<Daemon>(
        link_.nsB(),
        std::vector<std::string>{programs_.cloudsim,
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
    // The source sits on side B and the reader on side A, so the pulled data crosses the link from
    // B to A.
    source_ = tool(link_.nsB(), programs_.wanTool);
    reader_ = tool(link_.nsA(), programs_.wanTool);
    if (!source_ || !reader_) {
        *why = "m2m_wan_tool did not start";
        return false;
    }
    // Three sources with the same length and seed: one on B's loopback, where the tunnels end, and
    // two on B's link address for plain TCP, one for each congestion control.
    const std::string n = std::to_string(sourceBytes), s = std::to_string(seed);
    for (const std::string& line :
         {"source " + std::to_string(kTarget) + " " + n + " 127.0.0.1 - " + s,
          "source " + std::to_string(kCubicPort) + " " + n + " " + b1 + " cubic " + s,
          "source " + std::to_string(kBbrPort) + " " + n + " " + b1 + " bbr " + s}) {
        if (word(source_->command(line), 1) != "0") {
            *why = "the source did not listen: " + line;
            return false;
        }
    }
    // The NETC device and the M2M host run in boxsim processes of their own, so that the CPU of
    // one kit's far end carries none of the other kit's idle work.
    mkdir((work_ + "/box").c_str(), 0755);
    mkdir((work_ + "/m2m-box").c_str(), 0755);
    // The user and password here are the ones open() sends with its connect command.
    box_ = std::make_unique<Daemon>(
        link_.nsB(),
        std::vector<std::string>{programs_.boxsim, "--root", work_ + "/box", "--host", "127.0.0.1",
                                 "--http", "8080", "--user", "wan", "--password", "wan",
                                 "--netc-uid", kUid, "--netc-master", b1, "--netc-master", b2,
                                 "--netc-master-port", "10240"},
        work_ + "/boxsim.log");
    // The mask 15 is 1 + 2 + 4 + 8, the sum of the numbers in the four M2M rows of paths(), so
    // each of those paths is covered.
    m2mBox_ = std::make_unique<Daemon>(link_.nsB(),
                                       std::vector<std::string>{programs_.boxsim,
                                                                "--root",
                                                                work_ + "/m2m-box",
                                                                "--host",
                                                                "127.0.0.1",
                                                                "--user",
                                                                "wan",
                                                                "--password",
                                                                "wan",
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
                                       work_ + "/boxsim-m2m.log");
    // The device logs in at the masters and the host registers (both retry until they do);
    // boxsim says so in its log, as scripts/launch reads it. Bounded by 90 s.
    const std::string device = std::string("boxsim: netc device ") + kUid + " rc 0";
    const std::string host = std::string("boxsim: m2m host ") + kSid + " registered";
    // Reads the whole file anew at each look; a file that is not there yet reads as empty and
    // gives false, so the loop tries again.
    auto logHas = [](const std::string& file, const std::string& line) {
        std::ifstream in(file);
        const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return log.find(line) != std::string::npos;
    };
    for (int i = 0; i < 900; ++i) {
        if (logHas(work_ + "/boxsim.log", device) && logHas(work_ + "/boxsim-m2m.log", host))
            return true;
        usleep(100 * 1000);
    }
    *why = "boxsim's NETC device or M2M host did not come up (" + work_ + "/boxsim.log, " + work_ +
           "/boxsim-m2m.log)";
    return false;
}

// The session keeps a pointer to path, which must outlive it, as the entries of paths() do. Close
// an earlier session before reusing s, because its fields are overwritten here. Call close() after
// a false result too: an agent or an M2M id may already be held.
bool WanTunnels::open(Session& s, const Path& path) {
    s = Session{};
    s.path = &path;
    // Kernel TCP needs no tunnel: pull() connects straight to the source's port on side B.
    if (path.kind == Path::Kind::Tcp) {
        s.up = true;
        return true;
    }
    // The set-up runs without loss, so a lost handshake packet cannot decide whether a path comes
    // up.
    link_.set("loss", 0.0);
    // Each tunnel gets a fresh local port, so a new mapping never meets one left by an earlier
    // session.
    s.localPort = nextLocal_++;
    if (path.kind == Path::Kind::Netc) {
        // The rule must stand before the agent starts, or it could find a direct way and the relay
        // would not be what is measured.
        if (isRelay(path))
            LinkEmulator::runIn(link_.nsA(), kBlockDirect);
        s.agent = tool(link_.nsA(), programs_.netcTool);
        if (s.agent) {
            s.agent->command(std::string("masters ") + LinkEmulator::kAddrB + " " + kAddrB2 +
                             " 10240");
            s.agent->command(path.detail);
            s.note = s.agent->command(std::string("connect ") + kUid + " wan wan", 60000);
            // An answer such as "rc 3" means session 3, which the map command then names; a
            // negative number is a failure.
            if (word(s.note, 0) == "rc" && intWord(s.note, 1) >= 0) {
                const std::string mapped =
                    s.agent->command("map " + word(s.note, 1) + " " + std::to_string(s.localPort) +
                                     " " + std::to_string(kTarget));
                s.up = intWord(mapped, 1) >= 0;
            }
        }
    } else {
        // The M2M client runs inside the reader process itself, so there is no agent, and its CPU
        // time counts as the reader's in pull().
        s.note = reader_->command(std::string("m2m_client ") + kSid + " " + LinkEmulator::kAddrB +
                                      " " + path.detail + " 10000",
                                  60000);
        // Here 0 is success, unlike the NETC answers, where any number from 0 up is. The id is
        // stored before the mapping is tried, so close() can stop the client even if the mapping
        // fails.
        if (intWord(s.note, 1) == 0) {
            s.m2mId = word(s.note, 3);
            s.up =
                intWord(reader_->command("m2m_map " + s.m2mId + " " + std::to_string(s.localPort) +
                                         " " + std::to_string(kTarget)),
                        1) == 0;
        }
    }
    // Reached after a failed set-up as well, so the link does not stay without loss.
    link_.set("loss", loss_);
    return s.up;
}

// The agent ends before the block is lifted, so it cannot turn to a direct path in between.
// Clearing the agent and the id makes a second close() harmless: the rule is not deleted twice.
void WanTunnels::close(Session& s) {
    if (s.agent) {
        s.agent->finish();
        s.agent.reset();
        if (s.path != nullptr && isRelay(*s.path))
            LinkEmulator::runIn(link_.nsA(), kUnblockDirect);
    }
    if (!s.m2mId.empty() && reader_) {
        reader_->command("m2m_stop " + s.m2mId);
        s.m2mId.clear();
    }
    s.up = false;
}

// Needs a session that open() has filled in, as s.path is used unchecked. CPU time is summed by
// side: the reader and source always count, the tunnel's own processes only for their kind of
// path.
WanTunnels::Pull WanTunnels::pull(const Session& s, uint64_t bytes, double capSeconds,
                                  bool digest) {
    Pull out;
    std::string host = "127.0.0.1";
    int port = s.localPort;
    if (s.path->kind == Path::Kind::Tcp) {
        host = LinkEmulator::kAddrB;
        port = s.path->detail == "bbr" ? kBbrPort : kCubicPort;
    }
    std::vector<pid_t> endA = {reader_->pid()}, endB = {source_->pid()};
    if (s.path->kind == Path::Kind::Netc) {
        endB.push_back(box_->pid());
        if (s.agent)
            endA.push_back(s.agent->pid());  // "ip netns exec" became the program
    } else if (s.path->kind == Path::Kind::M2M) {
        endB.push_back(m2mBox_->pid());
    }
    auto cpu = [](const std::vector<pid_t>& pids) {
        double sum = 0;
        for (pid_t p : pids)
            sum += processCpuSeconds(p);
        return sum;
    };
    LinkEmulator::Stats before, after;
    // The link's counters are read before the first CPU sample and after the last one, so the cost
    // of asking for them stays out of the CPU figures.
    link_.stats(&before);
    const double a0 = cpu(endA), b0 = cpu(endB), c0 = processCpuSeconds(cloud_->pid()),
                 l0 = processCpuSeconds(link_.pid());
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "pull %s %d %llu %.0f%s", host.c_str(), port,
                  static_cast<unsigned long long>(bytes), capSeconds, digest ? " sha" : "");
    // The tool gets capSeconds as its own limit and the wait for its answer lasts 30 seconds
    // longer: a cap of 20 waits up to 50000 ms, so a pull that is cut short can still report.
    out.answer = reader_->command(cmd, static_cast<int>(capSeconds * 1000) + 30000);
    out.cpuA = cpu(endA) - a0;
    out.cpuB = cpu(endB) - b0;
    out.cpuCloud = processCpuSeconds(cloud_->pid()) - c0;
    out.cpuLink = processCpuSeconds(link_.pid()) - l0;
    link_.stats(&after);
    // Only the direction the data flows in is reported, as the growth of each counter during this
    // pull.
    out.bToA.forwarded = after.bToA.forwarded - before.bToA.forwarded;
    out.bToA.lost = after.bToA.lost - before.bToA.lost;
    out.bToA.queueDropped = after.bToA.queueDropped - before.bToA.queueDropped;
    out.bToA.bytes = after.bToA.bytes - before.bToA.bytes;
    // A failed pull may answer with a negative number; it becomes 0 before the cast, since -1 as
    // unsigned would read as an enormous byte count.
    const long long got = std::atoll(word(out.answer, 1).c_str());
    out.bytes = got > 0 ? static_cast<uint64_t>(got) : 0;
    out.ms = static_cast<uint64_t>(std::max(0LL, std::atoll(word(out.answer, 2).c_str())));
    out.digest = word(out.answer, 3);
    return out;
}

}  // namespace vbtest
