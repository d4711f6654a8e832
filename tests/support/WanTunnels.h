#pragma once
// Every tunnel path of both kits across an emulated wide-area link (LinkEmulator), for the slow
// tests of the paths and bench/wan_tunnels:
//
//   namespace A 198.51.100.1        the reader (m2m_wan_tool, which is also the M2M client) and
//                                   one NETC agent per NETC session (netc_tunnel_tool)
//   namespace B 198.51.100.2 to .5  cloudsim (NETC masters and relays on .2 and .3, M2M
//                                   rendezvous, TaT and relay on .2, probe and shunt servers on
//                                   .4 and .5), two boxsims (one the NETC device, one the M2M
//                                   host, mask 15), and the source (m2m_wan_tool)
//
// The source serves one reproducible stream (tests/support/Bytes.h) on B's 127.0.0.1:kTarget,
// where the tunnels' far ends reach it, and on B's own address for kernel TCP with cubic and
// with BBR. Both namespaces default to cubic, as most systems do. Outgoing TCP resets are
// dropped in both namespaces, as NATs drop them (the STUN-over-TCP path opens from both ends at
// once). Everything started is ended, and both namespaces deleted, by the destructor.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/LinkEmulator.h"

namespace vbtest {

class WanTunnels {
  public:
    struct Programs {
        std::string cloudsim, boxsim, netcTool, wanTool;
    };

    struct Path {
        std::string name;   // "netc-p2p", ...
        std::string label;  // "NETC P2P (RDX)", ...
        enum class Kind { Tcp, Netc, M2M } kind;
        std::string detail;  // Tcp: congestion control; Netc: the agent's option line; M2M: mask
    };
    // Kernel TCP (cubic, bbr), NETC P2P, UDP relay and TCP relay, M2M direct, STUN over TCP,
    // STUN over UDP and relay.
    static const std::vector<Path>& paths();
    static const Path* find(const std::string& name);

    struct Session {
        const Path* path = nullptr;
        std::unique_ptr<ChildProcess> agent;  // NETC
        std::string m2mId;                    // M2M
        int localPort = 0;
        bool up = false;
        std::string note;  // how it came up, or why not
    };

    struct Pull {
        uint64_t bytes = 0;  // that arrived
        uint64_t ms = 0;     // from connect to the last byte (or the cap)
        std::string digest;  // SHA-256 of what arrived, when asked for
        // CPU seconds of each end (A: the reader and the NETC agent; B: the source and the boxsim
        // of the path's kit), of cloudsim and of the link emulator (whose threads also carry the
        // kernel's work for the packets they write into the devices).
        double cpuA = 0, cpuB = 0, cpuCloud = 0, cpuLink = 0;
        LinkEmulator::Direction bToA;  // what the link did meanwhile, from B to A
        std::string answer;            // the reader's answer line
    };

    explicit WanTunnels(Programs programs);
    ~WanTunnels();
    WanTunnels(const WanTunnels&) = delete;
    WanTunnels& operator=(const WanTunnels&) = delete;

    // Makes the link (the loss of settings is set after the sessions; callers may change it
    // any time), starts cloudsim, boxsim, the source of `sourceBytes` bytes of the stream `seed`
    // and the reader. False (with a reason) when something did not come up.
    bool start(const LinkEmulator::Settings& settings, uint64_t sourceBytes, uint64_t seed,
               std::string* why);
    LinkEmulator& link() { return link_; }
    const std::string& workDir() const { return work_; }
    // Keeps the work folder (logs) instead of removing it.
    void keepLogs() { keep_ = true; }

    // Opens a session of the path (a NETC agent, or an M2M client in the reader). Kernel TCP
    // needs none. Relay paths of NETC keep the device from reaching the agent directly (only the
    // masters' and relays' port gets through to A), so the session cannot become P2P.
    bool open(Session& s, const Path& path);
    void close(Session& s);
    // Reads from the session's port until `bytes` arrived, the stream ended or capSeconds.
    Pull pull(const Session& s, uint64_t bytes, double capSeconds, bool digest);

    static constexpr int kTarget = 9100;
    static constexpr int kCubicPort = 9101;
    static constexpr int kBbrPort = 9102;

  private:
    class Daemon;
    std::unique_ptr<ChildProcess> tool(const std::string& ns, const std::string& program);

    Programs programs_;
    LinkEmulator link_;
    std::string work_;
    bool keep_ = false;
    std::unique_ptr<Daemon> cloud_, box_, m2mBox_;  // box_: the NETC device
    std::unique_ptr<ChildProcess> source_, reader_;
    int nextLocal_ = 18000;
    double loss_ = 0;
};

// CPU seconds (user and system) a process has used; 0 when it is gone.
double processCpuSeconds(pid_t pid);

}  // namespace vbtest
