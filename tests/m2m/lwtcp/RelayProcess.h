#pragma once
// Runs the impairment relay (lwtcp_udp_relay) as a child process for one test. The relay sits
// between two loopback UDP endpoints; each endpoint sends to the relay port that faces it.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lwtcp_test {

class RelayProcess {
  public:
    struct Options {
        double loss = 0;
        double duplicate = 0;
        double reorder = 0;
        int delayMs = 0;
        int reorderMs = 3;
        uint64_t seed = 1;
    };

    RelayProcess() = default;
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // Starts the relay between 127.0.0.1:portA and 127.0.0.1:portB and waits (at most 5 s) for
    // its ports. False when it did not come up.
    bool start(uint16_t portA, uint16_t portB, const Options& options);
    // The relay port that endpoint a sends to, and the one b sends to.
    uint16_t portForA() const { return relayA_; }
    uint16_t portForB() const { return relayB_; }

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    uint16_t relayA_ = 0;
    uint16_t relayB_ = 0;
};

}  // namespace lwtcp_test
