/*
 * Runs a simulated cloud gateway beside the REST fixture's box and points the client at it, with a
 * fake system tree as the source of its machine values. Base set-up comes first because the tree
 * lives in the home of the base's clock.
 */
#include "tests/session/support/CloudFixture.h"

#include <filesystem>
#include <fstream>

#include "session/VBGatewayHead.h"
#include "session/VBURLEntity.h"

namespace sessiontest {

void CloudFixture::SetUp() {
    RestFixture::SetUp();
    // A fatal assertion in the base returns only from the base, so without this check set-up would
    // go on.
    if (HasFatalFailure()) {
        return;
    }
    cloud = std::make_unique<cloudsim::Gateway>();
    std::string why;
    ASSERT_TRUE(cloud->start(&why)) << why;
    VBURLEntity::sharedInstance().setServerAddr(cloud->hostPort());
    VBURLEntity::sharedInstance().setSecret(cloud->secret());

    sysRoot = clock->home() + "/sysroot";
    std::filesystem::create_directories(sysRoot + "/etc");
    std::ofstream(sysRoot + "/etc/machine-id") << kMachineId << "\n";
    std::ofstream(sysRoot + "/etc/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    setModel("MacBookPro15,1");
    VBGatewayHead::setSystemInfoRoot(sysRoot);
}

void CloudFixture::setModel(const std::string& model) {
    const std::string dir = sysRoot + "/sys/class/dmi/id";
    std::filesystem::create_directories(dir);
    if (model.empty()) {
        std::filesystem::remove(dir + "/product_name");
    } else {
        std::ofstream(dir + "/product_name") << model << "\n";
    }
}

void CloudFixture::TearDown() {
    if (cloud) {
        cloud->stop();
    }
    RestFixture::TearDown();
    // Stopped before the base tears down, but freed only after the base has dropped the clock and
    // its context.
    cloud.reset();
}

}  // namespace sessiontest
