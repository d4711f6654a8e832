#pragma once

#include <memory>
#include <string>

#include "tests/session/support/RestFixture.h"
#include "tools/cloudsim/CloudGateway.h"

namespace sessiontest {

// RestFixture plus a cloudsim gateway (and log service) on an ephemeral port as the client's
// cloud host, and a fake system tree (machine id, model "MacBookPro15,1", os-release) as the
// source of the head values.
class CloudFixture : public RestFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the fake system tree's model (empty: no DMI file).
    void setModel(const std::string& model);

    static constexpr const char* kMachineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    static constexpr const char* kUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

    std::unique_ptr<cloudsim::Gateway> cloud;
    std::string sysRoot;
};

}  // namespace sessiontest
