/*
 * Starts a peer process, reads its UDP port from the line it prints first, and pins one session
 * with the same id on both sides. The order is SetUp, then startRelay where a test wants one, then
 * connect. The relay is given both ports, and connect needs the relay's own ports to point each
 * side at it. The command and stream helpers pass straight through to the child process and the
 * shared stream functions.
 */
#include "tests/netc/session/TwoProcessFixture.h"

#include <chrono>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/session/SessionPattern.h"

namespace {
constexpr NETCRandomID kPinnedId = {0x0badcafeu, 0x12345678u, NETC_RANDOM_ID_LONG};
}  // namespace

void TwoProcessTest::SetUp() {
    NetcSessionTest::SetUp();
    ownPort_ = netc_test::mainUdpPort();
    ASSERT_NE(ownPort_, 0);
    peer_ = std::make_unique<netctest::ChildProcess>(NETC_SESSION_PEER_PATH,
                                                     std::vector<std::string>{});
    const std::string ready = peer_->readLine();
    ASSERT_EQ(netctest::word(ready, 0), "ready") << ready;
    peerPort_ = static_cast<uint16_t>(netctest::intWord(ready, 1));
    ASSERT_NE(peerPort_, 0);
}

// The peer and the relay are let go while this process's layer is still up; the base fixture takes
// that down last.
void TwoProcessTest::TearDown() {
    peer_.reset();
    relay_.reset();
    NetcSessionTest::TearDown();
}

void TwoProcessTest::startRelay(double loss, double duplicate, double reorder, int seed) {
    vbtest::RelayProcess::Options o;
    o.loss = loss;
    o.duplicate = duplicate;
    o.reorder = reorder;
    o.seed = static_cast<uint64_t>(seed);
    relay_ = std::make_unique<vbtest::RelayProcess>();
    ASSERT_TRUE(relay_->startUdp(ownPort_, peerPort_, o));
    relayA_ = relay_->portForA();
    relayB_ = relay_->portForB();
}

bool TwoProcessTest::connect(bool viaRelay) {
    // Asking for the relay before startRelay has run falls back to the direct ports.
    const bool relay = viaRelay && relay_ != nullptr;
    netc_test::PinnedPeer peer;
    peer.role = NETC_ROLE_CLIENT;
    peer.randomId = kPinnedId;
    peer.port = relay ? relayA_ : peerPort_;
    sidA_ = netc_test::pinSession(peer);
    char id[40];
    // The peer gets the id as hex words without a prefix, here "badcafe 12345678 0".
    std::snprintf(id, sizeof id, "%x %x 0", kPinnedId.id, kPinnedId.second);
    const std::string answer =
        peerCommand("pin 1 1 " + std::to_string(relay ? relayB_ : ownPort_) + " " + id);
    sidB_ = netctest::intWord(answer, 1);
    // Pinning counts as done when neither side reports a negative session number.
    return sidA_ >= 0 && sidB_ >= 0;
}

std::string TwoProcessTest::peerCommand(const std::string& line, int timeoutMs) {
    return peer_->command(line, timeoutMs);
}

std::string TwoProcessTest::sendReliable(int sid, int channel, int count, int size, uint32_t seed) {
    return netctest::sendReliableStream(sid, channel, count, size, seed);
}

std::string TwoProcessTest::receiveReliable(int sid, int channel, int count, int size,
                                            uint32_t seed, int timeoutMs) {
    return netctest::receiveReliableStream(sid, channel, count, size, seed, timeoutMs);
}
