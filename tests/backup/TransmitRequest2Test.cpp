// The backup upload request against boxsim: where each body begins, what the box ends up with,
// and that every upload reports exactly once (or, paused, records the box's offset).

#include <filesystem>
#include <fstream>

#include "platform/foundation/Dict.h"
#include "session/VBFileResults.h"
#include "session/VBStringEncodeTool.h"
#include "tests/backup/support/BackupFixture.h"
#include "tests/support/Bytes.h"
#include "transfer/VBBackupFIleItem.h"
#include "transfer/VBFileTransmitRequest2.h"
#include "transfer/VBSocketManager.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

struct Outcome {
    int successes = 0;
    int failures = 0;
    plat::Error error;
    std::shared_ptr<VBUploadFileResult> reply;
    std::vector<std::vector<int64_t>> progress;
    int ended() const { return successes + failures; }
};

class TransmitRequest2 : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        remote = backupFolder() + "/文 件夹/a file.bin";
        local = localFolder("src") + "/a file.bin";
        fs::create_directories(box->localPath(remote).parent_path());
    }
    std::string partial() const { return remote + ".temptd_" + itemID(); }
    std::string itemID() const { return VBBackupFIleItem::currentItemID(local); }
    VBUploadFileParam param(int64_t offset = 0) const {
        VBUploadFileParam p;
        p.originPath = remote;
        p.path = VBStringEncodeTool::stringEncode(remote);
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1700000000";
        p.temp_suffix = itemID();
        p.localPath = local;
        p.offset = offset;
        return p;
    }
    // Starts an upload; the request is not kept (it keeps itself alive until it reports).
    std::weak_ptr<VBFileTransmitRequest2> start(Outcome& o, int64_t offset = 0,
                                                bool resumes = true) {
        auto r = VBFileTransmitRequest2::create();
        r->setResumesPartial(resumes);
        r->uploadFileWithParam(
            param(offset),
            [&o](int64_t step, int64_t now, int64_t size) {
                o.progress.push_back({step, now, size});
            },
            [&o](std::shared_ptr<VBUploadFileResult> reply) {
                ++o.successes;
                o.reply = reply;
            },
            [&o](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        return r;
    }
    void putPartial(const std::string& bytes) {
        std::ofstream(box->localPath(partial()), std::ios::binary) << bytes;
    }
    std::vector<boxsim::BoxJournal::Entry> uploads() const {
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "upload"; });
        return j;
    }
    // Lets the request's delays pass and its replies come, until `done` (bounded).
    bool settle(const std::function<bool()>& done) { return advanceUntil(done, 0.25, 400); }
    // A few virtual seconds in which nothing more may come.
    void quiet() {
        advanceUntil([] { return false; }, 0.5, 10);
    }
    int64_t recordOffset() {
        auto db = vbbackup::defaultDatabase();
        auto r = db->objectForPrimaryKey<VBBackupFIleItem>(itemID());
        return r ? r->currentOffset : -99;
    }
    void storeRecord(int64_t size) {
        VBBackupFIleItem r;
        r.itemID = itemID();
        r.filePath = local;
        r.fileSize = size;
        auto db = vbbackup::defaultDatabase();
        db->write([&] { db->addOrUpdate(r); });
    }

    std::string remote;
    std::string local;
};

TEST_F(TransmitRequest2, SendsTheFileAndReportsTheBoxReplyOnce) {
    const std::string data = randomBytes(500000, 1);
    writeFile(local, data);
    Outcome o;
    auto weak = start(o);
    ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
    quiet();  // nothing more comes
    ASSERT_EQ(o.successes, 1);
    EXPECT_EQ(o.failures, 0);
    EXPECT_EQ(boxFile(remote), data);
    EXPECT_FALSE(boxHas(partial()));
    ASSERT_TRUE(o.reply && o.reply->size);
    EXPECT_EQ(o.reply->size->toInt64(), 500000);
    // Steps of at most 204,800 bytes that add up to the file, each with the file's size.
    int64_t sum = 0;
    for (const auto& p : o.progress) {
        sum += p[0];
        EXPECT_EQ(p[1], sum);
        EXPECT_EQ(p[2], 500000);
    }
    EXPECT_EQ(sum, 500000);
    EXPECT_TRUE(weak.expired());  // it let go of itself after reporting
    // The query named the box's partial by the encoded path and the record's key.
    auto q = box->lastQuery("upload");
    EXPECT_EQ(q["path"], remote);
    EXPECT_EQ(q["temp_suffix"], itemID());
    EXPECT_EQ(q["mtime"], "1700000000");
}

TEST_F(TransmitRequest2, WhereTheUploadBegins) {
    const std::string data = randomBytes(1000000, 2);
    struct Case {
        const char* name;
        std::string partialBytes;  // the box's partial before the start ("" none)
        bool resumes;
        int64_t offset;
        int64_t bodyBegins;  // -1: nothing is sent
    } cases[] = {
        {"no partial", "", true, 0, 0},
        {"the box's partial, whatever the offset said", data.substr(0, 300000), true, 0, 300000},
        {"a partial larger than the file is dropped", data + "stale", true, 0, 0},
        {"a partial of other content is dropped", std::string(300000, 'x'), false, 0, 0},
        {"every byte on the box already", "", true, 1000000, -1},
    };
    writeFile(local, data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(box->localPath(remote));
        fs::remove(box->localPath(partial()));
        if (!c.partialBytes.empty()) {
            putPartial(c.partialBytes);
        }
        box->clearJournal();
        const auto rawBefore = box->requestCount("upload");
        Outcome o;
        start(o, c.offset, c.resumes);
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        ASSERT_EQ(o.successes, 1) << o.error.describe();
        if (c.bodyBegins < 0) {
            EXPECT_EQ(box->requestCount("upload"), rawBefore);
            ASSERT_TRUE(o.reply && o.reply->size);
            EXPECT_EQ(o.reply->size->toInt64(), 1000000);
            continue;
        }
        auto j = uploads();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].offset, c.bodyBegins);
        EXPECT_EQ(j[0].bytes, 1000000 - c.bodyBegins);
        EXPECT_TRUE(boxFile(remote) == data);
        // The first progress step counts from 0, so it holds what the box had.
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress[0][1], o.progress[0][0]);
    }
}

TEST_F(TransmitRequest2, AnEmptyFileIsOneConnectionWithNoBody) {
    writeFile(local, "");
    Outcome o;
    start(o);
    ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
    ASSERT_EQ(o.successes, 1);
    EXPECT_TRUE(boxHas(remote));
    EXPECT_EQ(boxFile(remote), "");
    EXPECT_EQ(box->requestCount("upload"), 1u);
}

TEST_F(TransmitRequest2, AMissingLocalFileFailsOnceAndIsAnnounced) {
    Recorder missing(kFileNotExistNotification);
    Outcome o;
    start(o);
    ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
    quiet();
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.successes, 0);
    EXPECT_EQ(o.error.domain, "com.velcorvina.backup");
    EXPECT_EQ(o.error.code, 9876);
    EXPECT_EQ(o.error.message, "文件不存在");
    ASSERT_EQ(missing.count(), 1u);
    auto* d = std::any_cast<plat::Dict>(&missing.all()[0].object);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->string("path"), local);
    EXPECT_EQ(box->requestCount("upload"), 0u);
    EXPECT_EQ(box->requestCount("get_info"), 0u);
}

// Failures that must never end as a success, and look-ups that fail.
TEST_F(TransmitRequest2, FailuresAreReportedNotTakenForSuccess) {
    const std::string data = randomBytes(300000, 3);
    writeFile(local, data);
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        int64_t offset;
        long code;  // the failure's code
    } cases[] = {
        {"the box answers an error code", {Fault::code("upload", -1110)}, 0, -1110},
        {"the partial cannot be looked up", {Fault::status("get_info", 500)}, 0, -8},
        {"an offset beyond the file", {}, 300001, 22},
        {"a negative offset", {}, -1, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box->clearFaults();
        for (const auto& f : c.faults) {
            box->addFault(f);
        }
        fs::remove(box->localPath(remote));
        Outcome o;
        start(o, c.offset);
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        quiet();
        EXPECT_EQ(o.successes, 0);
        EXPECT_EQ(o.failures, 1);
        EXPECT_EQ(o.error.code, c.code) << o.error.describe();
        EXPECT_FALSE(boxHas(remote));
    }
}

// A dropped connection (-233) is followed by a look-up 1 s later and the upload goes on from
// the box's partial; a missing partial counts as done only when the final file is whole.
TEST_F(TransmitRequest2, DroppedConnectionsGoOnFromThePartial) {
    const std::string data = randomBytes(1000000, 4);
    writeFile(local, data);
    {
        SCOPED_TRACE("odd answer to the head, 600,000 bytes on the box");
        putPartial(data.substr(0, 600000));
        box->addFault(Fault::rawReply(Fault::Raw::OddHead));
        Outcome o;
        start(o);
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        ASSERT_EQ(o.successes, 1) << o.error.describe();
        auto j = uploads();
        ASSERT_EQ(j.size(), 1u);  // the odd answer came before any body
        EXPECT_EQ(j[0].offset, 600000);
        EXPECT_EQ(j[0].bytes, 400000);
        EXPECT_TRUE(boxFile(remote) == data);
    }
    struct Case {
        const char* name;
        Fault fault;
    } promoted[] = {
        {"no reply after the body", Fault::rawReply(Fault::Raw::None)},
        {"a reply that is no JSON", Fault::garbage("upload")},
    };
    for (const auto& c : promoted) {
        SCOPED_TRACE(c.name);
        fs::remove(box->localPath(remote));
        box->clearJournal();
        box->addFault(c.fault);
        Outcome o;
        start(o);
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        ASSERT_EQ(o.successes, 1) << o.error.describe();
        ASSERT_TRUE(o.reply && o.reply->size);
        EXPECT_EQ(o.reply->size->toInt64(), 1000000);
        EXPECT_EQ(uploads().size(), 1u);  // no second connection
        EXPECT_TRUE(boxFile(remote) == data);
    }
    {
        SCOPED_TRACE("no partial and an older final file of another size: begun again");
        writeFile(box->localPath(remote).string(), "older");
        box->clearJournal();
        box->addFault(Fault::rawReply(Fault::Raw::OddHead));
        Outcome o;
        start(o);
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        ASSERT_EQ(o.successes, 1) << o.error.describe();
        auto j = uploads();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].offset, 0);
        EXPECT_TRUE(boxFile(remote) == data);
    }
}

TEST_F(TransmitRequest2, RestartsThatGainNothingEnd) {
    writeFile(local, randomBytes(100000, 5));
    box->addFault(Fault::rawReply(Fault::Raw::OddHead, -1));
    Outcome o;
    start(o);
    ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.error.code, VBErrorSocketUpload);
    // The first connection and 5 restarts.
    EXPECT_EQ(box->requestCount("upload"), 1u + VBFileTransmitRequest2::kMaxIdleRestarts);
}

TEST_F(TransmitRequest2, APauseRecordsWhatTheBoxHolds) {
    const std::string data = randomBytes(1000000, 6);
    writeFile(local, data);
    storeRecord(1000000);
    {
        SCOPED_TRACE("a partial on the box (at least the 300,000 bytes before the stall)");
        box->addFault(Fault::stallAfter("upload", 300000));
        Outcome o;
        auto r = start(o);
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        r.lock()->pause();
        box->releaseStalls();
        waitUntil([&] { return false; }, 0.3);
        clock->advance(0.5);
        EXPECT_EQ(recordOffset(), 0);  // not before the second has passed
        ASSERT_TRUE(settle([&] { return recordOffset() != 0; }));
        // The bytes already in flight may still reach the box whole after the pause; then the
        // box's final file is what it holds.
        std::error_code ec;
        const auto onBox = fs::file_size(box->localPath(partial()), ec);
        if (!ec) {
            EXPECT_GE(onBox, 300000u);
            EXPECT_EQ(recordOffset(), int64_t(onBox));
        } else {
            EXPECT_EQ(boxFile(remote), data);
            EXPECT_EQ(recordOffset(), 1000000);
        }
        quiet();
        EXPECT_EQ(o.ended(), 0);   // a paused upload reports nothing
        EXPECT_TRUE(r.expired());  // and lets go of itself once recorded
    }
    {
        SCOPED_TRACE("the box has the whole file and no partial");
        fs::remove(box->localPath(partial()));
        storeRecord(1000000);  // offset 0 again, whatever the first case recorded
        writeFile(box->localPath(remote).string(), data);
        auto r = VBFileTransmitRequest2::create();
        Outcome o;
        r->uploadFileWithParam(
            param(0), nullptr, [&](auto) { ++o.successes; },
            [&](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        r->pause();
        ASSERT_TRUE(settle([&] { return recordOffset() == 1000000; }));
        EXPECT_EQ(o.ended(), 0);
        const auto raw = box->requestCount("upload");
        r->restart();
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        EXPECT_EQ(o.successes, 1);
        EXPECT_EQ(box->requestCount("upload"), raw);  // nothing sent again
    }
    {
        SCOPED_TRACE("an older final file of another size and no partial");
        writeFile(box->localPath(remote).string(), "older");
        auto r = VBFileTransmitRequest2::create();
        r->uploadFileWithParam(param(0), nullptr, nullptr, nullptr);
        r->pause();
        ASSERT_TRUE(settle([&] { return recordOffset() == 0; }));
    }
}

// The box answers "get_info" of a partial at once, also while a paused body still lands in it.
// The resume then goes on from a size the box outgrows meanwhile: the paused body's late bytes
// either stay in the partial, which the resumed body is appended to (its copy holds some bytes
// twice), or finish the file, so the resumed body begins a new partial (its copy is short).
// Neither copy is a success: the whole file goes again, and the box ends up with the file
// itself.
TEST_F(TransmitRequest2, AResumeFromASizeTheBoxOutgrewUploadsTheFileAgain) {
    box->setInfoAtOnce(true);
    const int64_t size = 6'000'000;
    const std::string data = randomBytes(size, 8);
    writeFile(local, data);
    // The paused body stalls at the box with whole MiB of what arrived on its disk. How much of
    // the rest is on its way when the pause comes is the sockets' business, so the box decides
    // where that body ends: stalled early and cut at the body's end (the partial keeps every
    // byte that came, never finished), or stalled only once all of it has arrived (the partial
    // becomes the final file).
    Fault cutAtTheEnd = Fault::stallAfter("upload", 2'500'000);
    cutAtTheEnd.cutAfterBytes = size;
    struct Case {
        const char* name;
        Fault fault;           // the first body's
        int64_t stalledAt;     // bytes that arrived before the stall
        bool lateBytesFinish;  // the paused body ends as a whole file
    } cases[] = {
        {"late bytes stay in the partial", cutAtTheEnd, 2'500'000, false},
        {"late bytes finish the file", Fault::stallAfter("upload", size), size, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(box->localPath(remote));
        fs::remove(box->localPath(partial()));
        box->clearJournal();
        storeRecord(size);
        box->addFault(c.fault);
        auto r = VBFileTransmitRequest2::create();
        Outcome o;
        r->uploadFileWithParam(
            param(0), nullptr,
            [&](std::shared_ptr<VBUploadFileResult> reply) {
                ++o.successes;
                o.reply = reply;
            },
            [&](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
        const auto raw = box->requestCount("upload");
        r->pause();
        ASSERT_TRUE(settle([&] { return recordOffset() > 0; }));
        const int64_t measured = recordOffset();
        EXPECT_LT(measured, c.stalledAt) << "not measured while the paused body still landed";
        r->restart();
        // The resumed body waits at the box behind the stalled one, which then ends.
        ASSERT_TRUE(waitUntil([&] { return box->requestCount("upload") == raw + 1; }));
        box->releaseStalls();
        ASSERT_TRUE(settle([&] { return o.ended() > 0; }));
        quiet();
        ASSERT_EQ(o.successes, 1) << o.error.describe();
        EXPECT_EQ(o.failures, 0);
        ASSERT_TRUE(o.reply && o.reply->size);
        EXPECT_EQ(o.reply->size->toInt64(), size);
        const std::string onBox = boxFile(remote);
        EXPECT_EQ(vbtest::sha256Hex(onBox.data(), onBox.size()),
                  vbtest::sha256Hex(data.data(), data.size()));
        EXPECT_FALSE(boxHas(partial()));
        auto j = uploads();
        ASSERT_EQ(j.size(), 3u);
        EXPECT_EQ(j[0].offset, 0);
        EXPECT_GE(j[0].bytes, c.stalledAt);
        // The resumed body carried the file from the measured size on, and began where the
        // paused one left the partial.
        EXPECT_EQ(j[1].bytes, size - measured);
        if (c.lateBytesFinish) {
            EXPECT_EQ(j[0].bytes, size);
            EXPECT_EQ(j[1].offset, 0) << "the resumed body did not begin a new partial";
        } else {
            EXPECT_EQ(j[1].offset, j[0].bytes);
            EXPECT_GT(j[1].offset + j[1].bytes, size) << "the resumed body did not overlap";
        }
        EXPECT_EQ(j[2].offset, 0);
        EXPECT_EQ(j[2].bytes, size);
    }
}

TEST_F(TransmitRequest2, AStopFailsOnceAndDeletesThePartial) {
    // More than loopback's socket buffers hold: the body cannot be all on its way when the
    // stop comes, so the released box never receives it whole.
    writeFile(local, randomBytes(24'000'000, 7));
    box->addFault(Fault::stallAfter("upload", 400000));
    Outcome o;
    auto r = start(o);
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    r.lock()->stop();
    box->releaseStalls();
    ASSERT_TRUE(settle([&] { return o.ended() > 0 && !boxHas(partial()); }));
    quiet();
    EXPECT_EQ(o.failures, 1);
    EXPECT_EQ(o.successes, 0);
    EXPECT_EQ(o.error.code, -999);
    EXPECT_EQ(o.error.message, "已取消");
    EXPECT_FALSE(boxHas(remote));
}

}  // namespace
}  // namespace backuptest
