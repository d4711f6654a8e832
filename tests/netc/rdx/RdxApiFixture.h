#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netc/Include/RDXAPIs.h"
#include "netc/fake/NetcFake.h"
#include "tests/support/Bytes.h"

// Each test starts with a fresh RDX table over a fresh netc_fake, real time, version 5.
class RdxApiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    struct Pair {
        int sidA = -1;
        int sidB = -1;
        int a = -1;
        int b = -1;
    };
    // Two linked sessions with an RDX channel created on channel 0 of each.
    Pair connectPair(int remoteVersionA = 5, int remoteVersionB = 5, int timeoutMs = 30000);
};

using vbtest::sha256Hex;
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed);

struct TransferOutcome {
    std::string sentDigest[2];
    std::string receivedDigest[2];
    size_t received[2] = {0, 0};
    int readError[2] = {0, 0};
    double seconds = 0;
    // What a status poller saw while the transfer ran (as the tunnel's throttle polls it).
    int statusPolls = 0;
    int statusError = 0;  // first failing status check, 0 when none failed
    uint32_t maxUnacked = 0;
    uint16_t maxSilence = 0;
    uint16_t minSendLimit = 0xFFFF;
    uint16_t maxSendLimit = 0;
};
// Writes `bytes` from each end of the pair while the other end reads them, then compares. A
// third thread polls both channels' private status meanwhile.
TransferOutcome transferBothWays(int a, int b, size_t bytes, double limitSeconds);
