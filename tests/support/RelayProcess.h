#pragma once
// The impairment relay (tests/support/ImpairmentRelayMain.cpp) run as a child of one test. UDP:
// it sits between two loopback endpoints a and b, each of which sends to the relay port facing
// it. TCP: it listens on a loopback port and relays every connection made there to a target.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"

namespace vbtest {

class RelayProcess {
  public:
    struct Options {
        double loss = 0;       // UDP: share of datagrams dropped
        double duplicate = 0;  // UDP: share sent twice
        double reorder = 0;    // UDP: share held back 1 us to reorderMs more
        int delayMs = 0;       // every datagram or chunk waits this long
        int reorderMs = 5;
        double rateBytesPerSecond = 0;  // per direction; 0 = unlimited
        uint64_t seed = 1;
    };

    RelayProcess() = default;
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts a UDP relay between 127.0.0.1:portA and 127.0.0.1:portB and waits (at most 5 s)
    // for its ports. False when it did not come up.
    bool startUdp(uint16_t portA, uint16_t portB, const Options& options);
    // Starts a TCP relay to 127.0.0.1:targetPort; connect to portForA().
    bool startTcp(uint16_t targetPort, const Options& options);
    // The relay port that endpoint a sends to (TCP: the listening port), and the one b sends to.
    uint16_t portForA() const { return relayA_; }
    uint16_t portForB() const { return relayB_; }

    // "cut", "uncut", "reset" (TCP) answer "ok"; "stats" answers
    // "stats <forwarded> <dropped> <duplicated> <reordered>". "" when the relay is gone.
    std::string command(const std::string& line, int timeoutMs = 5000);

  private:
    bool start(std::vector<std::string> args, const Options& options);

    std::unique_ptr<ChildProcess> child_;
    uint16_t relayA_ = 0;
    uint16_t relayB_ = 0;
};

}  // namespace vbtest
