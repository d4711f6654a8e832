// Ways a real box may answer the folder backup that boxsim offers as switches, one row each:
// a full backup of a new folder must still put every file on the box, whole, each body sent
// once, well within the raw upload's 60 s wait. Through the real engine, upload request and
// raw-socket connection, on the virtual clock.

#include <functional>

#include "backup/VBBackupManager.h"
#include "backup/VBBackupRecordWriter.h"
#include "backup/VBBackupRules.h"
#include "tests/backup/support/BackupFixture.h"
#include "transfer/VBBackupFIleItem.h"

namespace backuptest {
namespace {

using Fault = boxsim::BoxSim::Fault;

struct Row {
    const char* name;
    std::function<void(boxsim::BoxSim&)> arrange;
};

const Row kRows[] = {
    // "No such path" said as -2005: the look-ups of the box folder and of each file's partial.
    {"NoSuchPathAsMinus2005",
     [](boxsim::BoxSim& box) { box.addFault(Fault::missingAs("get_info", -2005, -1)); }},
    // The go-ahead of the raw upload is the status line alone, no blank line after it.
    {"GoAheadIsABareStatusLine",
     [](boxsim::BoxSim& box) { box.addFault(Fault::rawReply(Fault::Raw::BareStatus, -1)); }},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class BackupBoxAnswersAsARealBoxMay : public BackupFixture,
                                      public ::testing::WithParamInterface<Row> {};

TEST_P(BackupBoxAnswersAsARealBoxMay, TheFirstBackupOfAFolderCompletes) {
    const std::string root = localFolder("photos");
    writeFile(root + "/a.jpg.bin", randomBytes(300000, 1));
    writeFile(root + "/sub/b.bin", randomBytes(1000, 2));
    writeFile(root + "/sub/c.bin", "");
    GetParam().arrange(*box);

    std::vector<int64_t> ended;
    auto& engine = VBBackupManager::sharedInstance();
    engine.setFinishBlock([&](int64_t s) { ended.push_back(s); });
    const VBBackupModel m = addFolder(root, VBBackupStatusRunning);
    engine.startBackupWithModel(m);
    // Each file has at most a few seconds of virtual time: a wait for bytes the box never
    // sends would run into the 60 s time-out first.
    ASSERT_TRUE(advanceUntil([&] { return !ended.empty(); }, 0.25, 120))
        << "the run did not end within 30 virtual seconds";
    VBBackupRecordWriter::shared().flush();
    EXPECT_EQ(ended.back(), VBBackupStatusDone);

    const auto got = boxTree(boxCopy(root));
    const auto want = expectedTree(root);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, bytes] : want) {
        EXPECT_TRUE(got.count(rel) && got.at(rel) == bytes) << rel;
    }
    EXPECT_FALSE(boxHas(vbbackup::setAsidePath(boxCopy(root))));
    // One body per file: no upload failed and went again.
    size_t bodies = 0;
    for (const auto& e : box->journal()) {
        bodies += e.action == "upload";
    }
    EXPECT_EQ(bodies, want.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, BackupBoxAnswersAsARealBoxMay, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace backuptest
