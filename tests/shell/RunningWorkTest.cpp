// The running-work test that every way of leaving asks: which stored transfers and backup
// folders count; and, through the real transfer list and boxsim, quitting with a running upload
// pauses it, the next start lists it paused and, resumed, it completes to the same bytes.

#include <openssl/sha.h>

#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <random>

#include "backup/VBBackupModel.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBStringEncodeTool.h"
#include "shell/VBRunningWork.h"
#include "tests/shell/MainWindowFixture.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/ui/VBM5TransmitView.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace {

using Fault = boxsim::BoxSim::Fault;

// Returns the 32 raw digest bytes, not hex text. Comparing digests keeps a mismatch from printing
// whole files.
std::string sha256(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    // The length is passed explicitly because a digest may contain zero bytes, which would cut a C
    // string short.
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A file that can't be opened reads as an empty string, so a missing upload shows up as a digest
// mismatch.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunningWorkTest : public MainWindowTest {
  protected:
    // The record's ID comes from user, serial number and folder, so two records of one case need
    // different folders to exist side by side.
    static void storeBackup(const std::string& user, const std::string& serial, int64_t state,
                            const std::string& folder) {
        VBBackupModel m;
        m.userName = user;
        m.deviceSerialNum = serial;
        m.backupPath = folder;
        m.folderName = std::filesystem::path(folder).filename().string();
        m.backStatus = state;
        m.modelID = VBBackupModel::modelIDFor(user, serial, folder);
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] { db->addOrUpdate(m); }));
    }
    // Empties both tables in one write, so that no case inherits the records of the one before it.
    static void clearRecords() {
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] {
            (void)db->removeAll<VBTransmittingItem>();
            (void)db->removeAll<VBBackupModel>();
        }));
    }
};

// Each case stores its records, then asks once. The table pins down an asymmetry: a transfer of
// the current user and box counts even when paused, failed or waiting, while a backup folder
// counts only when it is running. Records of another user or box are given the running state, so
// that only their owner can be the reason they don't count.
TEST_F(RunningWorkTest, WhichRecordsCount) {
    struct Record {
        bool transfer;  // else a backup folder
        const char* user;
        const char* serial;
        int64_t state;
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        bool running;
    };
    const char* other = "VB5M00002";
    const Case cases[] = {
        {"nothing stored", {}, false},
        {"paused transfer", {{true, kUser, kSerial, VBTransmitStatusPaused}}, true},
        {"failed transfer", {{true, kUser, kSerial, VBTransmitStatusFailed}}, true},
        {"waiting transfer", {{true, kUser, kSerial, VBTransmitStatusWaiting}}, true},
        {"another user's transfer", {{true, "guest", kSerial, VBTransmitStatusRunning}}, false},
        {"another box's transfer", {{true, kUser, other, VBTransmitStatusRunning}}, false},
        {"backup running", {{false, kUser, kSerial, VBBackupStatusRunning}}, true},
        {"backup paused or waiting",
         {{false, kUser, kSerial, VBBackupStatusPaused},
          {false, kUser, kSerial, VBBackupStatusWaiting}},
         false},
        {"backup done or failed",
         {{false, kUser, kSerial, VBBackupStatusDone},
          {false, kUser, kSerial, VBBackupStatusFailed}},
         false},
        {"another user's or box's backup running",
         {{false, "guest", kSerial, VBBackupStatusRunning},
          {false, kUser, other, VBBackupStatusRunning}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        int n = 0;
        for (const Record& r : c.records) {
            // Numbering keeps the IDs apart: the two records of "backup paused or waiting" get f0
            // and f1. With one shared path the second would replace the first and only one state
            // would be tested.
            const std::string path = "/drives/disk_a/f" + std::to_string(n++);
            if (r.transfer) {
                storeTransfer(r.user, r.serial, r.state, path);
            } else {
                storeBackup(r.user, r.serial, r.state, clock.home() + path);
            }
        }
        EXPECT_EQ(VBRunningWork::hasRunningWork(), c.running);
    }

    // A transfer of the current box counts only while the box itself is remembered.
    clearRecords();
    storeTransfer(kUser, "VB5M00003", VBTransmitStatusPaused, "/drives/disk_a/x");
    // signIn also adds the device record, which makes this box a remembered one.
    signIn(kUser, "VB5M00003");
    EXPECT_TRUE(VBRunningWork::hasRunningWork());
    // The manager now points at a serial number that has no device record, while the device entity
    // still names the box that owns the stored transfer. The answer must turn false although the
    // transfer itself is untouched.
    VBDeviceRLMManager::defaultManager().setCurrentSn("VB5M00004");
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum("VB5M00003");
    EXPECT_FALSE(VBRunningWork::hasRunningWork());
}

// Quitting with an upload running: the question, "prepareForAppExit", the row paused and its
// record kept; at the next start the list shows it paused; resumed, it completes and the box
// holds the same bytes.
TEST_F(RunningWorkTest, QuittingPausesARunningUploadThatResumesAtTheNextStart) {
    // Returns at once, since SetUp has already started the box.
    startBox();
    const std::string boxPath = "/drives/disk_a/up/movie.bin";
    // 3 MiB from a fixed seed, so each run sends the same bytes. The size must stay above the 1
    // MiB at which the fault below stalls the upload, or there would be nothing left to interrupt.
    std::string bytes(3 << 20, '\0');
    std::mt19937 gen(7);
    for (char& b : bytes) {
        b = static_cast<char>(gen());
    }
    const std::string local = clock.home() + "/local/movie.bin";
    std::filesystem::create_directories(clock.home() + "/local");
    std::ofstream(local, std::ios::binary) << bytes;
    // Set before the upload is posted, so that the transfer can't complete before the quit.
    box->addFault(Fault::stallAfter("upload", 1 << 20, -1));

    auto main = showMainWindow();
    auto list =
        std::dynamic_pointer_cast<VBM5TransmitViewController>(main->vc()->transmitVC().controller);
    ASSERT_TRUE(list);
    VBUploadFileParam p;
    p.originPath = boxPath;
    p.path = VBStringEncodeTool::stringEncode(boxPath);
    p.localPath = local;
    p.append = "yes";
    p.enable_md5 = "no";
    p.mtime = "1600000000.000000";
    p.temp_suffix = p.mtime;
    VBTransferTask::upload(p).post();
    // Looks the row up afresh at each call instead of keeping a view pointer across list updates.
    // It sees visible rows only and gives null when there is no match. The list is a parameter
    // because the next start has its own.
    auto row = [&](VBM5TransmitViewController& l) -> VBM5TransmitView* {
        for (auto* v : l.outlineView->visibleRowViews()) {
            if (v->item() && v->item()->docName == "movie.bin") {
                return v;
            }
        }
        return nullptr;
    };
    // Waits for both sides: the list shows the upload running and the box holds its request. The
    // quit then truly lands in the middle of the transfer.
    ASSERT_TRUE(pump([&] {
        auto* v = row(*list);
        return v && v->item()->status == VBTransmitStatusRunning && box->stalledRequests() == 1;
    }));

    dialogs.answer(0);
    app->terminate();
    clock.runUntilIdle();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(prepares->count(), 1u);
    // Already paused here, before any of the five seconds have passed.
    EXPECT_EQ(row(*list)->item()->status, VBTransmitStatusPaused);
    // `route` is still false, so the rule waits once, for five seconds, and then ends; with a
    // route it would take ten.
    clock.advance(5);
    ASSERT_EQ(endTimes.size(), 1u);
    {
        // What the write-back queued is on disk before the program's context ends.
        VBTransferRecordWriter::shared().flush();
        auto db = *plat::store::Database::openDefault();
        auto records = db->objects<VBTransmittingItem>().all();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, VBTransmitStatusPaused);
    }
    // The program ends.
    list.reset();
    main.reset();
    app.reset();
    // The fault goes first, so that the resumed upload doesn't stall at 1 MiB again.
    box->clearFaults();
    box->releaseStalls();

    // The next start, on the same home.
    {
        // The same home carries the transfer database and the local file over to the second run,
        // while the box keeps running throughout. The inner scope ends this clock before TearDown
        // uses the fixture's own.
        plat::testing::VirtualClock next(clock.home());
        attach();
        RecordingAppDelegate again;
        again.setProcessEnd([] {});
        again.applicationDidFinishLaunching();
        next.runUntilIdle();
        // showMainWindow is no help here, as it works on `app` and `clock`, which belong to the
        // first run.
        auto wc = std::static_pointer_cast<VBM5AllFileWindowController>(
            again.makeMainWindowController(kUser));
        plat::NotificationCenter::defaultCenter().post("hasBeenLogin", {},
                                                       plat::Dict{{"windowVC", wc}});
        again.showWindow(wc);
        next.runUntilIdle();
        auto relisted = std::dynamic_pointer_cast<VBM5TransmitViewController>(
            wc->vc()->transmitVC().controller);
        ASSERT_TRUE(relisted);
        VBM5TransmitView* v = row(*relisted);
        ASSERT_TRUE(v);
        // Checked before the click, to show that the upload did not resume by itself.
        EXPECT_EQ(v->item()->status, VBTransmitStatusPaused);
        QTest::mouseClick(v->pauseButton, Qt::LeftButton);
        bool done = false;
        // The same stepping as pump, which drives the fixture's clock and not `next`. 600 steps
        // allow 150 s of virtual time.
        for (int i = 0; i < 600 && !done; ++i) {
            done = next.runUntil(
                [&] { return relisted->controller()->list(2).transmitItems.size() == 1; }, 0.03);
            next.advance(0.25);
        }
        ASSERT_TRUE(done);
        // Compares the file the box holds with what was generated; a gap or a repeated stretch
        // where the upload resumed would change the digest.
        EXPECT_EQ(sha256(readAll(box->localPath(boxPath))), sha256(bytes));
        wc->close();
    }
}

}  // namespace
