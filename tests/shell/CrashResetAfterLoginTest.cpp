// After a crash: the exception text and a crash report are stored, the cloud's log service
// cannot be reached, and the user logs in again and again. The reset before the uploads may
// cost what the program rebuilds, once per crash, never the records that keep data on the box
// or the disk: backup folders and offsets, the clean-ups of interrupted uploads, the copies
// set aside for a re-upload. Through the real login, log uploader and transfer-record wipe,
// against boxsim and cloudsim's gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "backup/VBBackupModel.h"
#include "browser/VBSetAsideCopy.h"
#include "platform/foundation/Paths.h"
#include "platform/store/Store.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "shell/VBFeedbackRequest.h"
#include "tests/session/support/CloudFixture.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBTransferSessionHooks.h"
#include "transfer/VBTransmittingItem.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

class CrashResetAfterLogin : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        VBFeedbackRequest::installSessionHooks();
        VBTransferSessionHooks::install();
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
        reports = plat::paths::join(plat::paths::libraryLogs(), "DiagnosticReports");
        fs::create_directories(reports);
        db = *plat::store::Database::openDefault();
    }

    // A login that succeeds, and the box's system information after it (the step that sends
    // the crash information).
    void login() {
        VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
        int done = 0;
        auto p = with<VBUserLoginParam>("login", "1.0");
        p.userName = box->config().user;
        p.password = box->config().password;
        auto req = VBHttpRequest::request();
        req->method = VBHttpRequest::kMethodPost;
        req->path = "1.0/login?action=login";
        req->arguments = p.argumentDictionary();
        VBHttpRequest::userLoginWithRequest(
            req, p, [&](std::shared_ptr<VBUserLoginResult>) { ++done; },
            [&](const plat::Error& e) { ADD_FAILURE() << e.describe(); });
        ASSERT_TRUE(waitUntil([&] { return done > 0; }));
        ASSERT_TRUE(
            waitUntil([] { return VBURLEntity::sharedInstance().deviceInfo() != nullptr; }));
        // The uploads fail meanwhile (nothing listens); let their replies come.
        clock->runUntil([] { return false; }, 0.5);
    }

    void storeGuards() {
        VBBackupModel folder;
        folder.modelID = "folder-1";
        folder.backupPath = clock->home() + "/Documents/docs";
        folder.backStatus = VBBackupStatusRunning;
        VBBackupFIleItem file("admin", "SN1");
        file.itemID = "file-1";
        file.filePath = folder.backupPath + "/a.bin";
        file.rootPath = folder.backupPath;
        file.fileSize = 10000;
        file.currentOffset = 4096;
        VBTrashTransmitTask trash;
        trash.type = VBTrashTransmitTypeDeleteTemp;
        trash.originPath = "/drives/disk_a/up/film.mkv";
        trash.tempSuffix = "abc";
        VBSetAsideCopy aside;
        aside.itemID = "aside-1";
        aside.boxPath = "/drives/disk_a/up/report.doc";
        aside.confirmed = true;
        ASSERT_TRUE(db->write([&] {
            (void)db->addOrUpdate(folder);
            (void)db->addOrUpdate(file);
            (void)db->add(trash);
            (void)db->addOrUpdate(aside);
        }));
    }
    void queueTransfer(const std::string& id) {
        VBTransmittingItem item;
        item.itemID = id;
        ASSERT_TRUE(db->write([&] { (void)db->addOrUpdate(item); }));
    }
    void expectGuardsKept() {
        auto folder = db->objectForPrimaryKey<VBBackupModel>(std::string("folder-1"));
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->backStatus, VBBackupStatusRunning);
        auto file = db->objectForPrimaryKey<VBBackupFIleItem>(std::string("file-1"));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->currentOffset, 4096);
        auto trash = db->objects<VBTrashTransmitTask>().all();
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_EQ(trash[0].originPath, "/drives/disk_a/up/film.mkv");
        // The copy set aside stays recorded, so the browser still restores or deletes it.
        auto aside = db->objectForPrimaryKey<VBSetAsideCopy>(std::string("aside-1"));
        ASSERT_TRUE(aside);
        EXPECT_EQ(aside->copyPath(), "/drives/disk_a/up/report.doc_temp");
    }
    bool transferQueued(const std::string& id) {
        return db->objectForPrimaryKey<VBTransmittingItem>(id).has_value();
    }

    std::string reports;
    std::shared_ptr<plat::store::Database> db;
};

TEST_F(CrashResetAfterLogin, LoginsWhileTheCloudIsAwayResetOnceAndKeepWhatGuardsData) {
    storeGuards();
    queueTransfer("before the crash");
    VBM5FileObject finished;
    ASSERT_TRUE(db->write([&] { (void)db->add(finished); }));
    auto& urls = VBURLEntity::sharedInstance();
    urls.setUncaughtExceptionStr("SIGABRT\nstd::length_error");
    const std::string report = reports + "/VelBox-2026-03-01-101500.crash";
    std::ofstream(report) << "Thread 0 crashed\n";
    cloud->stop();  // the log service is unreachable from now on

    // The first login resets: the transfer records and the finished list go.
    login();
    EXPECT_FALSE(transferQueued("before the crash"));
    EXPECT_TRUE(db->objects<VBM5FileObject>().all().empty());
    expectGuardsKept();
    EXPECT_TRUE(urls.uncaughtExceptionStr());  // not sent: kept for the next login

    // Transfers queued after it are the user's new work: the logins that retry the uploads
    // leave them and the guards alone.
    queueTransfer("after the crash");
    for (int i = 2; i <= 3; ++i) {
        SCOPED_TRACE("login " + std::to_string(i));
        login();
        EXPECT_TRUE(transferQueued("after the crash"));
        expectGuardsKept();
        EXPECT_TRUE(urls.uncaughtExceptionStr());
        EXPECT_FALSE(urls.newestReportDate());
    }

    // The cloud is back: both uploads go and are forgotten; still no further reset.
    auto back = std::make_unique<cloudsim::Gateway>();
    std::string why;
    ASSERT_TRUE(back->start(&why)) << why;
    urls.setServerAddr(back->hostPort());
    login();
    ASSERT_TRUE(waitUntil([&] { return back->logUploads().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !urls.uncaughtExceptionStr(); }));
    ASSERT_TRUE(waitUntil([&] { return urls.newestReportDate().has_value(); }));
    EXPECT_TRUE(transferQueued("after the crash"));
    expectGuardsKept();

    // A new crash resets once more (and again keeps the guards).
    urls.setUncaughtExceptionStr("SIGSEGV");
    back->stop();
    login();
    EXPECT_FALSE(transferQueued("after the crash"));
    expectGuardsKept();
}

}  // namespace
}  // namespace sessiontest
