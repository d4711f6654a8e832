// The transfer records' writer against the real object store and settings file: changes land in
// the order they were queued, a record is visible as pending until it is on disk, "written"
// comes later on the main queue with the record as written, and a running total is in memory at
// once and in the settings file after the batch. A write of the main thread goes ahead of a
// batch of the writing queue.

#include <json/reader.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/foundation/UserDefaults.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBRecordWriteQueue.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransmittingItem.h"

namespace transfertest {
namespace {

class RecordWriter : public TransferFixture {
  protected:
    static VBTransmittingItem upload(const std::string& name) {
        VBTransmittingItem r;
        r.isUpload = true;
        r.docName = name;
        r.path = encoded("/drives/disk_a/w/" + name);
        r.localPath = "/local/" + name;
        r.itemID = VBTransmittingItem::itemIDFor(r.userName, r.serialNum, r.path, true);
        return r;
    }
    static std::optional<VBTransmittingItem> stored(const std::string& id) {
        return vbtransfer::defaultDatabase()->objectForPrimaryKey<VBTransmittingItem>(id);
    }
};

TEST_F(RecordWriter, ChangesLandInTheirOrderAndPendingRecordsAreSeenUntilWritten) {
    auto& writer = VBTransferRecordWriter::shared();
    const auto a = upload("a.bin");
    const auto b = upload("b.bin");
    const auto c = upload("c.bin");
    std::vector<std::string> written;
    auto pendingUpload = [&](const std::string& localPath) {
        const auto paths = writer.pendingUploadPaths();
        return std::find(paths.begin(), paths.end(), localPath) != paths.end();
    };
    auto note = [&](const VBTransmittingItem& r) {
        written.push_back(r.docName + ":" + std::to_string(r.status));
    };
    writer.add(a, note);
    writer.add(b, note);
    writer.update(b.itemID, [](VBTransmittingItem& r) { r.status = VBTransmitStatusPaused; });
    writer.add(c, note);
    writer.remove(c.itemID);
    // Until written: seen by the browsers' "already queued" check, and "written" not yet run
    // (never inside the call that queued it).
    EXPECT_TRUE(pendingUpload("/local/a.bin"));
    ASSERT_TRUE(writer.pendingRecord(b.itemID));
    EXPECT_EQ(writer.pendingRecord(b.itemID)->status, VBTransmitStatusPaused);
    EXPECT_FALSE(writer.pendingRecord(c.itemID));
    EXPECT_TRUE(written.empty());

    writer.flush();
    EXPECT_TRUE(stored(a.itemID));
    ASSERT_TRUE(stored(b.itemID));
    EXPECT_EQ(stored(b.itemID)->status, VBTransmitStatusPaused);
    EXPECT_FALSE(stored(c.itemID)) << "removed after it was added";
    ASSERT_TRUE(clock->runUntil([&] { return written.size() == 3; }, 10));
    // In the order queued, each with the record as written (b with its change).
    EXPECT_EQ(written, (std::vector<std::string>{"a.bin:0", "b.bin:3", "c.bin:0"}));
    EXPECT_FALSE(pendingUpload("/local/a.bin"));
    EXPECT_FALSE(writer.pendingRecord(b.itemID));

    // Removing every upload of this user and box leaves another user's.
    auto other = upload("o.bin");
    other.userName = "guest";
    other.itemID = VBTransmittingItem::itemIDFor("guest", other.serialNum, other.path, true);
    writer.add(other);
    writer.removeAll(true, a.userName, a.serialNum);
    writer.flush();
    EXPECT_FALSE(stored(a.itemID));
    EXPECT_FALSE(stored(b.itemID));
    EXPECT_TRUE(stored(other.itemID));
}

// A burst of adds (many more than one turn of the writer takes) with other changes between
// them: every record lands with the last change queued for it, each add's "written" comes once,
// in the order queued, and a record in flight is found (as changed) until it is written, whether
// or not anything looked at the burst before it was written.
TEST_F(RecordWriter, ABurstOfAddsLandsInOrderWithTheChangesBetweenThem) {
    auto& writer = VBTransferRecordWriter::shared();
    constexpr int kFiles = 700;
    std::vector<VBTransmittingItem> adds;
    for (int i = 0; i < kFiles; ++i) {
        adds.push_back(upload("f" + std::to_string(i) + ".bin"));
    }
    std::vector<std::string> written;
    auto note =
        std::make_shared<const VBTransferRecordWriter::Written>([&](const VBTransmittingItem& r) {
            written.push_back(r.docName + ":" + std::to_string(r.status));
        });
    auto add = [&](VBTransmittingItem r) {
        writer.add(std::make_shared<VBTransmittingItem>(std::move(r)), note);
    };
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        add(adds[size_t(i)]);
        expected.push_back(adds[size_t(i)].docName + ":0");
        if (i == 400) {
            // A change of a record added earlier, between two adds.
            writer.update(adds[10].itemID,
                          [](VBTransmittingItem& r) { r.status = VBTransmitStatusPaused; });
            expected[10] = adds[10].docName + ":3";
            // Added, changed and added again: the last add comes after the change. Both adds
            // are answered with the record pending then, the later one.
            writer.update(adds[400].itemID,
                          [](VBTransmittingItem& r) { r.status = VBTransmitStatusPaused; });
            auto again = adds[400];
            again.status = VBTransmitStatusWaiting;
            add(again);
            expected[400] = again.docName + ":2";
            expected.push_back(again.docName + ":2");
        }
    }
    // In flight: the newest add of a record is the one found.
    ASSERT_TRUE(writer.pendingRecord(adds[kFiles - 1].itemID));
    ASSERT_TRUE(writer.pendingRecord(adds[10].itemID));
    EXPECT_EQ(writer.pendingRecord(adds[10].itemID)->status, VBTransmitStatusPaused);
    EXPECT_EQ(writer.pendingUploadPaths().size(), size_t(kFiles));

    writer.flush();
    ASSERT_TRUE(clock->runUntil([&] { return written.size() >= expected.size(); }, 10));
    EXPECT_EQ(written, expected);
    for (int i : {0, 10, 399, 400, 401, kFiles - 1}) {
        SCOPED_TRACE(i);
        const auto r = stored(adds[size_t(i)].itemID);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, i == 10    ? int64_t(VBTransmitStatusPaused)
                             : i == 400 ? int64_t(VBTransmitStatusWaiting)
                                        : 0);
        EXPECT_FALSE(writer.pendingRecord(adds[size_t(i)].itemID));
    }
    EXPECT_TRUE(writer.pendingUploadPaths().empty());

    // A burst nothing looks at while it is written: all of it lands and is answered, and
    // nothing of it is left pending.
    written.clear();
    for (int i = 0; i < kFiles; ++i) {
        auto r = adds[size_t(i)];
        r.status = VBTransmitStatusWaiting;
        add(r);
    }
    writer.flush();
    ASSERT_TRUE(clock->runUntil([&] { return written.size() >= size_t(kFiles); }, 10));
    EXPECT_EQ(written.size(), size_t(kFiles));
    EXPECT_FALSE(writer.pendingRecord(adds[0].itemID));
    EXPECT_TRUE(writer.pendingUploadPaths().empty());
    ASSERT_TRUE(stored(adds[kFiles - 1].itemID));
    EXPECT_EQ(stored(adds[kFiles - 1].itemID)->status, VBTransmitStatusWaiting);
}

TEST_F(RecordWriter, ATotalIsInMemoryAtOnceAndInTheSettingsFileAfterTheBatch) {
    auto& writer = VBTransferRecordWriter::shared();
    auto& defaults = plat::UserDefaults::standard();
    writer.setTotal("downloadTotalSize", 0);
    writer.flush();
    for (int i = 0; i < 200; ++i) {
        writer.addToTotal("downloadTotalSize", 1000);
    }
    EXPECT_EQ(defaults.integer("downloadTotalSize"), 200'000);
    writer.flush();
    Json::Value file;
    std::ifstream in(defaults.filePath());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &file, nullptr));
    EXPECT_EQ(file["downloadTotalSize"].asInt64(), 200'000);
}

// A write going ahead waits for the change the batch is running, not for the batch: that change
// is committed with those before it (the write sees it stored), and the rest of the batch follows
// in a transaction after the write, in order. Going ahead inside a change is no wait at all.
TEST_F(RecordWriter, AWriteGoesAheadOfABatchAfterTheChangeItIsRunning) {
    using namespace std::chrono_literals;
    VBRecordWriteQueue queue("test.recordWrites", "test records");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
    bool firstRunning = false;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mu);
        order.push_back(what);
    };
    const auto a = upload("a.bin");
    const auto b = upload("b.bin");
    const auto c = upload("c.bin");
    const auto d = upload("d.bin");
    queue.write([&, a = a](plat::store::Database& db) mutable {
        {
            std::lock_guard lock(mu);
            firstRunning = true;
        }
        cv.notify_all();
        // Until the write below waits to go ahead (ten seconds at most).
        for (int i = 0; i < 10'000 && VBRecordWriteQueue::Ahead::alive() == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        db.addOrUpdate(a);
        note("a");
    });
    for (const auto* r : {&b, &c}) {
        queue.write([&, r = *r](plat::store::Database& db) mutable {
            const VBRecordWriteQueue::Ahead inside;
            db.addOrUpdate(r);
            note(r.docName.substr(0, 1));
        });
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return firstRunning; }));
    }
    std::thread ahead([&] {
        auto db = vbtransfer::defaultDatabase();
        auto copy = d;
        const auto st = vbtransfer::writeAhead(*db, [&] {
            note(db->objectForPrimaryKey<VBTransmittingItem>(a.itemID) ? "ahead, a stored"
                                                                       : "ahead, a not stored");
            db->addOrUpdate(copy);
        });
        EXPECT_TRUE(st);
    });
    ahead.join();
    queue.flush();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "ahead, a stored", "b", "c"}));
    for (const auto* r : {&a, &b, &c, &d}) {
        EXPECT_TRUE(stored(r->itemID)) << r->docName;
    }
}

// A record's key is the MD5 of "<user>_<serial>_<encoded path>" (downloads "..._download"):
// records stored by every earlier version are found by it.
TEST_F(RecordWriter, RecordKeysAreTheDigestsTheStoredRecordsCarry) {
    struct Case {
        const char* user;
        const char* serial;
        const char* path;
        bool isUpload;
        const char* key;
    };
    const Case cases[] = {
        {"admin", "VB5M1", "%2Fdrives%2Fdisk_a%2Fa.txt", true, "ec7e2bb67f7462fab1f5f00225d2e2f5"},
        {"admin", "VB5M1", "%2Fdrives%2Fdisk_a%2Fa.txt", false,
         "776b5554f9f13b70a1d4eceee1ece00b"},
        {"", "VB5M1", "x", true, "8330c835ada34af55aa3d94e5009dd1f"},
        {"guest", "", "%2F%E4%B8%8A", true, "6dd23c7eeb535de7eebfc04d6ebe8d64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(VBTransmittingItem::itemIDFor(c.user, c.serial, c.path, c.isUpload), c.key);
    }
}

}  // namespace
}  // namespace transfertest
