#pragma once
// A wide-area link between two network namespaces of their own, for tests and benchmarks of
// protocols over delay, a rate limit and loss: the emulator program (LinkEmulatorMain.cpp) joins
// a TUN device in namespace A (address kAddrA) to one in namespace B (kAddrB), both in
// kPrefix/24, and impairs what crosses. Needs root, /dev/net/tun and iproute2; start() says
// false otherwise (a test then skips).
//
// More addresses of B (servers on several addresses) go on B's loopback with addAddressB(); A
// reaches the whole /24 through the link. Processes run in a namespace through
// `ip netns exec NAME ...` (runIn()), and this process makes sockets there with socketIn(),
// which needs no fork: the calling thread enters the namespace for the one call.
//
// The destructor ends the emulator and deletes both namespaces, whatever still runs there
// (callers end their processes first).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace vbtest {

class LinkEmulator {
  public:
    static constexpr const char* kPrefix = "198.51.100";
    static constexpr const char* kAddrA = "198.51.100.1";
    static constexpr const char* kAddrB = "198.51.100.2";
    // iproute2, which runs programs in a namespace (commandIn()).
    static constexpr const char* kIp = "/usr/sbin/ip";

    struct Settings {
        double delayMs = 0;     // one way, each direction
        double rateMbit = 0;    // each direction; 0: unlimited
        double queueBdp = 1;    // drop-tail queue in bandwidth-delay products
        double loss = 0;        // random loss, each direction
        double burstEnter = 0;  // burst loss: chance to enter the bad state per packet
        double burstLeave = 1;  //   ... to leave it
        double burstLoss = 1;   //   ... loss while in it
        double reorder = 0;     // share of packets held back by up to reorderMs
        double reorderMs = 5;
        int mtu = 1500;
        uint64_t seed = 1;
    };

    struct Direction {
        uint64_t forwarded = 0, lost = 0, queueDropped = 0, bytes = 0;
        int64_t worstLateUs = 0;  // the latest a packet left after its due time
        uint64_t refused = 0;     // packets the receiving device did not take
    };
    struct Stats {
        Direction aToB, bToA;
    };

    LinkEmulator();
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    // Makes the namespaces and starts the emulator; false (with a reason) when it could not.
    bool start(const Settings& settings, std::string* error = nullptr);

    const std::string& nsA() const { return nsA_; }
    // The emulator process (-1 before start()): its CPU includes the kernel's receive work for
    // every packet it writes into a device.
    pid_t pid() const { return program_ ? program_->pid() : -1; }
    const std::string& nsB() const { return nsB_; }

    // Changes one setting of both directions while running ("loss", "delay-ms", "rate-mbit",
    // "queue-bdp", "reorder", "reorder-ms", "burst" as "P:R:H"; "ab-" or "ba-" before the key
    // for one direction).
    bool set(const std::string& key, const std::string& value);
    bool set(const std::string& key, double value);
    bool stats(Stats* out);

    // One more address of B (on its loopback), in the link's /24.
    bool addAddressB(const std::string& address);
    // Runs a shell command in the namespace; true when it exited 0.
    static bool runIn(const std::string& ns, const std::string& command);
    // A socket made in the namespace (-1 on failure); only the calling thread moves, and only
    // for this call.
    static int socketIn(const std::string& ns, int domain, int type, int protocol = 0);
    // The argument vector that runs a program in the namespace (for ChildProcess and the like).
    static std::vector<std::string> commandIn(const std::string& ns,
                                              const std::vector<std::string>& argv);

  private:
    void destroy();

    std::string nsA_, nsB_;
    bool made_ = false;
    std::unique_ptr<ChildProcess> program_;
};

}  // namespace vbtest
