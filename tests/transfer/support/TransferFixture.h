#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "tools/boxsim/BoxSim.h"

namespace transfertest {

// Every notification of one name, in order.
class Recorder {
  public:
    explicit Recorder(const std::string& name);
    const std::vector<plat::Dict>& all() const { return seen_; }
    std::vector<plat::Dict> ofType(int64_t type) const;
    size_t count() const { return seen_.size(); }

  private:
    std::vector<plat::Dict> seen_;
    plat::ObserverToken token_;
};

// A virtual-time context with a private home, a boxsim on ephemeral ports (its address as the
// current box's, on a tunnel route: HTTPS for the engine, the box's HTTP port for the raw
// upload), a logged-in user "admin" with a valid token and a download folder in the home.
class TransferFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    bool waitUntil(const std::function<bool()>& done, double seconds = 30);
    // A local file of `size` pseudo-random bytes (seeded) under the home.
    std::string makeLocalFile(const std::string& name, size_t size, unsigned seed);
    void putBoxFile(const std::string& boxPath, const std::string& bytes);
    std::string boxFile(const std::string& boxPath) const;  // its bytes; "" when missing
    bool boxHas(const std::string& boxPath) const;
    std::string home() const { return clock->home(); }
    std::string downloads() const;

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::string serial;
};

std::string readFile(const std::string& path);
std::string randomBytes(size_t size, unsigned seed);
// The percent-encoded form of a box path (as the transfer list queues it).
std::string encoded(const std::string& boxPath);
// Posts a thumbnail for a box picture (which must exist) with VBThumbnailRequest over the
// current route and reads it back from the box.
void checkThumbnailRoundTrip(boxsim::BoxSim& box, plat::testing::VirtualClock& clock);

}  // namespace transfertest
