// The upload and download managers over the real engine and boxsim: where each transfer
// resumes, what the box really received (its journal), and what the rows hear.

#include <filesystem>
#include <fstream>

#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "tests/transfer/support/StoredRecords.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBThumbnailRequest.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"
#include "transfer/VBUploadManager.h"

namespace transfertest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

// Drives uploads and downloads through the default managers against the box simulator, then
// compares the posted notifications, the box's journal, the files on both sides and the stored
// record. A test first stores a record, creates its Recorder before the start call so that no
// report is missed, and then waits for the end. Updates carry type 1 for progress, 2 for a result
// and 3 for an error; control posts carry 2 to restart, 3 to pause and 4 to stop. Network work is
// awaited with waitUntil, while delayed work such as the size check runs when the test advances
// the clock.
class TransferEngine : public TransferFixture {
  protected:
    // The record's key is computed from the encoded path, so path has to be set before itemID. The
    // suffix ends up in the name of the box's partial: "s" for /drives/disk_a/p.bin gives
    // /drives/disk_a/p.bin.temptd_s. The returned item is the state before the transfer; what the
    // transfer changes later is read through stored().
    VBTransmittingItem storeUpload(const std::string& local, const std::string& boxPath,
                                   const std::string& suffix = "1600000000.000000") {
        VBTransmittingItem item;
        item.isUpload = true;
        item.path = encoded(boxPath);
        item.originPath = boxPath;
        item.append = "yes";
        item.enable_md5 = "no";
        item.mtime = "1600000000.000000";
        item.temp_suffix = suffix;
        item.localPath = local;
        item.docName = fs::path(boxPath).filename().string();
        item.itemID = VBTransmittingItem::currentItemID(item.path, true);
        store(item);
        return item;
    }
    // `relative` is taken below the download folder and starts with a slash. `size` is what the
    // record claims, which a test may set apart from the real size of the box's file to provoke a
    // failure.
    VBTransmittingItem storeDownload(const std::string& boxPath, const std::string& relative,
                                     int64_t size) {
        VBTransmittingItem item;
        item.isUpload = false;
        item.path = encoded(boxPath);
        item.relativePath = relative;
        item.fileSize = size;
        item.itemID = VBTransmittingItem::currentItemID(item.path, false);
        store(item);
        return item;
    }
    // Returns void because the fatal gtest assertions need it. A failed assertion leaves only this
    // helper, so storeUpload and storeDownload still return their item and the test has to notice
    // the failure by its later checks.
    void store(VBTransmittingItem& item) {
        auto db = vbtransfer::defaultDatabase();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->write([&] { db->addOrUpdate(item); }));
    }
    // Reads the record anew on each call, so it can be polled inside waitUntil. The optional is
    // empty when no record has this key.
    std::optional<VBTransmittingItem> stored(const std::string& id) {
        // What the transfer queued through the records' writer is written first.
        VBTransferRecordWriter::shared().flush();
        return vbtest::storedDatabase()->objectForPrimaryKey<VBTransmittingItem>(id);
    }
    // Waits for a result or an error of the recorder.
    bool ended(const Recorder& r, double seconds = 60) {
        // Progress reports do not end the wait. A timeout gives false, so callers assert on the
        // value before they index into the reports.
        return waitUntil([&] { return !r.ofType(2).empty() || !r.ofType(3).empty(); }, seconds);
    }
    // Gives null when the notification has no "result" entry. The concrete reply type is left to
    // the caller, which casts it to the upload or download result.
    static std::shared_ptr<VBRequestResult> result(const plat::Dict& d) {
        auto p = d.get<std::shared_ptr<VBRequestResult>>("result");
        return p ? *p : nullptr;
    }
    // A missing "error" entry becomes a default Error, so a test fails on its comparison instead
    // of dereferencing null.
    static plat::Error error(const plat::Dict& d) {
        auto p = d.get<plat::Error>("error");
        return p ? *p : plat::Error();
    }
    // Starts `item`'s upload, has the box stall its body after `bytes` and pauses it there, as
    // the pause button does: the engine's size check of the partial is then due.
    void pauseInTheBody(const VBTransmittingItem& item, int64_t bytes) {
        // The fault has to be in place before the start, or the body could pass the stall point
        // unhindered.
        box->addFault(Fault::stallAfter("upload", bytes));
        auto& manager = VBUploadManager::defaultUploadManager();
        manager.startUploadWithItem(item);
        // Pausing only after the stall is seen makes sure that the body is under way, not still
        // waiting for the offset query.
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        control(kControlUploadNotification, item.path, 3);
        // On return the check is scheduled but has not run. The caller first settles what the box
        // holds by then, and next advances the clock by 0.5 s to let it run. Callers wrap this
        // helper in ASSERT_NO_FATAL_FAILURE, since its assertions do not end the test by
        // themselves.
        ASSERT_TRUE(waitUntil([&] { return manager.request()->sizeCheckScheduled(); }));
    }
    // The path must be the encoded one from the record, because a transfer ignores posts for any
    // other path.
    void control(const char* name, const std::string& path, int64_t type) {
        plat::NotificationCenter::defaultCenter().post(name, {}, {{"path", path}, {"type", type}});
    }
};

// The plain case from start to end, with a space and non-ASCII characters in the box path so that
// the path's encoding is exercised too.
TEST_F(TransferEngine, UploadFinishesWithTheBoxReplyAndMarksTheRecord) {
    const std::string local = makeLocalFile("a b.bin", 3'000'000, 1);
    const std::string boxPath = "/drives/disk_a/上传/a b.bin";
    auto item = storeUpload(local, boxPath);
    Recorder updates(kUpdateUploadNotification);
    VBUploadManager::defaultUploadManager().startUploadWithItem(item);
    ASSERT_TRUE(ended(updates));
    // The streamed text is evaluated only when the assertion fails, which is just when there is an
    // error to index.
    ASSERT_EQ(updates.ofType(3).size(), 0u) << error(updates.ofType(3)[0]).describe();
    auto done = updates.ofType(2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].string("path"), item.path);
    auto reply = std::dynamic_pointer_cast<VBUploadFileResult>(result(done[0]));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->code.has_value());
    EXPECT_EQ(reply->size->toInt64(), 3'000'000);
    EXPECT_EQ(boxFile(boxPath), readFile(local));
    // The partial carried the default suffix; once the upload is finished only the final name may
    // be left.
    EXPECT_FALSE(boxHas(boxPath + ".temptd_1600000000.000000"));
    auto progress = updates.ofType(1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().integer("bytesTransmitted"), 3'000'000);
    EXPECT_EQ(progress.back().integer("totalBytes"), 3'000'000);
    // Polled, because the finished mark may reach the database after the result has been posted.
    ASSERT_TRUE(waitUntil([&] { return stored(item.itemID)->isFinish; }));
}

// The box's partial decides where the body begins. With 1,000,000 of 2,000,000 bytes there, the
// body starts at 1,000,000 and carries the other 1,000,000. A partial of 2,500,000 bytes cannot be
// a prefix of the local file, so the body starts at 0 and carries everything.
TEST_F(TransferEngine, UploadResumesAtThePartialsSizeOrStartsOverWhenItIsTooLong) {
    const std::string local = makeLocalFile("r.bin", 2'000'000, 2);
    const std::string data = readFile(local);
    struct Case {
        const char* name;
        std::string partial;
        int64_t bodyOffset;
    } cases[] = {
        {"no partial", "", 0},
        {"a prefix", data.substr(0, 1'000'000), 1'000'000},
        {"longer than the local file", randomBytes(2'500'000, 9), 0},
    };
    // Each case gets its own box path, and with it its own record and partial, so no case resumes
    // from what another one left.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box->clearJournal();
        const std::string boxPath = "/drives/disk_a/r" + std::to_string(n++) + ".bin";
        // An empty string stands for no partial at all, not for a partial of zero bytes.
        if (!c.partial.empty()) {
            putBoxFile(boxPath + ".temptd_s", c.partial);
        }
        auto item = storeUpload(local, boxPath, "s");
        Recorder updates(kUpdateUploadNotification);
        VBUploadManager::defaultUploadManager().startUploadWithItem(item);
        ASSERT_TRUE(ended(updates));
        ASSERT_EQ(updates.ofType(2).size(), 1u);
        EXPECT_EQ(boxFile(boxPath), data);
        auto uploads = box->journal();
        std::erase_if(uploads, [](const auto& e) { return e.action != "upload"; });
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].offset, c.bodyOffset);
        EXPECT_EQ(uploads[0].bytes, 2'000'000 - c.bodyOffset);
        // The record's offset is the place where this run began, not how far it came: after a full
        // upload without a partial it is still 0.
        EXPECT_EQ(stored(item.itemID)->offset, c.bodyOffset);
        // The first report already counts what the box had.
        EXPECT_GT(updates.ofType(1).front().integer("bytesTransmitted").value_or(0), c.bodyOffset);
    }
}

// The local file is never created. The error must come from the check of the local file, before
// the box is asked for anything.
TEST_F(TransferEngine, VanishedLocalFileGivesOneErrorAndSendsNothing) {
    auto item = storeUpload(home() + "/local/gone.bin", "/drives/disk_a/gone.bin");
    Recorder updates(kUpdateUploadNotification);
    VBUploadManager::defaultUploadManager().startUploadWithItem(item);
    EXPECT_EQ(updates.count(), 0u);  // never inside the start call
    ASSERT_TRUE(ended(updates));
    // Runs whatever is still queued, so that a second error would be counted below.
    clock->runUntilIdle();
    ASSERT_EQ(updates.count(), 1u);
    EXPECT_EQ(error(updates.all()[0]).code, 2345);
    EXPECT_EQ(box->requestCount("get_info"), 0u);
    EXPECT_TRUE(box->journal().empty());
}

// The size of the box's partial is asked before any body is sent. Without that answer there is no
// known place to begin, so the upload ends with one error and the manager lets go of its request.
TEST_F(TransferEngine, FailedOffsetQueryIsReportedAndSendsNoBody) {
    auto item = storeUpload(makeLocalFile("q.bin", 1000, 7), "/drives/disk_a/q.bin");
    box->addFault(Fault::status("get_info", 500));
    Recorder updates(kUpdateUploadNotification);
    VBUploadManager::defaultUploadManager().startUploadWithItem(item);
    ASSERT_TRUE(ended(updates));
    ASSERT_EQ(updates.ofType(3).size(), 1u);
    EXPECT_TRUE(box->journal().empty());
    EXPECT_FALSE(VBUploadManager::defaultUploadManager().request());
}

// A well-formed reply with a refusing code is still the box's answer and is posted as a result,
// type 2, with the code inside. An answer that cannot be read as the box's reply is posted as an
// error, type 3. So -1004 is found through codeValue(), while HTTP 500 shows up as a lost
// connection.
TEST_F(TransferEngine, UploadRepliesThatAreNoSuccess) {
    const std::string local = makeLocalFile("f.bin", 100'000, 3);
    struct Case {
        const char* name;
        Fault fault;
        long errorCode;  // 0: a result is posted
        int64_t replyCode;
    } cases[] = {
        // Not the box's answer to the upload: as a lost connection (the row pauses).
        {"HTTP 500", Fault::status("upload", 500), plat::urlerror::kNetworkConnectionLost, 0},
        {"no JSON", Fault::garbage("upload"), plat::urlerror::kNetworkConnectionLost, 0},
        {"reply cut short", Fault::truncated("upload"), plat::urlerror::kNetworkConnectionLost, 0},
        {"token refused", Fault::code("upload", -1004), 0, -1004},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box->addFault(c.fault);
        auto item = storeUpload(local, "/drives/disk_a/f" + std::to_string(n++) + ".bin");
        Recorder updates(kUpdateUploadNotification);
        VBUploadManager::defaultUploadManager().startUploadWithItem(item);
        ASSERT_TRUE(ended(updates));
        if (c.errorCode) {
            ASSERT_EQ(updates.ofType(3).size(), 1u);
            EXPECT_TRUE(updates.ofType(2).empty());
            EXPECT_EQ(error(updates.ofType(3)[0]).code, c.errorCode);
        } else {
            ASSERT_EQ(updates.ofType(2).size(), 1u);
            EXPECT_EQ(result(updates.ofType(2)[0])->codeValue(), c.replyCode);
        }
    }
}

TEST_F(TransferEngine, PausedUploadStoresThePartialsSizeAndResumesThere) {
    // Larger than what the socket buffers between the two sides can hold.
    const std::string local = makeLocalFile("p.bin", 24'000'000, 4);
    const std::string boxPath = "/drives/disk_a/p.bin";
    auto item = storeUpload(local, boxPath, "s");
    box->addFault(Fault::stallAfter("upload", 1'500'000));
    Recorder updates(kUpdateUploadNotification);
    auto& manager = VBUploadManager::defaultUploadManager();
    manager.startUploadWithItem(item);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    // The flag is read right after the post, without waiting, so the test also relies on control
    // posts being handled before post() returns.
    control(kControlUploadNotification, "/some/other/path", 3);  // not ours: ignored
    EXPECT_FALSE(manager.request()->isPause());
    control(kControlUploadNotification, item.path, 3);
    ASSERT_TRUE(manager.request()->isPause());
    // The size check runs 0.5 s after the pause's cancellation has arrived.
    ASSERT_TRUE(waitUntil([&] { return manager.request()->sizeCheckScheduled(); }));
    // The box must finish with the bytes already on their way before the check runs. Otherwise the
    // partial could still grow after its size was read, and the comparison with the file below
    // would not hold.
    box->releaseStalls();
    ASSERT_TRUE(waitUntil([&] { return box->journal().size() == 1 && box->journal()[0].ended; }));
    clock->advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return stored(item.itemID)->offset > 0; }));
    // Taken from the box's disk rather than from the stall point, because bytes sent beyond the
    // first 1,500,000 may have arrived as well.
    const int64_t partial =
        static_cast<int64_t>(fs::file_size(box->localPath(boxPath + ".temptd_s")));
    EXPECT_EQ(stored(item.itemID)->offset, partial);
    EXPECT_EQ(manager.request()->realOffset(), partial);
    // A pause is neither a success nor a failure, so the rows hear no final report. The wait for
    // the second run below depends on this too, as it uses the same recorder.
    EXPECT_TRUE(updates.ofType(2).empty());
    EXPECT_TRUE(updates.ofType(3).empty());

    // Started again: the body begins where the box's partial ends.
    manager.startUploadWithItem(*stored(item.itemID));
    ASSERT_TRUE(ended(updates));
    ASSERT_EQ(updates.ofType(2).size(), 1u);
    EXPECT_EQ(boxFile(boxPath), readFile(local));
    auto j = box->journal();
    ASSERT_EQ(j.size(), 2u);
    // Entry 0 is the paused body and entry 1 the resumed one. Beginning exactly at the partial's
    // end leaves neither a gap nor an overlap.
    EXPECT_EQ(j[1].offset, partial);
}

// The stall point equals the file's size, so the box has all 50,000 bytes when the pause comes but
// has not replied. The later size check has to recognise the finished file as a success, since the
// reply of the cancelled request is no longer there to tell.
TEST_F(TransferEngine, PauseAfterTheLastByteFindsTheFinishedFile) {
    const std::string local = makeLocalFile("z.bin", 50'000, 5);
    const std::string boxPath = "/drives/disk_a/z.bin";
    auto item = storeUpload(local, boxPath, "s");
    // The box takes the whole body, then answers late.
    Recorder updates(kUpdateUploadNotification);
    auto& manager = VBUploadManager::defaultUploadManager();
    ASSERT_NO_FATAL_FAILURE(pauseInTheBody(item, 50'000));
    box->releaseStalls();
    // The file must have its final name before the clock moves, so that the check meets the
    // finished file and not the partial.
    ASSERT_TRUE(waitUntil([&] { return boxHas(boxPath); }));
    clock->advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return manager.request()->isUploadSuccess(); }));
    EXPECT_EQ(stored(item.itemID)->offset, 50'000);
    EXPECT_TRUE(updates.ofType(3).empty());
}

// Stopping, unlike pausing, also asks the box to delete the partial.
TEST_F(TransferEngine, StoppedUploadDeletesThePartialAndReportsNothing) {
    // Larger than what the socket buffers between the two sides can hold.
    const std::string local = makeLocalFile("s.bin", 24'000'000, 6);
    const std::string boxPath = "/drives/disk_a/s.bin";
    auto item = storeUpload(local, boxPath, "s");
    box->addFault(Fault::stallAfter("upload", 1'000'000));
    Recorder updates(kUpdateUploadNotification);
    VBUploadManager::defaultUploadManager().startUploadWithItem(item);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    control(kControlUploadNotification, item.path, 4);
    // The delete request goes out while the body still stalls. Only after the release can the box
    // end that upload, so the partial's absence is checked once the journal entry has ended.
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("delete") == 1; }));
    box->releaseStalls();
    ASSERT_TRUE(waitUntil([&] {
        return box->journal().size() == 1 && box->journal()[0].ended &&
               !boxHas(boxPath + ".temptd_s");
    }));
    // Runs queued work and then a full second of delayed work, longer than the 0.5 s of a size
    // check, so that a late report would show in the checks below.
    clock->runUntilIdle();
    clock->advance(1);
    EXPECT_TRUE(updates.ofType(2).empty());
    EXPECT_TRUE(updates.ofType(3).empty());
    EXPECT_FALSE(boxHas(boxPath));
}

// The first 1,200,000 bytes lie under the final name at the start. The download continues behind
// them, and at the end the whole file is under the final name with no .vbpart left beside it.
TEST_F(TransferEngine, DownloadResumesFromTheLocalFilesSize) {
    const std::string data = randomBytes(3'000'000, 7);
    const std::string boxPath = "/drives/disk_a/下载/d e.bin";
    putBoxFile(boxPath, data);
    fs::create_directories(downloads() + "/sub");
    std::ofstream(downloads() + "/sub/d e.bin", std::ios::binary) << data.substr(0, 1'200'000);
    auto item = storeDownload(boxPath, "/sub/d e.bin", 3'000'000);
    Recorder updates(kUpdateDownloadNotification);
    VBDownloadManager::defaultDownloadManager().startDownloadWithItem(item);
    // Read directly after the start call: the local size is taken before that call returns.
    EXPECT_EQ(VBDownloadManager::defaultDownloadManager().downloadParam().offset, 1'200'000);
    ASSERT_TRUE(ended(updates));
    ASSERT_EQ(updates.ofType(2).size(), 1u) << error(updates.ofType(3)[0]).describe();
    auto r = std::dynamic_pointer_cast<VBDownloadFileResult>(result(updates.ofType(2)[0]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fileTempURL, downloads() + "/sub/d e.bin");
    EXPECT_EQ(readFile(downloads() + "/sub/d e.bin"), data);
    EXPECT_FALSE(fs::exists(downloads() + "/sub/d e.bin.vbpart"));
    ASSERT_EQ(box->journal().size(), 1u);
    EXPECT_EQ(box->journal()[0].offset, 1'200'000);
    EXPECT_GT(updates.ofType(1).front().integer("bytesTransmitted").value_or(0), 1'200'000);
    ASSERT_TRUE(waitUntil([&] { return stored(item.itemID)->isFinish; }));
}

// Whatever goes wrong, the local bytes stay a prefix of the box's data, so a later resume can
// append to them. Failures before any data arrives must leave the local size as it was; those in
// the middle of the body keep what came and record its size.
TEST_F(TransferEngine, DownloadFailuresKeepTheLocalFileAPrefix) {
    // The stall case ends only by timing out, so the limit is set well below the 60 s that ended()
    // waits.
    VBUploadFileRequest::setTimeoutSeconds(1);
    const std::string data = randomBytes(1'000'000, 8);
    putBoxFile("/drives/disk_a/x.bin", data);
    putBoxFile("/drives/disk_a/short.bin", data.substr(0, 600'000));
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string boxPath;
        std::string relative;
        int64_t fileSize;
        size_t localBefore;  // bytes of the box file already in the local file
        long code;
        bool recordsOffset;  // the record holds the local size afterwards
    } cases[] = {
        {"404", std::nullopt, "/drives/disk_a/none.bin", "/n.bin", 1000, 0,
         plat::urlerror::kBadServerResponse, false},
        {"500", Fault::status("download", 500), "/drives/disk_a/x.bin", "/a.bin", 1'000'000, 1000,
         plat::urlerror::kBadServerResponse, false},
        {"416: local longer than the box's file", std::nullopt, "/drives/disk_a/short.bin",
         "/s.bin", 1'000'000, 700'000, plat::urlerror::kBadServerResponse, false},
        {"cut", Fault::cutAfter("download", 300'000), "/drives/disk_a/x.bin", "/c.bin", 1'000'000,
         0, plat::urlerror::kNetworkConnectionLost, true},
        {"stall", Fault::stallAfter("download", 200'000), "/drives/disk_a/x.bin", "/t.bin",
         1'000'000, 0, plat::urlerror::kTimedOut, true},
        {"longer local", std::nullopt, "/drives/disk_a/x.bin", "/l.bin", 1000, 5000,
         plat::urlerror::kCannotWriteToFile, false},
    };
    // The size in the record, not the box's real one, decides on the takeover. In the 416 case
    // 700,000 local bytes are within the recorded 1,000,000, so they become the partial, and the
    // box then refuses the range because its file has 600,000. In the last case 5000 exceeds 1000,
    // so the file stays in place and the download fails locally.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = downloads() + c.relative;
        // "416" keeps bytes of the longer file: the local file is a prefix of `data` either way.
        std::ofstream(local, std::ios::binary) << data.substr(0, c.localBefore);
        if (c.fault) {
            box->addFault(*c.fault);
        }
        auto item = storeDownload(c.boxPath, c.relative, c.fileSize);
        Recorder updates(kUpdateDownloadNotification);
        VBDownloadManager::defaultDownloadManager().startDownloadWithItem(item);
        ASSERT_TRUE(ended(updates));
        box->releaseStalls();
        ASSERT_EQ(updates.ofType(3).size(), 1u);
        EXPECT_TRUE(updates.ofType(2).empty());
        EXPECT_EQ(error(updates.ofType(3)[0]).code, c.code);
        // A file no longer than the box's, left under the final name by an older version, is
        // taken over as the partial; a longer one is left where it is.
        const bool takenOver = static_cast<int64_t>(c.localBefore) <= c.fileSize;
        if (takenOver) {
            EXPECT_FALSE(fs::exists(local)) << "an unfinished file under the final name";
        }
        const std::string now = readFile(takenOver ? local + ".vbpart" : local);
        EXPECT_EQ(now, data.substr(0, now.size())) << "not a prefix";
        // How much arrived before a cut or stall is not exact, so the record is compared with the
        // file's actual size instead of a fixed number.
        if (c.recordsOffset) {
            EXPECT_GT(now.size(), 0u);
            EXPECT_EQ(stored(item.itemID)->offset, static_cast<int64_t>(now.size()));
            EXPECT_EQ(stored(item.itemID)->bytesTransmitted, static_cast<int64_t>(now.size()));
        } else {
            EXPECT_EQ(now.size(), c.localBefore) << "touched";
        }
    }
}

// The first two paths both resolve to escape.bin beside the download folder, the second only after
// its "a" is cancelled out. "/.." names the parent folder, and the empty string names the download
// folder itself, which is no file to write to.
TEST_F(TransferEngine, DownloadOutsideTheDownloadFolderIsRefused) {
    putBoxFile("/drives/disk_a/x.bin", "abc");
    for (const char* relative : {"/../escape.bin", "/a/../../escape.bin", "/..", ""}) {
        SCOPED_TRACE(relative);
        auto item = storeDownload("/drives/disk_a/x.bin", relative, 3);
        Recorder updates(kUpdateDownloadNotification);
        VBDownloadManager::defaultDownloadManager().startDownloadWithItem(item);
        ASSERT_TRUE(ended(updates));
        EXPECT_EQ(updates.ofType(3).size(), 1u);
    }
    EXPECT_FALSE(fs::exists(home() + "/escape.bin"));
    // The refusal comes before any data is asked for, so the box has no transfer in its journal.
    EXPECT_TRUE(box->journal().empty());
}

// Both records have the same encoded path, and the direction is part of the key. Without it,
// storing the download would collide with the upload's record.
TEST_F(TransferEngine, UploadAndDownloadOfOnePathKeepTwoRecords) {
    auto up = storeUpload(makeLocalFile("k.bin", 10, 1), "/drives/disk_a/k.bin");
    auto down = storeDownload("/drives/disk_a/k.bin", "/k.bin", 10);
    EXPECT_NE(up.itemID, down.itemID);
    EXPECT_TRUE(stored(up.itemID));
    EXPECT_TRUE(stored(down.itemID));
    // Another user's record of the same path has another key.
    EXPECT_NE(VBTransmittingItem::itemIDFor("other", serial, up.path, true), up.itemID);
}

TEST_F(TransferEngine, ThumbnailOverHttps) {
    putBoxFile("/drives/disk_a/图 片/p 1.jpg", "jpeg bytes");
    checkThumbnailRoundTrip(*box, *clock);
}

TEST_F(TransferEngine, ThumbnailRefusedIsAFailure) {
    box->addFault(Fault::status("upload_thumbnail", 500));
    VBUploadThumbnailParam p;
    p.path = encoded("/drives/disk_a/x.jpg");
    int failures = 0;
    // The object from create() is not kept here, so the test also relies on the request living
    // until its answer comes.
    VBThumbnailRequest::create()->uploadThumbnailWithParam(
        p, [](std::shared_ptr<VBRequestResult>) {},
        [&](const plat::Error& e) {
            ++failures;
            EXPECT_EQ(e.code, plat::urlerror::kBadServerResponse);
        });
    ASSERT_TRUE(waitUntil([&] { return failures > 0; }));
}

// After a restart the second body has to fit the partial exactly: if 2,000,000 bytes are there, it
// begins at 2,000,000 and carries 22,000,000.
TEST_F(TransferEngine, RestartGoesOnOverTheRawSocketFromThePartial) {
    const std::string local = makeLocalFile("rs.bin", 24'000'000, 9);
    const std::string boxPath = "/drives/disk_a/rs.bin";
    auto item = storeUpload(local, boxPath, "s");
    Recorder updates(kUpdateUploadNotification);
    auto& manager = VBUploadManager::defaultUploadManager();
    ASSERT_NO_FATAL_FAILURE(pauseInTheBody(item, 2'000'000));
    box->releaseStalls();
    // The paused body has ended at the box before the clock moves, so the size read next can no
    // longer change. The test below leaves this wait out on purpose.
    ASSERT_TRUE(waitUntil([&] { return box->journal().size() == 1 && box->journal()[0].ended; }));
    clock->advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return manager.request()->realOffset() > 0; }));
    const int64_t partial = manager.request()->realOffset();
    control(kControlUploadNotification, item.path, 2);  // restart on the same engine
    clock->advance(0.5);                                // it reads the partial's size again
    ASSERT_TRUE(
        waitUntil([&] { return !updates.ofType(2).empty() || !updates.ofType(3).empty(); }));
    ASSERT_EQ(updates.ofType(2).size(), 1u);
    EXPECT_FALSE(result(updates.ofType(2)[0])->code.has_value());
    EXPECT_EQ(boxFile(boxPath), readFile(local));
    auto j = box->journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].offset, partial);
    EXPECT_EQ(j[1].bytes, 24'000'000 - partial);
}

// Restarted over the raw socket while the paused body still stalls at the box, which answers
// "get_info" at once: the raw body goes on from a size the box outgrows meanwhile, so the file
// it finishes is longer than the local one. That is no success: the whole file goes again.
TEST_F(TransferEngine, RawRestartFromASizeTheBoxOutgrewUploadsTheFileAgain) {
    box->setInfoAtOnce(true);
    const std::string local = makeLocalFile("rs2.bin", 24'000'000, 10);
    const std::string boxPath = "/drives/disk_a/rs2.bin";
    auto item = storeUpload(local, boxPath, "s");
    // 2.5 MB arrive; whole MiB of them are on the box's disk when it is asked.
    Recorder updates(kUpdateUploadNotification);
    auto& manager = VBUploadManager::defaultUploadManager();
    ASSERT_NO_FATAL_FAILURE(pauseInTheBody(item, 2'500'000));
    clock->advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return manager.request()->realOffset() > 0; }));
    // Remembered so that the wait below sees the query made by the restart and not the one made
    // for the pause.
    const auto infos = box->requestCount("get_info");
    control(kControlUploadNotification, item.path, 2);  // the body still stalls at the box
    clock->advance(0.5);
    ASSERT_TRUE(waitUntil(
        [&] { return box->requestCount("get_info") > infos && box->requestCount("upload") == 2; }));
    // Released only after the restart has its size and its upload request has reached the box.
    // Released earlier, the first body could end before the query, and the two bodies would not
    // overlap.
    box->releaseStalls();
    ASSERT_TRUE(
        waitUntil([&] { return !updates.ofType(2).empty() || !updates.ofType(3).empty(); }));
    ASSERT_EQ(updates.ofType(2).size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 24,000,000
    // bytes.
    EXPECT_TRUE(boxFile(boxPath) == readFile(local)) << "the box's file differs";
    auto j = box->journal();
    std::erase_if(j, [](const auto& e) { return e.action != "upload"; });
    // The three uploads are the paused body, the raw one and the full repeat.
    ASSERT_EQ(j.size(), 3u);
    // If the box answers 2,097,152, the raw body carries the remaining 21,902,848 bytes. Put
    // behind a partial that has meanwhile grown beyond that size, they end past 24,000,000. This
    // check proves that the overlap really happened, as without it the repeat from 0 would go
    // untested.
    EXPECT_GT(j[1].offset + j[1].bytes, 24'000'000) << "the raw body did not overlap";
    EXPECT_EQ(j[2].offset, 0);
    EXPECT_EQ(j[2].bytes, 24'000'000);
}

}  // namespace
}  // namespace transfertest
