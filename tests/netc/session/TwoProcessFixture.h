#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/netc/session/SessionTestUtil.h"
#include "tests/support/RelayProcess.h"

// This process is side A (the client) with the NETC layer initialised by the base fixture;
// side B (the device) runs netc_session_peer. connect() pins one session between them, directly
// or through the impairment relay started with startRelay().
class TwoProcessTest : public netctest::NetcSessionTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the relay between A's and B's sockets (drop, duplicate and reorder shares).
    void startRelay(double loss, double duplicate, double reorder, int seed);
    // Pins the session on both sides; through the relay when one was started and viaRelay.
    bool connect(bool viaRelay);
    std::string peerCommand(const std::string& line, int timeoutMs = 60000);
    // Side A's reliable stream of numbered messages (as netc_session_peer's rsend / rrecv).
    static std::string sendReliable(int sid, int channel, int count, int size, uint32_t seed);
    static std::string receiveReliable(int sid, int channel, int count, int size, uint32_t seed,
                                       int timeoutMs);

    std::unique_ptr<netctest::ChildProcess> peer_;
    std::unique_ptr<vbtest::RelayProcess> relay_;
    uint16_t ownPort_ = 0;   // A's main UDP socket
    uint16_t peerPort_ = 0;  // B's
    uint16_t relayA_ = 0;    // the relay's side facing A
    uint16_t relayB_ = 0;
    int sidA_ = -1;
    int sidB_ = -1;
};
