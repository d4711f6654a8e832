/*
 * Turns a test's options into a relay program's command line, runs it as a child process and
 * learns the relay's loopback ports from the first line it prints. Both public start calls end in
 * one private start, which fills in the ports; until it has succeeded they read 0 and command()
 * answers an empty string.
 */
#include "tests/support/RelayProcess.h"

#include <cstdio>
#include <vector>

namespace vbtest {

RelayProcess::~RelayProcess() = default;

bool RelayProcess::startUdp(uint16_t portA, uint16_t portB, const Options& options) {
    return start(
        {"--a", "127.0.0.1:" + std::to_string(portA), "--b", "127.0.0.1:" + std::to_string(portB)},
        options);
}

bool RelayProcess::startTcp(uint16_t targetPort, const Options& options) {
    return start({"--tcp", "--b", "127.0.0.1:" + std::to_string(targetPort)}, options);
}

bool RelayProcess::start(std::vector<std::string> args, const Options& o) {
    // Seventeen significant digits carry a double through text unchanged; std::to_string keeps six
    // decimals, so a share of 0.0000001 would reach the relay as 0.
    auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof(b), "%.17g", v);
        return std::string(b);
    };
    const std::vector<std::string> more = {"--loss",       num(o.loss),
                                           "--dup",        num(o.duplicate),
                                           "--reorder",    num(o.reorder),
                                           "--delay-ms",   std::to_string(o.delayMs),
                                           "--reorder-ms", std::to_string(o.reorderMs),
                                           "--rate",       num(o.rateBytesPerSecond),
                                           "--seed",       std::to_string(o.seed)};
    args.insert(args.end(), more.begin(), more.end());
    child_ = std::make_unique<ChildProcess>(VB_IMPAIRMENT_RELAY_PATH, args);
    const std::string ports = child_->readLine(5000);
    // The line has the form "ports 40001 40002". Anything else within 5 s counts as a failed
    // start, and the child is let go so that command() answers "" from then on.
    if (word(ports, 0) != "ports") {
        child_.reset();
        return false;
    }
    relayA_ = static_cast<uint16_t>(intWord(ports, 1));
    relayB_ = static_cast<uint16_t>(intWord(ports, 2));
    return relayA_ != 0;
}

std::string RelayProcess::command(const std::string& line, int timeoutMs) {
    return child_ ? child_->command(line, timeoutMs) : std::string();
}

}  // namespace vbtest
