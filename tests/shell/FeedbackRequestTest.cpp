// The log and feedback uploader against cloudsim's log service: the form fields in order, the
// picture archive, crash files, the reset before a "fatal" log, failures, the box's log request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/UserDefaults.h"
#include "platform/json/Text.h"
#include "platform/store/Store.h"
#include "session/VBRequestAgent.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBURLEntity.h"
#include "shell/VBFeedbackRequest.h"
#include "tests/session/support/CloudFixture.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

// Sends feedback, crash files and exception texts through the uploader and checks the callbacks
// recorded in an Upload, the uploads journaled by the simulated cloud and the box's count of
// get_yunlog requests. A test writes its files under the clock's home directory, starts a request
// through make(), waits until a callback has fired and then reads the journal. The fixture points
// TMPDIR at a folder of its own, so an archive left behind can be seen. The callbacks write into
// the Upload by address, so it must stay in place until its request has answered. waitForUpload
// expects one journaled upload, so a second use in the same test needs clearJournal first.
struct Upload {
    int successes = 0;
    int failures = 0;
    Json::Value reply;
    std::optional<plat::Error> error;
    bool done() const { return successes + failures > 0; }
    // The tests call the request straight on the returned pointer and keep no reference to it, so
    // a callback must still arrive after that temporary pointer is gone.
    std::shared_ptr<VBFeedbackRequest> make() {
        auto r = VBFeedbackRequest::create();
        r->successBlock = [this](const Json::Value& v) {
            ++successes;
            reply = v;
        };
        r->failureBlock = [this](const plat::Error& e) {
            ++failures;
            error = e;
        };
        return r;
    }
};

class FeedbackRequestTest : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before the clock is used.
        if (HasFatalFailure()) {
            return;
        }
        tmp = clock->home() + "/tmp";
        fs::create_directories(tmp);
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // from getenv. An unset variable gives a null pointer, which must not reach std::string,
        // so it is stored as an empty string.
        oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    // The environment belongs to the whole process, so the old TMPDIR is put back for the tests
    // that follow. An empty oldTmp means there was nothing to restore, and the variable is
    // removed.
    void TearDown() override {
        if (oldTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", oldTmp.c_str(), 1);
        }
        CloudFixture::TearDown();
    }
    // The name may hold folders, as in "dir/a?b.crash", so the parent is created first. The
    // temporary stream closes at the end of its statement, so the bytes are on disk before the
    // path is returned.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string p = clock->home() + "/files/" + name;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. With an
    // empty journal it returns a blank upload, since back() on an empty vector is undefined.
    cloudsim::Gateway::LogUpload waitForUpload(Upload& u) {
        EXPECT_TRUE(waitUntil([&] { return u.done(); }));
        auto ups = cloud->logUploads();
        EXPECT_EQ(ups.size(), 1u);
        return ups.empty() ? cloudsim::Gateway::LogUpload{} : ups.back();
    }
    // Reads the parts in the order they were sent, which looking up fields by key cannot show.
    std::vector<std::string> names(const cloudsim::Gateway::LogUpload& up) {
        std::vector<std::string> out;
        for (const auto& p : up.parts) {
            out.push_back(p.name);
        }
        return out;
    }
    bool tmpIsEmpty() { return fs::is_empty(tmp); }

    std::string tmp;
    std::string oldTmp;
};

TEST_F(FeedbackRequestTest, FeedbackWithPicturesIsZippedAndFieldsComeInOrder) {
    std::vector<std::string> pictures;
    for (int i = 0; i < 4; ++i) {
        // The pictures differ in length and content: shot0 has 1000 times "a" after the prefix,
        // shot3 4000 times "d". Swapped or cut archive entries therefore cannot pass.
        pictures.push_back(
            file("shot" + std::to_string(i) + ".png",
                 "\x89PNG picture " + std::string(size_t(1000 * (i + 1)), char('a' + i))));
    }
    Upload u;
    u.make()->httpRequestForFeedbackWithSysModel("bug", "上传失败了", pictures, "me@example.com");
    auto up = waitForUpload(u);
    ASSERT_EQ(u.successes, 1);
    EXPECT_EQ(u.reply["code"].asInt(), 200);
    EXPECT_TRUE(up.accepted) << up.why;
    // Comparing whole vectors checks order and completeness at once: the fifteen text fields stand
    // in alphabetical order, the file part comes last, and an extra part would fail too.
    EXPECT_EQ(names(up), (std::vector<std::string>{
                             "accessToken", "checkId", "contact", "envInfo", "errorCode",
                             "errorMsg", "logType", "msgId", "msgType", "secretVersion", "sourceId",
                             "sourceModel", "sourceType", "sourceVersion", "sysModel", "file"}));
    EXPECT_EQ(up.fields["logType"], "feedback");
    EXPECT_EQ(up.fields["sysModel"], "bug");
    EXPECT_EQ(up.fields["errorCode"], "0");
    EXPECT_EQ(up.fields["errorMsg"], "上传失败了");
    EXPECT_EQ(up.fields["contact"], "me@example.com");
    EXPECT_EQ(up.fields["msgType"], "101");
    EXPECT_EQ(up.fields["sourceModel"], "MacBookPro15-1");
    EXPECT_EQ(up.fields["sourceId"], kUUID);
    EXPECT_EQ(up.fields["checkId"], up.fields["msgId"]);
    // envInfo is JSON text inside a single form field, so it needs a parse of its own.
    auto env = plat::json::parse(up.fields["envInfo"]);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["sourceOsVersion"].asString(), "DebianGNU/Linux12");

    ASSERT_EQ(up.files.size(), 1u);
    EXPECT_EQ(up.files[0].contentType, "text/plain");
    EXPECT_NE(up.files[0].fileName.find("_feedback.zip"), std::string::npos);
    EXPECT_FALSE(up.zipError);
    // Must be fatal, because the loop below indexes the entries 0 to 3.
    ASSERT_EQ(up.unzipped.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(up.unzipped[i].first, "shot" + std::to_string(i) + ".png");
        // Compares with the picture as it is on disk, read in binary mode so that no byte is
        // translated.
        std::ifstream in(pictures[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(up.unzipped[i].second, bytes);
    }
    EXPECT_TRUE(tmpIsEmpty());  // the archive went with the reply

    // The box was asked for its log under the same check id.
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("get_yunlog") == 1; }));
    // The box's query spells the key "checkid", while the form field is "checkId".
    EXPECT_EQ(box->lastQuery("get_yunlog")["checkid"], up.fields["msgId"]);
}

TEST_F(FeedbackRequestTest, FeedbackWithoutPicturesAndEmptyContact) {
    Upload u;
    u.make()->httpRequestForFeedbackWithSysModel("suggestion", "建议", {}, "");
    auto up = waitForUpload(u);
    ASSERT_EQ(u.successes, 1);
    EXPECT_TRUE(up.accepted) << up.why;
    EXPECT_TRUE(up.files.empty());
    // Presence is checked first, because indexing a missing key would also yield an empty string
    // and let the next line pass.
    ASSERT_TRUE(up.fields.count("contact"));
    EXPECT_EQ(up.fields["contact"], "");
    EXPECT_TRUE(tmpIsEmpty());

    // A picture gone before zipping: the feedback goes out without its picture part.
    Upload gone;
    // Drops the first upload, so that waitForUpload again finds exactly one.
    cloud->clearJournal();
    gone.make()->httpRequestForFeedbackWithSysModel("other", "x", {clock->home() + "/nope.png"},
                                                    "c");
    auto up2 = waitForUpload(gone);
    EXPECT_EQ(gone.successes, 1);
    EXPECT_TRUE(up2.files.empty());
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(FeedbackRequestTest, CrashReportsAndFatalLogs) {
    const std::string report = file("dir/a?b.crash", "Thread 0 crashed\n");
    Upload crash;
    crash.make()->httpRequestForCaughtExceptionWithPaths({report});
    auto up = waitForUpload(crash);
    ASSERT_EQ(crash.successes, 1);
    EXPECT_TRUE(up.accepted) << up.why;
    EXPECT_EQ(up.fields["logType"], "crash");
    EXPECT_EQ(up.fields["sysModel"], "system");
    EXPECT_EQ(up.fields["errorCode"], "2");
    // For crash files these two fields are left out altogether, whereas feedback sends an empty
    // contact as an empty field.
    EXPECT_FALSE(up.fields.count("errorMsg"));
    EXPECT_FALSE(up.fields.count("contact"));
    ASSERT_EQ(up.files.size(), 1u);
    // The folder is dropped from the name and the "?" is replaced: "dir/a?b.crash" arrives as
    // "axb.crash".
    EXPECT_EQ(up.files[0].fileName, "axb.crash");
    EXPECT_EQ(up.files[0].data, "Thread 0 crashed\n");

    // "fatal": the default database is emptied and the batch sizes zeroed before it goes.
    auto db = *plat::store::Database::openDefault();
    VBStaticInfoItem day;
    // The counter here and the sizes 77 and 88 below are nonzero, so that the zeros read later can
    // only come from the reset.
    day.loginCount = 4;
    ASSERT_TRUE(db->write([&] { (void)db->addOrUpdate(day); }));
    plat::UserDefaults::standard().setInteger("uploadTotalSizeKey", 77);
    plat::UserDefaults::standard().setInteger("downloadTotalSize", 88);
    cloud->clearJournal();
    Upload fatal;
    fatal.make()->httpRequestForUncaughtExceptionWithException("NSRangeException\nindex 3");
    // Nothing is waited for between the request and these checks: the reset must be finished when
    // the call returns.
    EXPECT_TRUE(db->objects<VBStaticInfoItem>().all().empty());
    EXPECT_EQ(plat::UserDefaults::standard().integer("uploadTotalSizeKey"), 0);
    EXPECT_EQ(plat::UserDefaults::standard().integer("downloadTotalSize"), 0);
    auto up2 = waitForUpload(fatal);
    EXPECT_EQ(fatal.successes, 1);
    EXPECT_EQ(up2.fields["logType"], "fatal");
    EXPECT_EQ(up2.fields["errorCode"], "1");
    EXPECT_EQ(up2.fields["errorMsg"], "NSRangeException\nindex 3");
    EXPECT_TRUE(up2.files.empty());
}

TEST_F(FeedbackRequestTest, FailuresReachTheFailureCallbackAndLeaveNoArchive) {
    const std::string pic = file("p.png", "picture");
    // A 500 of the log service.
    cloud->addFault(cloudsim::Gateway::Fault::status("log", 500));
    Upload failed;
    failed.make()->httpRequestForFeedbackWithSysModel("bug", "x", {pic}, "c");
    ASSERT_TRUE(waitUntil([&] { return failed.done(); }));
    EXPECT_EQ(failed.failures, 1);
    EXPECT_TRUE(tmpIsEmpty());

    // A token made with another secret: 403.
    VBURLEntity::sharedInstance().setSecret("00000000000000000000000000000000");
    Upload refused;
    refused.make()->httpRequestForFeedbackWithSysModel("bug", "x", {pic}, "c");
    ASSERT_TRUE(waitUntil([&] { return refused.done(); }));
    EXPECT_EQ(refused.failures, 1);
    // The journal also keeps refused uploads. It is not cleared between the cases of this test, so
    // the newest entry is the one to read.
    EXPECT_FALSE(cloud->logUploads().back().accepted);
    EXPECT_TRUE(tmpIsEmpty());

    // A reply that is no JSON still counts as success.
    VBURLEntity::sharedInstance().setSecret(cloud->secret());
    // The right secret had to be back in place first; otherwise the token would be refused and the
    // garbage reply never tried.
    cloud->addFault(cloudsim::Gateway::Fault::garbage("log"));
    Upload garbage;
    garbage.make()->httpRequestForCaughtExceptionWithPaths({pic});
    ASSERT_TRUE(waitUntil([&] { return garbage.done(); }));
    EXPECT_EQ(garbage.successes, 1);
    // Json::Value starts out null as well, so the success count above is what proves that the
    // callback ran.
    EXPECT_TRUE(garbage.reply.isNull());

    // No REST base URL: no box log request.
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("get_yunlog") == 3; }));
    // The three box requests so far belong to the three uploads above, two of which failed, so a
    // failed upload asks the box too. They are awaited before the URL is emptied, so that a late
    // one cannot disturb the count below.
    VBRequestAgent::sharedAgent().setBaseUrl("");
    Upload noBox;
    noBox.make()->httpRequestForCaughtExceptionWithPaths({pic});
    ASSERT_TRUE(waitUntil([&] { return noBox.done(); }));
    EXPECT_EQ(noBox.successes, 1);
    // The condition is never true, so this runs for the full 0.2 seconds and gives an unwanted
    // request time to show up.
    clock->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(box->requestCount("get_yunlog"), 3u);
}

}  // namespace
}  // namespace sessiontest
