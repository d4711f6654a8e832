// The clean-up of interrupted uploads after a login, against boxsim.

#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBTransmitTrash.h"
#include "transfer/VBTransmittingItem.h"

namespace transfertest {
namespace {

using Fault = boxsim::BoxSim::Fault;

// Tests store records straight in the default database, run the clean-up, then judge it by the
// box's request counts, its files and the records left.
class TransmitTrash : public TransferFixture {
  protected:
    void addTrash(int64_t type, const std::string& originPath, const std::string& suffix) {
        VBTrashTransmitTask t;
        t.type = type;
        t.originPath = originPath;
        t.path = encoded(originPath);
        t.tempSuffix = suffix;
        auto db = vbtransfer::defaultDatabase();
        // A failed write ends only this helper, not the calling test, which goes on with a
        // recorded failure.
        ASSERT_TRUE(db->write([&] { db->add(t); }));
    }
    std::vector<VBTrashTransmitTask> left() {
        return vbtransfer::defaultDatabase()->objects<VBTrashTransmitTask>().all();
    }
    // Runs until the box has answered `requests` deletes and renames and the main queue is idle.
    void settle(uint64_t requests) {
        // The counts run from the start of the test, so a second call must include the requests of
        // the first.
        ASSERT_TRUE(waitUntil(
            [&] { return box->requestCount("delete") + box->requestCount("rename") >= requests; }));
        // The condition is never true, so this runs on for 0.3 s, in which late replies are
        // handled and surplus requests get counted.
        waitUntil([] { return false; }, 0.3);
        clock->runUntilIdle();
    }
};

TEST_F(TransmitTrash, NothingStoredSendsNothing) {
    vbtransfer::handleTransmitTrash();
    waitUntil([] { return false; }, 0.2);
    EXPECT_EQ(box->requestCount("delete") + box->requestCount("rename"), 0u);
}

TEST_F(TransmitTrash, EachRecordGoesOnceItsCleanUpIsDone) {
    putBoxFile("/drives/disk_a/一 1.bin.temptd_s", "partial");
    putBoxFile("/drives/disk_a/一 1.bin_temp", "old copy");
    putBoxFile("/drives/disk_a/c3.bin_temp", "old copy 3");
    addTrash(VBTrashTransmitTypeDeleteTemp, "/drives/disk_a/一 1.bin", "s");  // both there
    addTrash(VBTrashTransmitTypeDeleteTemp, "/drives/disk_a/gone.bin", "s");  // nothing there
    addTrash(VBTrashTransmitTypeRenameBack, "/drives/disk_a/c3.bin", "s");
    vbtransfer::handleTransmitTrash();
    // Each of the two DeleteTemp records costs a delete and a rename, even where the box has
    // neither file; RenameBack costs one rename: 2 + 2 + 1 = 5.
    settle(2 + 2 + 1);
    EXPECT_TRUE(left().empty());
    EXPECT_FALSE(boxHas("/drives/disk_a/一 1.bin.temptd_s"));
    EXPECT_EQ(boxFile("/drives/disk_a/一 1.bin"), "old copy");
    EXPECT_EQ(boxFile("/drives/disk_a/c3.bin"), "old copy 3");
}

TEST_F(TransmitTrash, RefusedDeleteKeepsItsRecordForTheNextLogin) {
    putBoxFile("/drives/disk_a/r.bin.temptd_s", "partial");
    addTrash(VBTrashTransmitTypeDeleteTemp, "/drives/disk_a/r.bin", "s");
    box->addFault(Fault::code("delete", -1));
    vbtransfer::handleTransmitTrash();
    settle(1);
    ASSERT_EQ(left().size(), 1u);
    EXPECT_EQ(box->requestCount("rename"), 0u);
    vbtransfer::handleTransmitTrash();  // the next login
    // One refused delete from the first run, plus a delete and a rename from the second, make 3.
    settle(3);
    EXPECT_TRUE(left().empty());
    EXPECT_FALSE(boxHas("/drives/disk_a/r.bin.temptd_s"));
}

}  // namespace
}  // namespace transfertest
