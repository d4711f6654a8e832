// The transfer list's queue rules with the real rows, managers and engine against boxsim, on the
// virtual clock: what runs, in which order, what is stored, and what the box really received.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/ImageCache.h"
#include "platform/media/MediaImages.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBUserEntity.h"
#include "tests/support/PlatformFakes.h"
#include "tests/support/Wait.h"
#include "tests/transfer/support/StoredRecords.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadManager.h"

namespace transfertest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;
using plat::store::field;

class TransferQueue : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        shutdown = std::make_shared<plat::FakeSystemShutdown>();
        makeController();
    }
    void TearDown() override {
        controller.reset();
        TransferFixture::TearDown();
    }
    void makeController() {
        controller.reset();
        controller = std::make_unique<VBM5TransmitController>(shutdown);
        controller->setConfirmHook(
            [this](const std::string&, std::function<void(bool)> answer) { answer(confirmWith); });
    }
    // Queues an upload of a new local file, as the browsers do.
    std::string addUpload(const std::string& name, size_t size) {
        const std::string local = makeLocalFile(name, size, static_cast<unsigned>(size));
        VBUploadFileParam p;
        p.path = "/drives/disk_a/up/" + name;
        p.originPath = p.path;
        p.localPath = local;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
        clock->advance(0.2);
        return p.path;
    }
    std::string addDownload(const std::string& name, const std::string& data) {
        const std::string boxPath = "/drives/disk_a/down/" + name;
        putBoxFile(boxPath, data);
        VBDownloadFileParam p;
        p.path = boxPath;
        p.relativePath = "/" + name;
        p.fileSize = static_cast<int64_t>(data.size());
        VBTransferTask::download(p).post();
        clock->advance(0.2);
        return boxPath;
    }
    // Runs the main queue and moves virtual time on in small steps until `done` (bounded).
    bool pump(const std::function<bool()>& done, double realSeconds = 60) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int>(realSeconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            clock->runUntil(done, 0.02);
            clock->advance(0.05);
        }
        return true;
    }
    std::vector<VBM5TransmitModelPtr>& rows(int section) {
        return controller->list(section).transmitItems;
    }
    std::vector<int64_t> statuses(int section) {
        std::vector<int64_t> s;
        for (const auto& m : rows(section)) {
            s.push_back(m->status);
        }
        return s;
    }
    std::vector<std::string> names(int section) {
        std::vector<std::string> s;
        for (const auto& m : rows(section)) {
            s.push_back(m->docName);
        }
        return s;
    }
    std::vector<VBTransmittingItem> records(bool uploads) {
        return vbtest::storedDatabase()
            ->objects<VBTransmittingItem>()
            .where(field("isUpload") == uploads)
            .sorted("currentIndex")
            .all();
    }
    // No two bodies of one direction overlapped on the box.
    ::testing::AssertionResult oneAtATime(const std::string& action) {
        auto j = box->journal();
        std::erase_if(j, [&](const auto& e) { return e.action != action; });
        for (size_t a = 0; a < j.size(); ++a) {
            for (size_t b = a + 1; b < j.size(); ++b) {
                const bool apart = (j[a].ended && j[a].ended < j[b].begun) ||
                                   (j[b].ended && j[b].ended < j[a].begun);
                if (!apart) {
                    return ::testing::AssertionFailure()
                           << j[a].path << " and " << j[b].path << " overlapped";
                }
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Waits (in real time, bounded) until the box has ended every body of `path`, without
    // running the main queue, so nothing new starts meanwhile. A box that was stalled or
    // throttled learns that the client let go of a body only when it reads on; until then that
    // body still looks open there, and the next would seem to overlap it.
    bool boxEnded(const std::string& path) {
        return vbtest::eventually(
            [&] {
                auto j = box->journal();
                return std::all_of(j.begin(), j.end(),
                                   [&](const auto& e) { return e.path != path || e.ended; });
            },
            std::chrono::seconds(30));
    }
    std::string recordIDOf(const std::string& name) {
        return VBTransmittingItem::itemIDFor(VBUserEntity::sharedEntity().userName(), serial,
                                             encoded("/drives/disk_a/up/" + name), true);
    }
    void post(const char* name, plat::Dict info = {}) {
        plat::NotificationCenter::defaultCenter().post(name, {}, std::move(info));
    }

    std::shared_ptr<plat::FakeSystemShutdown> shutdown;
    std::unique_ptr<VBM5TransmitController> controller;
    bool confirmWith = true;
};

TEST_F(TransferQueue, UploadsRunOneAtATimeInQueueOrderAndEndCompleted) {
    box->addFault(Fault::rateLimited("upload", 4 << 20, -1));
    Recorder finished(vbnote::kAllUploadFinished);
    addUpload("a.bin", 1'000'000);
    addUpload("b.bin", 800'000);
    addUpload("c.bin", 600'000);
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2, 2}));
    EXPECT_EQ(controller->list(0).status, VBTransmitSectionUploading);
    ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
    EXPECT_EQ(controller->list(0).status, VBTransmitSectionEmpty);
    // The completed list shows the last finished first.
    EXPECT_EQ(names(2), (std::vector<std::string>{"c.bin", "b.bin", "a.bin"}));
    EXPECT_EQ(controller->list(2).subHeaderName, "已传输3个文件");
    EXPECT_TRUE(records(true).empty());
    auto done = vbtest::storedDatabase()->objects<VBM5FileObject>().all();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].fileLocation.value_or(""), "/drives/disk_a/up/a.bin");
    EXPECT_EQ(done[0].fileSize, 1'000'000);
    EXPECT_EQ(finished.count(), 1u);
    EXPECT_EQ(plat::UserDefaults::standard().integer("uploadTotalSizeKey"), 0);
    EXPECT_TRUE(oneAtATime("upload"));
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_EQ(boxFile(std::string("/drives/disk_a/up/") + n), readFile(home() + "/local/" + n));
    }
}

// A transfer starts only when the queue says so: showing a row again (the list's view reloads
// it) starts nothing, a waiting or paused row stays put, and the running row's body went out
// only after its record was on disk.
TEST_F(TransferQueue, ShowingARowNeverStartsItsTransferOnlyTheQueueDoes) {
    box->addFault(Fault::stalled("upload"));
    addUpload("a.bin", 300'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    {
        // Read without waiting for the writer: the record was written before the first byte.
        auto db = vbtransfer::defaultDatabase();
        EXPECT_TRUE(db->objectForPrimaryKey<VBTransmittingItem>(
            VBTransmittingItem::currentItemID(encoded("/drives/disk_a/up/a.bin"), true)));
    }
    addUpload("b.bin", 200'000);
    addUpload("c.bin", 100'000);
    controller->rowFor(rows(0)[2])->pauseClicked();
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2, 3}));
    // Every row shown again, as a reload of the list's view does, and time passes.
    for (int round = 0; round < 3; ++round) {
        for (const auto& m : rows(0)) {
            controller->rowFor(m)->setItem(m);
        }
        clock->advance(2);
    }
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(box->requestCount("upload"), 1u);
    // The queue hands on when the running one ends: b starts, c (paused) does not.
    box->clearFaults();
    box->releaseStalls();
    ASSERT_TRUE(pump([&] { return names(2).size() == 2; }));
    EXPECT_EQ(names(2), (std::vector<std::string>{"b.bin", "a.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3}));
    clock->advance(5);
    EXPECT_EQ(box->requestCount("upload"), 2u);
    EXPECT_TRUE(oneAtATime("upload"));
}

// A burst of queued files (a folder's worth, posted at once): every record is written, in queue
// order, the download total is the sum of the sizes, and still only the head runs.
TEST_F(TransferQueue, ABurstOfQueuedFilesIsWrittenWholeAndInOrder) {
    box->addFault(Fault::stalled("upload"));
    box->addFault(Fault::stalled("download"));
    constexpr int kUploads = 1500;
    constexpr int kDownloads = 500;
    const std::string local = makeLocalFile("one.bin", 1000, 1);
    for (int i = 0; i < kUploads; ++i) {
        VBUploadFileParam p;
        p.path = "/drives/disk_a/up/f" + std::to_string(i) + ".bin";
        p.originPath = p.path;
        p.localPath = local;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p, 1000).post();
    }
    int64_t expected = plat::UserDefaults::standard().integer("downloadTotalSize");
    for (int i = 0; i < kDownloads; ++i) {
        VBDownloadFileParam p;
        p.path = "/drives/disk_a/down/g" + std::to_string(i) + ".bin";
        p.relativePath = "/g" + std::to_string(i) + ".bin";
        p.fileSize = 1000 + i;
        expected += p.fileSize;
        VBTransferTask::download(p).post();
    }
    clock->advance(0.2);
    ASSERT_EQ(rows(0).size(), size_t(kUploads));
    ASSERT_EQ(rows(1).size(), size_t(kDownloads));
    EXPECT_EQ(plat::UserDefaults::standard().integer("downloadTotalSize"), expected);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 2; }));
    const auto ups = records(true);
    const auto downs = records(false);
    ASSERT_EQ(ups.size(), size_t(kUploads));
    ASSERT_EQ(downs.size(), size_t(kDownloads));
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(ups[size_t(i)].docName, "f" + std::to_string(i) + ".bin");
    }
    for (int i = 0; i < kDownloads; ++i) {
        EXPECT_EQ(downs[size_t(i)].fileSize, 1000 + i);
    }
    clock->advance(3);
    EXPECT_EQ(box->requestCount("upload"), 1u);
    EXPECT_EQ(box->requestCount("download"), 1u);
    const auto up = statuses(0);
    EXPECT_EQ(std::count(up.begin(), up.end(), VBTransmitStatusRunning), 1);
    box->clearFaults();
    box->releaseStalls();
}

// A task's record is written as soon as it is posted, while its row waits its 0.2 s: a task
// dropped before its row comes (by a cancel of all, or the list's end) takes its record with it,
// and one posted after the cancel was confirmed keeps it although the cancel's clean-up came
// after that record was written.
TEST_F(TransferQueue, ARecordIsWrittenWhileItsRowWaitsAndGoesOnlyWithItsTask) {
    box->addFault(Fault::stalled("upload"));
    auto& writer = VBTransferRecordWriter::shared();
    auto task = [&](const std::string& name) {
        VBUploadFileParam p;
        p.path = "/drives/disk_a/up/" + name;
        p.originPath = p.path;
        p.localPath = makeLocalFile(name, 1000, 7);
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        return VBTransferTask::upload(p, 1000);
    };
    auto storedNames = [&] {
        writer.flush();
        std::vector<std::string> n;
        for (const auto& r : records(true)) {
            n.push_back(r.docName);
        }
        return n;
    };
    task("early.bin").post();
    clock->advance(0.1);
    EXPECT_TRUE(rows(0).empty()) << "the row waits 0.2 s";
    EXPECT_EQ(storedNames(), std::vector<std::string>{"early.bin"});
    clock->advance(0.1);
    EXPECT_EQ(names(0), std::vector<std::string>{"early.bin"});
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));

    // Cancel all: what was posted before the answer goes, rows and records; what is posted
    // after it (its row due after the cancel ran) stays whole.
    task("before.bin").post();
    post(vbnote::kCancelAllTransmit, {{"status", int64_t(0)}});
    clock->advance(0.15);
    task("after.bin").post();
    clock->advance(0.15);  // the cancel runs; after.bin's row is still to come
    EXPECT_TRUE(rows(0).empty());
    clock->advance(0.1);
    EXPECT_EQ(names(0), std::vector<std::string>{"after.bin"});
    ASSERT_TRUE(clock->runUntil([&] { return !writer.pendingRecord(recordIDOf("after.bin")); }, 10));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"after.bin"});

    // The list ends with a task whose row has not come: its record does not outlive it.
    task("orphan.bin").post();
    clock->advance(0.05);
    controller.reset();
    EXPECT_EQ(storedNames(), std::vector<std::string>{"after.bin"});
    box->clearFaults();
    box->releaseStalls();
}

// A sender may hand over the record key and encoded path it worked out ahead, and the row's
// model it made ahead; the list takes the key only when it is for its own user, box and the
// task's path, and the model only when it is of the task's very upload (its time stamp and size
// are the task's); it works out what it does not take itself.
TEST_F(TransferQueue, WhatASenderWorkedOutAheadIsTakenOnlyForThisSessionAndUpload) {
    box->addFault(Fault::stalled("upload"));
    auto& writer = VBTransferRecordWriter::shared();
    const std::string user = VBUserEntity::sharedEntity().userName();
    struct Case {
        const char* name;
        std::string user;
        std::string serial;
        std::string plainPath;  // empty: the task's own
        bool made;              // a model made ahead
        std::string madeLocal;  // the local file the model was made for; empty: the task's own
        bool keyTaken;
        bool modelTaken;
    };
    const std::string up = "/drives/disk_a/up/";
    const std::vector<Case> cases = {
        {"same.bin", user, serial, "", false, "", true, false},
        {"user.bin", "guest", serial, "", false, "", false, false},
        {"serial.bin", user, "VB5M99999", "", false, "", false, false},
        {"path.bin", user, serial, up + "other.bin", false, "", false, false},
        {"made.bin", user, serial, "", true, "", true, true},
        {"made-path.bin", user, serial, up + "other.bin", true, "", false, false},
        {"made-local.bin", user, serial, "", true, "/elsewhere/made-local.bin", true, false},
        // The model is the task's upload, but the record made with it is another user's.
        {"made-user.bin", "guest", serial, "", true, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VBUploadFileParam p;
        p.path = up + c.name;
        p.originPath = p.path;
        p.localPath = makeLocalFile(c.name, 100, 3);
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        auto task = VBTransferTask::upload(p, 100);
        auto keyed = std::make_shared<VBTransferTask::Keyed>();
        keyed->userName = c.user;
        keyed->serial = c.serial;
        keyed->plainPath = c.plainPath.empty() ? p.path : c.plainPath;
        keyed->encodedPath = encoded(keyed->plainPath);
        keyed->itemID = std::string("ahead-") + c.name;
        std::shared_ptr<VBM5TransmitModel> made;
        if (c.made) {
            // Made before the post was stamped, of a size read earlier.
            VBUploadFileParam ahead = p;
            ahead.path = keyed->plainPath;
            ahead.originPath = keyed->plainPath;
            ahead.mtime.clear();
            ahead.temp_suffix.clear();
            if (!c.madeLocal.empty()) {
                ahead.localPath = c.madeLocal;
            }
            keyed->prepare(ahead, 99);
            made = keyed->model;
        }
        task.keyed = keyed;
        std::move(task).post();
        clock->advance(0.2);
        writer.flush();
        const auto stored = records(true);
        ASSERT_FALSE(stored.empty());
        const VBTransmittingItem& r = stored.back();
        EXPECT_EQ(r.docName, c.name);
        EXPECT_EQ(r.path, encoded(p.path));
        EXPECT_EQ(r.itemID, c.keyTaken ? keyed->itemID : recordIDOf(c.name));
        EXPECT_EQ(r.localPath, p.localPath);
        EXPECT_EQ(r.mtime, p.mtime);
        EXPECT_EQ(r.temp_suffix, p.mtime);
        EXPECT_EQ(r.userName, user);
        EXPECT_EQ(r.serialNum, serial);
        ASSERT_FALSE(rows(0).empty());
        const auto& row = rows(0).back();
        EXPECT_EQ(row == made && made, c.modelTaken);
        EXPECT_EQ(row->docName, c.name);
        EXPECT_EQ(row->uploadParam.path, encoded(p.path));
        EXPECT_EQ(row->uploadParam.originPath, p.path);
        EXPECT_EQ(row->uploadParam.localPath, p.localPath);
        EXPECT_EQ(row->uploadParam.mtime, p.mtime);
        EXPECT_EQ(row->uploadParam.temp_suffix, p.mtime);
        EXPECT_EQ(row->localSize, 100);
    }
    box->clearFaults();
    box->releaseStalls();
}

// The list's notifications reach its rows in progress without an observer per row: the
// observers stay as many whatever the number of rows, and go with the list. A disk's format
// stops the rows under it (several in one post), and a row that comes while the disk is being
// formatted stops as it comes; the other rows stay.
TEST_F(TransferQueue, RowsFollowTheListsNotificationsWithoutAnObserverEach) {
    box->addFault(Fault::stalled("upload"));
    auto& center = plat::NotificationCenter::defaultCenter();
    const char* const listened[] = {vbnote::kTaskChangeToWait,         vbnote::kResumeNetwork,
                                    vbnote::kDiskFormatStart,          vbnote::kWaitToResume,
                                    vbnote::kConfirmCancelAllTransmit, vbnote::kAllStartOrPause};
    auto counts = [&] {
        std::vector<size_t> c;
        for (const char* name : listened) {
            c.push_back(center.observerCount(name));
        }
        return c;
    };
    addUpload("a.bin", 300'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    const auto withOneRow = counts();
    for (const char* name : {"b1.bin", "b2.bin", "d.bin"}) {
        addUpload(name, 100'000);
    }
    EXPECT_EQ(counts(), withOneRow);
    ASSERT_EQ(names(0), (std::vector<std::string>{"a.bin", "b1.bin", "b2.bin", "d.bin"}));

    post(vbnote::kDiskFormatStart, {{"path", std::string("/drives/disk_a/up/b")}});
    clock->advance(0.5);
    EXPECT_EQ(names(0), (std::vector<std::string>{"a.bin", "d.bin"}));

    plat::UserDefaults::standard().setString("format_disk", "/drives/disk_a/up/e");
    addUpload("e.bin", 100'000);
    addUpload("f.bin", 100'000);
    plat::UserDefaults::standard().removeObject("format_disk");
    clock->advance(0.5);
    EXPECT_EQ(names(0), (std::vector<std::string>{"a.bin", "d.bin", "f.bin"}));
    EXPECT_EQ(counts(), withOneRow);

    controller.reset();  // nothing else here observes these names
    EXPECT_EQ(counts(), std::vector<size_t>(std::size(listened), 0));
    box->clearFaults();
    box->releaseStalls();
}

// A progress report reaches the one row of its transfer: the other rows show what they showed.
TEST_F(TransferQueue, ProgressGoesToTheRowOfItsTransferOnly) {
    box->addFault(Fault::stalled("upload"));
    auto& center = plat::NotificationCenter::defaultCenter();
    addUpload("a.bin", 300'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    const size_t listeners = center.observerCount(kUpdateUploadNotification);
    addUpload("b.bin", 200'000);
    addUpload("c.bin", 100'000);
    // No row listens to every report itself: the list hands each to its row.
    EXPECT_EQ(center.observerCount(kUpdateUploadNotification), listeners);
    const int64_t sentA = rows(0)[0]->bytesTransmitted;
    auto rowB = controller->rowFor(rows(0)[1]);
    auto rowC = controller->rowFor(rows(0)[2]);
    int shownB = 0;
    int shownC = 0;
    rowB->setDisplayHandler([&] { ++shownB; });
    rowC->setDisplayHandler([&] { ++shownC; });
    const auto b = rowB->display();
    const auto c = rowC->display();
    // Reports of b's transfer (as its manager would post them) and of a path no row has.
    for (const std::string& path : {encoded("/drives/disk_a/up/b.bin"), std::string("/none")}) {
        post(kUpdateUploadNotification, {{"type", int64_t(VBTransferUpdateProgress)},
                                         {"path", path},
                                         {"bytesItem", int64_t(50'000)},
                                         {"bytesTransmitted", int64_t(50'000)},
                                         {"totalBytes", int64_t(200'000)}});
    }
    EXPECT_EQ(shownB, 1);
    EXPECT_EQ(shownC, 0);
    EXPECT_DOUBLE_EQ(rowB->display().progress, 0.25);
    EXPECT_NE(rowB->display().subTitle, b.subTitle);
    EXPECT_EQ(rowC->display().subTitle, c.subTitle);
    EXPECT_DOUBLE_EQ(rowC->display().progress, c.progress);
    EXPECT_EQ(rows(0)[2]->bytesTransmitted, 0);
    EXPECT_EQ(rows(0)[0]->bytesTransmitted, sentA);
    box->clearFaults();
    box->releaseStalls();
}

TEST_F(TransferQueue, NewRowsWaitBehindBusyOrOnlyPausedListsAndPauseHandsOn) {
    box->addFault(Fault::stallAfter("upload", 100'000));
    addUpload("a.bin", 500'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    addUpload("b.bin", 200'000);
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2}));
    // A single pause of the running row starts the waiting one and moves the paused to the tail.
    controller->rowFor(rows(0)[0])->pauseClicked();
    EXPECT_EQ(names(0), (std::vector<std::string>{"b.bin", "a.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 3}));
    box->releaseStalls();
    ASSERT_TRUE(boxEnded("/drives/disk_a/up/a.bin"));
    ASSERT_TRUE(pump([&] { return rows(0).size() == 1; }));
    EXPECT_EQ(names(2), (std::vector<std::string>{"b.bin"}));
    // Only a paused row left: a new row waits; nothing starts by itself.
    addUpload("c.bin", 100'000);
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 2}));
    clock->advance(5);
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 2}));
    EXPECT_TRUE(oneAtATime("upload"));
}

TEST_F(TransferQueue, FailedUploadStaysWithItsRecordAndTheNextRuns) {
    // An upload that fails for good: its local file is gone by the time its body would go.
    box->addFault(Fault::stalled("get_info"));
    addUpload("bad.bin", 100'000);
    addUpload("good.bin", 100'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    fs::remove(home() + "/local/bad.bin");
    box->releaseStalls();
    ASSERT_TRUE(pump([&] { return rows(0).size() == 1 && rows(0)[0]->status == 4; }));
    EXPECT_EQ(names(0), (std::vector<std::string>{"bad.bin"}));
    EXPECT_EQ(names(2), (std::vector<std::string>{"good.bin"}));
    ASSERT_EQ(records(true).size(), 1u);
    EXPECT_EQ(records(true)[0].docName, "bad.bin");
    // The clean-up: the partial deleted, and the set-aside copy that does not exist could not be
    // renamed back, so a rename-back record stays for later.
    ASSERT_TRUE(pump(
        [&] { return !vbtest::storedDatabase()->objects<VBTrashTransmitTask>().all().empty(); }));
    auto trash = vbtest::storedDatabase()->objects<VBTrashTransmitTask>().all();
    EXPECT_EQ(trash[0].type, VBTrashTransmitTypeRenameBack);
    EXPECT_EQ(trash[0].originPath, "/drives/disk_a/up/bad.bin");
    EXPECT_EQ(box->requestCount("delete"), 1u);
}

TEST_F(TransferQueue, MoveUpPushesBackTheRunningRowAndResumesItLater) {
    // Larger than the socket buffers can hold, so the pushed-back body really stops half-way.
    box->addFault(Fault::rateLimited("upload", 4 << 20, -1));
    addUpload("a.bin", 12'000'000);
    addUpload("b.bin", 300'000);
    addUpload("c.bin", 300'000);
    ASSERT_TRUE(pump([&] { return !box->journal().empty(); }));
    // Move up the last row (not adjacent to the running one).
    auto c = rows(0)[2];
    controller->rowFor(c)->startClicked();
    ASSERT_TRUE(boxEnded("/drives/disk_a/up/a.bin"));
    EXPECT_EQ(names(0), (std::vector<std::string>{"c.bin", "a.bin", "b.bin"}));
    EXPECT_EQ(rows(0)[1]->status, VBTransmitStatusWaiting);
    EXPECT_EQ(rows(0)[1]->lastStatus, VBTransmitStatusRunning);
    EXPECT_TRUE(rows(0)[1]->isFalseWait);
    // Stored order: the moved record went before the head.
    auto stored = records(true);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].docName, "c.bin");
    EXPECT_EQ(stored[0].currentIndex, -1);
    ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
    EXPECT_EQ(names(2), (std::vector<std::string>{"b.bin", "a.bin", "c.bin"}));
    EXPECT_TRUE(oneAtATime("upload"));
    EXPECT_EQ(boxFile("/drives/disk_a/up/a.bin"), readFile(home() + "/local/a.bin"));
    // a.bin resumed where the box's partial ended.
    auto j = box->journal();
    std::erase_if(j, [](const auto& e) { return e.path != "/drives/disk_a/up/a.bin"; });
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].offset, j[0].bytes);
}

TEST_F(TransferQueue, MoveUpOfTheRowRightBehindTheRunningOne) {
    box->addFault(Fault::rateLimited("upload", 4 << 20, -1));
    addUpload("a.bin", 12'000'000);
    addUpload("b.bin", 300'000);
    ASSERT_TRUE(pump([&] { return !box->journal().empty(); }));
    controller->rowFor(rows(0)[1])->startClicked();
    ASSERT_TRUE(boxEnded("/drives/disk_a/up/a.bin"));
    EXPECT_EQ(names(0), (std::vector<std::string>{"b.bin", "a.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(rows(0)[1]->isFalseWait);
    ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
    EXPECT_EQ(names(2), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_TRUE(oneAtATime("upload"));
    EXPECT_EQ(boxFile("/drives/disk_a/up/a.bin"), readFile(home() + "/local/a.bin"));
}

TEST_F(TransferQueue, PauseAllWritesBackAndANewListRestoresOrderStatusesAndOffsets) {
    box->addFault(Fault::stallAfter("upload", 200'000));
    box->addFault(Fault::stallAfter("download", 300'000));
    addUpload("u1.bin", 600'000);
    addUpload("u2.bin", 100'000);
    addUpload("u3.bin", 100'000);
    const std::string data = randomBytes(900'000, 3);
    addDownload("d1.bin", data);
    addDownload("d2.bin", "small");
    addDownload("d3.bin", "small too");
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 2; }));
    // The box stalls after sending its bytes; the pause must come after the client has them,
    // or there is nothing to resume from (slow under load).
    ASSERT_TRUE(pump([&] { return rows(1).front()->bytesTransmitted > 0; }));
    post(vbnote::kAllStartOrPause, {{"status", int64_t(0)}, {"condition", int64_t(1)}});
    post(vbnote::kAllStartOrPause, {{"status", int64_t(1)}, {"condition", int64_t(1)}});
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 3, 3}));
    EXPECT_EQ(statuses(1), (std::vector<int64_t>{3, 2, 2}));  // waiting downloads stay waiting
    // The download's cancel ends on its own thread. Until it has, bytes the box sends after the
    // stall may still land in the partial (all of them on a loaded machine), and the resume
    // below would then have nothing left to fetch.
    ASSERT_TRUE(clock->runUntil([&] {
        const auto down = records(false);
        return !down.empty() && down[0].offset > 0;
    }, 60));
    box->releaseStalls();
    clock->advance(1.9);
    EXPECT_EQ(records(true)[0].status, 0);  // not yet written back
    clock->advance(0.1);
    auto up = records(true);
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].status, 3);
    EXPECT_EQ(up[0].lastStatus, 1);
    EXPECT_EQ(up[1].lastStatus, 2);
    // The paused upload's size check stores where the box's partial ends.
    ASSERT_TRUE(pump([&] { return records(true)[0].offset > 0; }));
    ASSERT_TRUE(pump([&] { return records(false)[0].offset > 0; }));
    const int64_t downloaded = records(false)[0].offset;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(downloads() + "/d1.bin.vbpart")), downloaded);
    EXPECT_FALSE(fs::exists(downloads() + "/d1.bin"));

    // Another user's record of this box must survive whatever this list does.
    VBTransmittingItem foreign;
    foreign.userName = "guest";
    foreign.isUpload = true;
    foreign.path = "/drives/disk_a/guest.bin";
    foreign.itemID = VBTransmittingItem::itemIDFor("guest", serial, foreign.path, true);
    {
        auto db = vbtest::storedDatabase();
        ASSERT_TRUE(db->write([&] { db->addOrUpdate(foreign); }));
    }

    makeController();
    EXPECT_EQ(names(0), (std::vector<std::string>{"u1.bin", "u2.bin", "u3.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 3, 3}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"d1.bin", "d2.bin", "d3.bin"}));
    EXPECT_EQ(statuses(1), (std::vector<int64_t>{3, 2, 2}));
    EXPECT_EQ(controller->uploadIndex(), 3);
    // Start all: everything finishes, resuming where it stopped.
    post(vbnote::kAllStartOrPause, {{"status", int64_t(0)}, {"condition", int64_t(0)}});
    post(vbnote::kAllStartOrPause, {{"status", int64_t(1)}, {"condition", int64_t(0)}});
    ASSERT_TRUE(pump([&] { return rows(0).empty() && rows(1).empty(); }));
    EXPECT_EQ(readFile(downloads() + "/d1.bin"), data);
    EXPECT_EQ(boxFile("/drives/disk_a/up/u1.bin"), readFile(home() + "/local/u1.bin"));
    auto j = box->journal();
    std::erase_if(j, [](const auto& e) { return e.path != "/drives/disk_a/down/d1.bin"; });
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].offset, downloaded);
    EXPECT_TRUE(oneAtATime("upload"));
    EXPECT_TRUE(oneAtATime("download"));
    // Only the guest's record is left.
    auto left = records(true);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].userName, "guest");
}

TEST_F(TransferQueue, RowsStoredWithoutWriteBackComeBackPausedAndFinish) {
    box->addFault(Fault::cutAfter("upload", 100'000));
    addUpload("k1.bin", 400'000);
    addUpload("k2.bin", 100'000);
    ASSERT_TRUE(pump([&] { return rows(0)[0]->status == VBTransmitStatusPaused; }));
    // The program ends without a pause-all (killed): records keep status 0.
    controller.reset();
    makeController();
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(rows(0)[0]->lastStatus, VBTransmitStatusWaiting);
    clock->advance(5);
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{3, 3}));  // nothing starts by itself
    post(vbnote::kAllStartOrPause, {{"status", int64_t(0)}, {"condition", int64_t(0)}});
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
    EXPECT_EQ(boxFile("/drives/disk_a/up/k1.bin"), readFile(home() + "/local/k1.bin"));
    auto j = box->journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[1].offset, 100'000);
}

TEST_F(TransferQueue, AListOpenedBeforeTheBoxNamedItselfKeepsFinishedTransfersFinished) {
    // A first login: the main window, and with it the list, opens before the box's system
    // information has named its serial number.
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum("");
    makeController();
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    addUpload("first.bin", 300'000);
    addDownload("first-down.bin", std::string(200'000, 'd'));
    ASSERT_TRUE(pump([&] { return rows(0).empty() && rows(1).empty(); }));
    EXPECT_TRUE(records(true).empty());
    EXPECT_TRUE(records(false).empty());
    for (const auto& done : vbtest::storedDatabase()->objects<VBM5FileObject>().all()) {
        EXPECT_EQ(done.deviceSerialNum.value_or(""), serial) << done.fileName.value_or("");
    }
    // The next start shows both as finished, none as paused in progress.
    makeController();
    EXPECT_TRUE(rows(0).empty());
    EXPECT_TRUE(rows(1).empty());
    EXPECT_EQ(names(2).size(), 1u);
    EXPECT_EQ(names(3).size(), 1u);
}

TEST_F(TransferQueue, RemovingTheHeadStartsTheNextRemovingAnotherDoesNot) {
    box->addFault(Fault::stallAfter("upload", 100'000, 2));
    addUpload("h.bin", 300'000);
    addUpload("m.bin", 300'000);
    addUpload("t.bin", 300'000);
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
    controller->rowFor(rows(0)[2])->stopClicked();  // not the head: nothing starts
    EXPECT_EQ(names(0), (std::vector<std::string>{"h.bin", "m.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1, 2}));
    controller->rowFor(rows(0)[0])->stopClicked();  // the head: the next starts
    EXPECT_EQ(names(0), (std::vector<std::string>{"m.bin"}));
    EXPECT_EQ(statuses(0), (std::vector<int64_t>{1}));
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 2 || box->requestCount("delete"); }));
    box->releaseStalls();
    ASSERT_TRUE(pump([&] { return box->requestCount("delete") >= 1; }));
    ASSERT_EQ(records(true).size(), 1u);
    EXPECT_EQ(records(true)[0].docName, "m.bin");
    // Declined: nothing happens.
    confirmWith = false;
    controller->rowFor(rows(0)[0])->stopClicked();
    EXPECT_EQ(rows(0).size(), 1u);
}

TEST_F(TransferQueue, CancelAllTouchesOnlyThisUsersRecordsOfThatDirection) {
    box->addFault(Fault::stallAfter("upload", 100'000));
    addUpload("x.bin", 300'000);
    addUpload("y.bin", 300'000);
    addDownload("z.bin", "zzz");
    ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1 && rows(1).empty(); }));
    VBTransmittingItem foreign;
    foreign.userName = "guest";
    foreign.isUpload = true;
    foreign.path = "/drives/disk_a/guest.bin";
    foreign.itemID = VBTransmittingItem::itemIDFor("guest", serial, foreign.path, true);
    auto db = vbtest::storedDatabase();
    ASSERT_TRUE(db->write([&] { db->addOrUpdate(foreign); }));
    post(vbnote::kAllStartOrPause, {{"status", int64_t(0)}, {"condition", int64_t(1)}});
    post(vbnote::kCancelAllTransmit, {{"status", int64_t(0)}});
    box->releaseStalls();
    clock->advance(0.3);
    EXPECT_TRUE(rows(0).empty());
    EXPECT_EQ(controller->list(0).status, VBTransmitSectionEmpty);
    EXPECT_FALSE(controller->allUploadPaused());
    auto left = records(true);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].userName, "guest");
    // Clearing completed downloads leaves the download folder's files alone.
    fs::create_directories(downloads() + "/downloadFiles");
    post(vbnote::kClearAllRecords, {{"isUpload", false}});
    EXPECT_TRUE(rows(3).empty());
    EXPECT_EQ(controller->list(3).subHeaderName, "没有已完成的任务");
    EXPECT_TRUE(fs::exists(downloads() + "/downloadFiles"));
    EXPECT_TRUE(fs::exists(downloads() + "/z.bin"));
}

TEST_F(TransferQueue, LostNetworkPausesAndResumeNetworkGoesOnFromThePartial) {
    box->addFault(Fault::cutAfter("upload", 250'000));
    addUpload("n.bin", 700'000);
    ASSERT_TRUE(pump([&] { return rows(0)[0]->status == VBTransmitStatusPaused; }));
    EXPECT_EQ(rows(0)[0]->lastStatus, VBTransmitStatusRunning);
    post(vbnote::kResumeNetwork);
    EXPECT_EQ(rows(0)[0]->status, VBTransmitStatusRunning);
    ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
    EXPECT_EQ(boxFile("/drives/disk_a/up/n.bin"), readFile(home() + "/local/n.bin"));
    auto j = box->journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].offset, j[0].bytes);
}

TEST_F(TransferQueue, RefusedTokenPausesTheRowAndAsksForANewLogin) {
    Recorder relogin(vbnote::kReloginForTimeout);
    box->addFault(Fault::code("upload", -1004));
    addUpload("t.bin", 10'000);
    ASSERT_TRUE(pump([&] { return relogin.count() == 1; }));
    EXPECT_EQ(rows(0)[0]->status, VBTransmitStatusPaused);
    EXPECT_EQ(rows(0)[0]->lastStatus, VBTransmitStatusRunning);
}

TEST_F(TransferQueue, ShutDownRunsOnceAndOnlyWhenStillWanted) {
    struct Case {
        const char* name;
        bool lateAdd;
        bool untick;
        bool refused;  // the system refuses to power off: the list learns it
        int calls;
    } cases[] = {{"plain", false, false, false, 1},
                 {"refused", false, false, true, 1},
                 {"late add", true, false, false, 0},
                 {"untick", false, true, false, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        shutdown = std::make_shared<plat::FakeSystemShutdown>();
        if (c.refused) {
            shutdown->answerWith(plat::Error("org.freedesktop.DBus", -1, "PowerOff: AccessDenied"));
        }
        plat::testing::LogCapture console;
        makeController();
        post(vbnote::kIsAutoShutDown, {{"is", true}});
        addUpload("s" + std::to_string(n++) + ".bin", 10'000);
        ASSERT_TRUE(pump([&] { return rows(0).empty(); }));
        if (c.lateAdd) {
            box->addFault(Fault::stalled("upload"));
            addUpload("late" + std::to_string(n) + ".bin", 10'000);
            // It runs (its record written first) and stays on the box's side.
            ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
        }
        if (c.untick) {
            post(vbnote::kIsAutoShutDown, {{"is", false}});
        }
        clock->advance(6);
        EXPECT_EQ(shutdown->calls(), c.calls);
        clock->advance(10);
        EXPECT_EQ(shutdown->calls(), c.calls);
        EXPECT_EQ(console.contains("shut-down refused: "), c.refused);
        EXPECT_EQ(console.contains("PowerOff: AccessDenied"), c.refused);
        EXPECT_EQ(console.contains("shut-down: the system is powering off"),
                  c.calls == 1 && !c.refused);
        box->releaseStalls();
        box->clearFaults();
    }
}

// A 40 x 30 BMP of one colour (the simplest picture file to write by hand).
std::string bmp() {
    const int w = 40, h = 30, row = w * 3;
    const uint32_t data = uint32_t(row * h), size = 54 + data;
    std::string b = "BM";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b += char((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
        b += char(v & 0xff);
        b += char(v >> 8);
    };
    u32(size), u32(0), u32(54), u32(40), u32(w), u32(h), u16(1), u16(24), u32(0), u32(data);
    u32(2835), u32(2835), u32(0), u32(0);
    for (int i = 0; i < w * h; ++i) {
        b += "\x20\x40\xc0";
    }
    return b;
}

TEST_F(TransferQueue, FinishedPictureUploadSendsAndCachesItsThumbnail) {
    const std::string local = home() + "/local/pic.bmp";
    fs::create_directories(home() + "/local");
    std::ofstream(local, std::ios::binary) << bmp();
    VBUploadFileParam p;
    p.path = "/drives/disk_a/up/pic.bmp";
    p.originPath = p.path;
    p.localPath = local;
    p.append = "yes";
    p.enable_md5 = "no";
    p.mtime = "1600000000.000000";
    p.temp_suffix = p.mtime;
    VBTransferTask::upload(p).post();
    clock->advance(0.2);
    ASSERT_TRUE(pump([&] { return box->requestCount("upload_thumbnail") == 1; }));
    ASSERT_TRUE(pump([&] {
        return plat::media::ImageCache::shared().fetch(serial, encoded(p.path)).has_value();
    }));
    auto keys = vbtest::storedDatabase()->objects<VBThumbnailKeyObject>().all();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, encoded(p.path));
    EXPECT_EQ(keys[0].itemID, VBThumbnailKeyObject::itemIDFor(encoded(p.path), serial));
    // The box keeps it as the picture's thumbnail (a TIFF: "II*\0" or "MM\0*").
    EXPECT_EQ(box->lastQuery("upload_thumbnail")["path"], p.path);
}

// A picture whose thumbnail cannot be made (no picture inside) gets the application's stand-in:
// the box and the cache receive its TIFF bytes, not an empty body.
TEST_F(TransferQueue, UnreadablePictureSendsTheStandInThumbnail) {
    const std::string standIn = home() + "/stand-in.bmp";
    std::ofstream(standIn, std::ios::binary) << bmp();
    plat::media::setPlaceholderImage(plat::media::Placeholder::Picture, standIn);
    const auto expected = plat::media::placeholderImage(plat::media::Placeholder::Picture);
    const std::string local = home() + "/local/broken.jpg";
    fs::create_directories(home() + "/local");
    std::ofstream(local, std::ios::binary) << "no picture in here";
    VBUploadFileParam p;
    p.path = "/drives/disk_a/up/broken.jpg";
    p.originPath = p.path;
    p.localPath = local;
    p.append = "yes";
    p.enable_md5 = "no";
    p.mtime = "1600000000.000000";
    p.temp_suffix = p.mtime;
    VBTransferTask::upload(p).post();
    clock->advance(0.2);
    const bool sent = pump([&] {
        return box->requestCount("upload_thumbnail") == 1 &&
               plat::media::ImageCache::shared().fetch(serial, encoded(p.path)).has_value();
    });
    plat::media::setPlaceholderImage(plat::media::Placeholder::Picture, "");
    ASSERT_TRUE(expected) << expected.error().describe();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*plat::media::ImageCache::shared().fetch(serial, encoded(p.path)), *expected);
    EXPECT_EQ(expected->substr(0, 4), std::string("II*\0", 4));
    EXPECT_EQ(box->requestCount("upload_thumbnail"), 1u);
}

}  // namespace
}  // namespace transfertest
