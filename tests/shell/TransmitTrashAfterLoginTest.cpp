// The application delegate runs the clean-up of interrupted uploads after every login
// ("clearTempBackupFolder"), against boxsim.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/testing/UiTesting.h"
#include "shell/ui/AppDelegate.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransmittingItem.h"

namespace transfertest {
namespace {

using Fault = boxsim::BoxSim::Fault;

class TrashAfterLogin : public TransferFixture {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        TransferFixture::SetUp();
        app = std::make_unique<AppDelegate>();
        app->applicationDidFinishLaunching();
    }
    void TearDown() override {
        app.reset();
        TransferFixture::TearDown();
    }
    size_t left() {
        return vbtransfer::defaultDatabase()->objects<VBTrashTransmitTask>().all().size();
    }
    // One login's notification, run until the box has answered `requests` deletes and renames
    // in all and a moment more has passed (a second clean-up would show by then).
    void login(uint64_t requests) {
        plat::NotificationCenter::defaultCenter().post("clearTempBackupFolder");
        ASSERT_TRUE(waitUntil(
            [&] { return box->requestCount("delete") + box->requestCount("rename") >= requests; }));
        waitUntil([] { return false; }, 0.3);
        clock->runUntilIdle();
    }
    std::unique_ptr<AppDelegate> app;
};

TEST_F(TrashAfterLogin, EachLoginRetriesTheCleanUpOnce) {
    putBoxFile("/drives/disk_a/t.bin.temptd_s", "partial");
    VBTrashTransmitTask t;
    t.type = VBTrashTransmitTypeDeleteTemp;
    t.originPath = "/drives/disk_a/t.bin";
    t.path = encoded(t.originPath);
    t.tempSuffix = "s";
    {
        auto db = vbtransfer::defaultDatabase();
        ASSERT_TRUE(db->write([&] { db->add(t); }));
    }
    box->addFault(Fault::code("delete", -1));  // refused: the record waits for the next login
    login(1);
    EXPECT_EQ(box->requestCount("delete"), 1u);
    EXPECT_EQ(left(), 1u);
    box->clearFaults();
    login(3);  // the delete, then the rename of the set-aside copy
    EXPECT_EQ(box->requestCount("delete"), 2u);
    EXPECT_EQ(box->requestCount("rename"), 1u);
    EXPECT_EQ(left(), 0u);
    EXPECT_FALSE(boxHas("/drives/disk_a/t.bin.temptd_s"));
}

}  // namespace
}  // namespace transfertest
