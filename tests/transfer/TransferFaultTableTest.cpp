// Ways a real box, the network or a restart may treat a transfer that boxsim offers as switches,
// one row each, with what the transfer list must still do: keep what it has (the box's partial,
// the local partial), never show a transfer as finished that is not, never leave a file that
// looks whole under the final name before it is, and complete the file byte for byte once the
// way is clear. Every row runs the real list, rows, managers and engine against boxsim on the
// virtual clock.

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBFileOperation.h"
#include "session/VBStringEncodeTool.h"
#include "tests/support/PlatformFakes.h"
#include "tests/transfer/support/StoredRecords.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"

namespace transfertest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

constexpr size_t kSize = 3'000'000;
constexpr int64_t kEarlier = 1'000'000;  // what an earlier, interrupted run left

class TransferFaultTable;
struct Row {
    const char* name;
    void (TransferFaultTable::*run)();
};

class TransferFaultTable : public TransferFixture, public ::testing::WithParamInterface<Row> {
  public:
    void SetUp() override {
        TransferFixture::SetUp();
        makeList();
    }
    void TearDown() override {
        list.reset();
        TransferFixture::TearDown();
    }

    // --- the rows ---

    // The box sends the whole file whatever "offset" asks for: the resumed download does not
    // end as a file longer than the box's, reported finished. It is fetched again from its
    // start, and the file is the box's.
    void downloadFromABoxThatIgnoresTheOffset() {
        const std::string data = randomBytes(kSize, 5);
        const std::string boxPath = "/drives/disk_a/down/whole.bin";
        putBoxFile(boxPath, data);
        box->addFault(Fault::cutAfter("download", kEarlier));
        addDownload(boxPath, "/whole.bin", data.size());
        ASSERT_TRUE(pump([&] { return rowStatus(1) == VBTransmitStatusPaused; }));
        box->addFault(Fault::offsetIgnored(-1));
        row(1)->pauseClicked();  // goes on from what it has
        ASSERT_TRUE(
            pump([&] { return rows(1).empty() || rowStatus(1) == VBTransmitStatusFailed; }));
        ASSERT_TRUE(rows(1).empty()) << "the download failed";
        EXPECT_TRUE(readFile(local("/whole.bin")) == data) << "the local file is not the box's";
        EXPECT_FALSE(fs::exists(local("/whole.bin.vbpart")));
        EXPECT_EQ(box->lastQuery("download")["offset"], "0") << "not fetched again";
    }

    // An upload answered with a "code" is not finished: its record does not say so, and a row
    // shown again while it runs again does not take it as finished while it was away.
    void uploadReplyWithACode() {
        const std::string boxPath = "/drives/disk_a/up/coded.bin";
        const std::string data = randomBytes(kSize, 6);
        const std::string file = makeLocalFile("coded.bin", kSize, 6);
        box->addFault(Fault::code("upload", -2001));
        const auto p = addUpload(file, boxPath);
        ASSERT_TRUE(pump([&] { return rowStatus(0) == VBTransmitStatusPaused; }));
        clock->runUntil([] { return false; }, 0.2);  // the record's write is under way by now
        auto rec = record(p.path);
        ASSERT_TRUE(rec);
        EXPECT_FALSE(rec->isFinish) << "the record says finished after a reply with a code";
        // Started again; while its body is on the way the list shows the row again.
        box->addFault(Fault::stallAfter("upload", kEarlier));
        row(0)->pauseClicked();
        ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
        auto model = rows(0).front();
        list->rowFor(model)->setItem(model);
        clock->runUntil([] { return false; }, 0.2);
        EXPECT_EQ(rows(2).size(), 0u) << "shown as finished while the box has a partial";
        ASSERT_EQ(rows(0).size(), 1u);
        EXPECT_EQ(rows(0).front()->status, VBTransmitStatusRunning);
        box->releaseStalls();
        ASSERT_TRUE(
            pump([&] { return rows(0).empty() || rowStatus(0) == VBTransmitStatusFailed; }));
        ASSERT_TRUE(rows(0).empty());
        EXPECT_TRUE(boxFile(boxPath) == data);
        EXPECT_EQ(rows(2).size(), 1u);
    }

    // The TLS handshake of the upload fails: the row pauses and keeps the box's partial, and
    // completes the file when started again.
    void uploadWhoseTlsHandshakeFails() {
        uploadPausedBy([&] { box->failTlsHandshakes(1); }, [] {});
    }

    // The box's address is a name the look-up does not find (it fails at once, without asking
    // any server: a label of more than 63 characters is no name the resolver sends).
    void uploadToANameNoLookUpFinds() {
        auto& devices = VBDeviceRLMManager::defaultManager();
        uploadPausedBy(
            [&] {
                devices.addOrUpdateDeviceInfo(
                    VBDeviceRLMObj(serial, std::string(70, 'b') + ".box.invalid"));
                devices.waitForWrites();
            },
            [&] {
                devices.addOrUpdateDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
                devices.waitForWrites();
            });
    }

    // The reply's head is longer than the HTTP client takes in: a transport error the
    // networking layer has no code of its own for.
    void uploadEndingInATransportErrorWithoutACode() {
        uploadPausedBy([&] { box->addFault(Fault::headTooLarge("upload")); }, [] {});
    }

    // The list is built again (a restart) while an upload is paused: its row shows what the
    // box's partial holds, not the count stored when the row last paused.
    void rebuiltListShowsTheBoxsPartial() {
        const std::string boxPath = "/drives/disk_a/up/shown.bin";
        const std::string data = randomBytes(kSize, 7);
        const std::string file = makeLocalFile("shown.bin", kSize, 7);
        box->addFault(Fault::cutAfter("upload", 0));
        addUpload(file, boxPath);
        ASSERT_TRUE(pump([&] { return rowStatus(0) == VBTransmitStatusPaused; }));
        // Meanwhile (another run, before it was killed) the box got further.
        writeBoxPartial(boxPath, data.substr(0, 2'000'000));
        makeList();
        ASSERT_EQ(rows(0).size(), 1u);
        ASSERT_TRUE(pump([&] { return rows(0).front()->bytesTransmitted == 2'000'000; }, 20))
            << "shows " << rows(0).front()->bytesTransmitted;
        EXPECT_EQ(row(0)->display().subTitle,
                  VBFileOperation().progressStrWithTransmitted(2'000'000, kSize));
        EXPECT_EQ(row(0)->display().content, "已暂停");
    }

    // An older version wrote downloads under their final name: a file it left there with an
    // unfinished record becomes the partial, the download goes on from its size, and the final
    // name holds a file again only when it is whole.
    void downloadGoesOnFromAnOlderVersionsFile() {
        const std::string data = randomBytes(kSize, 8);
        const std::string boxPath = "/drives/disk_a/down/older.bin";
        putBoxFile(boxPath, data);
        fs::create_directories(downloads());
        std::ofstream(local("/older.bin"), std::ios::binary) << data.substr(0, kEarlier);
        box->addFault(Fault::stallAfter("download", 500'000));
        addDownload(boxPath, "/older.bin", data.size());
        ASSERT_TRUE(pump([&] { return box->stalledRequests() == 1; }));
        EXPECT_FALSE(fs::exists(local("/older.bin"))) << "a part of the file has its final name";
        EXPECT_TRUE(fs::exists(local("/older.bin.vbpart")));
        box->releaseStalls();
        ASSERT_TRUE(
            pump([&] { return rows(1).empty() || rowStatus(1) == VBTransmitStatusFailed; }));
        ASSERT_TRUE(rows(1).empty());
        EXPECT_TRUE(readFile(local("/older.bin")) == data);
        EXPECT_FALSE(fs::exists(local("/older.bin.vbpart")));
        auto j = box->journal();
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(j.front().offset, kEarlier);
    }

  private:
    // An upload that an earlier run left 1 MB of on the box meets `fault`: the row pauses, no
    // clean-up deletes the partial; after `undo`, started again, it completes the file.
    void uploadPausedBy(const std::function<void()>& fault, const std::function<void()>& undo) {
        const std::string boxPath = "/drives/disk_a/up/kept.bin";
        const std::string data = randomBytes(kSize, 9);
        const std::string file = makeLocalFile("kept.bin", kSize, 9);
        const fs::path partial = writeBoxPartial(boxPath, data.substr(0, kEarlier));
        fault();
        addUpload(file, boxPath);
        ASSERT_TRUE(pump([&] {
            return rowStatus(0) == VBTransmitStatusPaused || rowStatus(0) == VBTransmitStatusFailed;
        }));
        EXPECT_EQ(rowStatus(0), VBTransmitStatusPaused);
        clock->runUntil([] { return false; }, 0.3);  // a clean-up would be under way by now
        EXPECT_EQ(box->requestCount("delete"), 0u) << "the partial was thrown away";
        ASSERT_TRUE(fs::exists(partial));
        EXPECT_EQ(fs::file_size(partial), uint64_t(kEarlier));
        undo();
        row(0)->pauseClicked();  // started again
        ASSERT_TRUE(
            pump([&] { return rows(0).empty() || rowStatus(0) == VBTransmitStatusFailed; }));
        ASSERT_TRUE(rows(0).empty()) << "the upload failed";
        EXPECT_TRUE(boxFile(boxPath) == data);
        auto j = box->journal();
        std::erase_if(j, [](const auto& e) { return e.action != "upload" || e.bytes == 0; });
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(j.front().offset, kEarlier) << "did not go on from the partial";
    }

    void makeList() {
        list.reset();
        list =
            std::make_unique<VBM5TransmitController>(std::make_shared<plat::FakeSystemShutdown>());
    }
    VBUploadFileParam addUpload(const std::string& file, const std::string& boxPath) {
        VBUploadFileParam p;
        p.originPath = boxPath;
        p.path = encoded(boxPath);
        p.localPath = file;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
        clock->advance(0.2);
        return p;
    }
    void addDownload(const std::string& boxPath, const std::string& relative, size_t size) {
        VBDownloadFileParam p;
        p.path = boxPath;
        p.relativePath = relative;
        p.fileSize = static_cast<int64_t>(size);
        VBTransferTask::download(p).post();
        clock->advance(0.2);
    }
    fs::path writeBoxPartial(const std::string& boxPath, const std::string& bytes) {
        const fs::path partial = box->localPath(boxPath + ".temptd_1600000000.000000");
        fs::create_directories(partial.parent_path());
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << bytes;
        return partial;
    }
    std::string local(const std::string& relative) const { return downloads() + relative; }
    std::vector<VBM5TransmitModelPtr>& rows(int section) {
        return list->list(section).transmitItems;
    }
    std::shared_ptr<VBM5TransmitRow> row(int section) { return list->rowFor(rows(section)[0]); }
    int64_t rowStatus(int section) { return rows(section).empty() ? -1 : rows(section)[0]->status; }
    std::optional<VBTransmittingItem> record(const std::string& encodedPath) {
        return vbtest::storedDatabase()->objectForPrimaryKey<VBTransmittingItem>(
            VBTransmittingItem::currentItemID(encodedPath, true));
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

    std::unique_ptr<VBM5TransmitController> list;
};

const Row kRows[] = {
    {"DownloadFromABoxThatIgnoresTheOffset",
     &TransferFaultTable::downloadFromABoxThatIgnoresTheOffset},
    {"UploadReplyWithACode", &TransferFaultTable::uploadReplyWithACode},
    {"UploadWhoseTlsHandshakeFails", &TransferFaultTable::uploadWhoseTlsHandshakeFails},
    {"UploadToANameNoLookUpFinds", &TransferFaultTable::uploadToANameNoLookUpFinds},
    {"UploadEndingInATransportErrorWithoutACode",
     &TransferFaultTable::uploadEndingInATransportErrorWithoutACode},
    {"RebuiltListShowsTheBoxsPartial", &TransferFaultTable::rebuiltListShowsTheBoxsPartial},
    {"DownloadGoesOnFromAnOlderVersionsFile",
     &TransferFaultTable::downloadGoesOnFromAnOlderVersionsFile},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

TEST_P(TransferFaultTable, ClientKeepsWhatItHas) {
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(Faults, TransferFaultTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace transfertest
