// The raw-socket upload against boxsim's HTTP port: every reply shape the box can give, resume
// offsets, stop, and what is refused before anything is sent.

#include <cerrno>
#include <filesystem>

#include "session/VBUserEntity.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBSocketManager.h"

namespace transfertest {
namespace {

using Fault = boxsim::BoxSim::Fault;
using Raw = Fault::Raw;

// The callbacks made in start() write here through a reference, so an Outcome has to outlive its
// upload; the tests declare it before the manager. Successes and failures are counted, not
// flagged, so a second callback shows up as a sum of 2.
struct Outcome {
    int successes = 0;
    int failures = 0;
    Json::Value reply;
    plat::Error error;
    std::vector<std::pair<int64_t, int64_t>> progress;
    bool done() const { return successes + failures > 0; }
};

class SocketUpload : public TransferFixture {
  protected:
    // The access token is read at each call, so the target carries whatever token the session
    // holds then. The box path must go through encoded(), as it is one value inside a query
    // string. The suffix "s" ties in with the ".temptd_s" partial files that the resume test puts
    // on the box.
    std::string target(const std::string& boxPath) {
        return "/rest/1.0/file?access_token=" + VBUserEntity::sharedEntity().accessToken() +
               "&action=upload&path=" + encoded(boxPath) +
               "&append=yes&mtime=1600000000&enable_md5=no&temp_suffix=s";
    }
    std::shared_ptr<VBSocketManager> start(Outcome& o, const std::string& local,
                                           const std::string& boxPath, uint64_t offset = 0,
                                           const std::string& host = "127.0.0.1") {
        // The file path and offset are set before uploadWithHost, which takes neither as an
        // argument. The caller keeps the returned pointer, which it also needs for socketStop.
        auto m = VBSocketManager::create();
        m->filePath = local;
        m->currentOffset = offset;
        m->uploadWithHost(
            host, static_cast<uint16_t>(box->httpPort()), target(boxPath),
            [&o](int64_t completed, int64_t total) { o.progress.emplace_back(completed, total); },
            [&o](const Json::Value& v) {
                ++o.successes;
                o.reply = v;
            },
            [&o](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        return m;
    }
    // Waits for the outcome, then a little longer to see that no second one follows.
    void finish(Outcome& o) {
        // A failed ASSERT here leaves this helper but not the test that called it, so the tests
        // check their counts again before reading the reply or the error.
        ASSERT_TRUE(waitUntil([&] { return o.done(); }));
        // The condition is never true, so this runs for the full 0.2 seconds, and its result is
        // ignored on purpose.
        waitUntil([] { return false; }, 0.2);
        EXPECT_EQ(o.successes + o.failures, 1);
    }
};

TEST_F(SocketUpload, EveryReplyShapeEndsInOneOutcome) {
    const std::string local = makeLocalFile("r.bin", 500'000, 1);
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool success;
        const char* message;  // of the -233 failure
    } cases[] = {
        {"whole reply", std::nullopt, true, ""},
        {"reply in two writes", Fault::rawReply(Raw::Split), true, ""},
        {"cut inside a UTF-8 sequence", Fault::rawReply(Raw::SplitInUtf8), true, ""},
        {"no reply after the body", Fault::rawReply(Raw::None), false, "断开连接"},
        {"odd head answer", Fault::rawReply(Raw::OddHead), false, "返回异常"},
        {"reply no JSON", Fault::garbage("upload"), false, "返回异常"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            box->addFault(*c.fault);
        }
        Outcome o;
        // Each case gets its own path (r0.bin, r1.bin and so on), so a file left by an earlier
        // case cannot satisfy the content check. The folder name is not ASCII and comes back in
        // the reply's "path", which gives the UTF-8 case a multi-byte sequence to be cut in.
        const std::string boxPath = "/drives/disk_a/上传/r" + std::to_string(n++) + ".bin";
        auto m = start(o, local, boxPath);
        finish(o);
        if (c.success) {
            ASSERT_EQ(o.successes, 1) << o.error.describe();
            EXPECT_FALSE(o.reply.isMember("code"));
            EXPECT_EQ(o.reply["size"].asInt64(), 500'000);
            EXPECT_EQ(o.reply["path"].asString(), boxPath);
            EXPECT_EQ(boxFile(boxPath), readFile(local));
            // Three pieces of 204,800, 204,800 and 90,400 bytes, one after the other.
            ASSERT_EQ(o.progress.size(), 3u);
            // Progress is a running sum, not the size of each piece: 204,800, then 409,600, then
            // 500,000 with the short last piece.
            EXPECT_EQ(o.progress[0].first, 204'800);
            EXPECT_EQ(o.progress[1].first, 409'600);
            EXPECT_EQ(o.progress[2].first, 500'000);
        } else {
            ASSERT_EQ(o.failures, 1);
            EXPECT_EQ(o.error.code, VBErrorSocketUpload);
            EXPECT_EQ(o.error.message, c.message);
        }
    }
}

// The box sends half a reply and waits (10 s) for the client to close: only then is the reply
// known to be cut.
TEST_F(SocketUpload, SlowReplyCutShortIsABadReply) {
    box->addFault(Fault::truncated("upload"));
    Outcome o;
    auto m = start(o, makeLocalFile("c.bin", 1000, 6), "/drives/disk_a/c.bin");
    finish(o);
    ASSERT_EQ(o.failures, 1);
    EXPECT_EQ(o.error.code, VBErrorSocketUpload);
    EXPECT_EQ(o.error.message, "返回异常");
}

TEST_F(SocketUpload, ResumesFromTheOffsetAndCountsOnlyThisConnection) {
    const std::string local = makeLocalFile("o.bin", 500'000, 2);
    const std::string data = readFile(local);
    // The box must already hold the first 300,000 bytes under the partial name. The final
    // comparison with the whole file then shows that the new bytes were joined on at the right
    // place.
    putBoxFile("/drives/disk_a/o.bin.temptd_s", data.substr(0, 300'000));
    Outcome o;
    auto m = start(o, local, "/drives/disk_a/o.bin", 300'000);
    finish(o);
    ASSERT_EQ(o.successes, 1) << o.error.describe();
    EXPECT_EQ(boxFile("/drives/disk_a/o.bin"), data);
    ASSERT_EQ(o.progress.size(), 1u);
    // Counting starts at zero for this connection: 500,000 - 300,000 = 200,000, which is less than
    // one 204,800-byte piece, hence a single callback.
    EXPECT_EQ(o.progress[0].first, 200'000);
    auto j = box->journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].offset, 300'000);
    EXPECT_EQ(j[0].bytes, 200'000);

    // Offset at the end: an empty body, and the reply right after the go-ahead.
    putBoxFile("/drives/disk_a/e.bin.temptd_s", data);
    Outcome e;
    // An offset equal to the file size is still valid, with 0 bytes left to send; one byte past
    // the end is refused, as RefusedBeforeAnythingIsSent shows.
    auto m2 = start(e, local, "/drives/disk_a/e.bin", 500'000);
    finish(e);
    ASSERT_EQ(e.successes, 1) << e.error.describe();
    EXPECT_EQ(boxFile("/drives/disk_a/e.bin"), data);
}

TEST_F(SocketUpload, ErrorReplyBeforeTheGoAheadIsTheOutcome) {
    const std::string local = makeLocalFile("t.bin", 1000, 3);
    box->revokeTokens();
    Outcome o;
    auto m = start(o, local, "/drives/disk_a/t.bin");
    finish(o);
    // A JSON error from the box arrives through the success callback, because the exchange itself
    // worked. Callers have to look for "code" in the reply to tell it from a finished upload.
    ASSERT_EQ(o.successes, 1);
    EXPECT_EQ(o.reply["code"].asInt(), -1004);
    EXPECT_TRUE(box->journal().empty());
}

TEST_F(SocketUpload, StopEndsWithOneCancellation) {
    const std::string local = makeLocalFile("s.bin", 2'000'000, 4);
    box->addFault(Fault::stallAfter("upload", 500'000));
    Outcome o;
    auto m = start(o, local, "/drives/disk_a/s.bin");
    // Waiting for the stall makes sure the stop comes in mid-transfer, with 500,000 of 2,000,000
    // bytes through, and not before the connection or after the end.
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    m->socketStop();
    finish(o);
    // Released only after the outcome is in, so the box going on cannot be what ended the upload.
    box->releaseStalls();
    ASSERT_EQ(o.failures, 1);
    EXPECT_EQ(o.error.code, -999);
    EXPECT_EQ(o.error.message, "已取消");
    EXPECT_FALSE(boxHas("/drives/disk_a/s.bin"));
}

TEST_F(SocketUpload, RefusedBeforeAnythingIsSent) {
    const std::string local = makeLocalFile("b.bin", 1000, 5);
    Outcome beyond;
    // The file has 1000 bytes, so 1001 is the smallest offset beyond its end.
    auto m1 = start(beyond, local, "/drives/disk_a/b.bin", 1001);
    EXPECT_FALSE(beyond.done());  // never inside the call
    finish(beyond);
    EXPECT_EQ(beyond.failures, 1);
    EXPECT_EQ(beyond.error.code, EINVAL);

    Outcome missing;
    auto m2 = start(missing, home() + "/local/none.bin", "/drives/disk_a/n.bin");
    finish(missing);
    EXPECT_EQ(missing.failures, 1);
    EXPECT_EQ(missing.error.domain, plat::kPOSIXErrorDomain);
    EXPECT_EQ(missing.error.code, ENOENT);

    Outcome noHost;
    auto m3 = start(noHost, local, "/drives/disk_a/h.bin", 0, "");
    // With an empty host neither callback runs, so finish() would fail here; the test waits a
    // fixed time and checks that nothing came.
    waitUntil([] { return false; }, 0.2);
    EXPECT_FALSE(noHost.done());
    // This count covers all three attempts above.
    EXPECT_EQ(box->requestCount("upload"), 0u);
}

TEST_F(SocketUpload, RequestHeadIsTheBoxsExpectedShape) {
    auto m = VBSocketManager::create();
    // No upload runs here to fill in the size, so the test sets it by hand before asking for the
    // head.
    m->fileSize = 500'000;
    m->currentOffset = 300'000;
    const std::string head = m->getRequestHeaderWithIP("10.0.0.2", 80, "/rest/1.0/file?x=1");
    // Searching backwards from position 0 can match only at the very start, so this is a "begins
    // with" check.
    EXPECT_EQ(head.rfind("POST /rest/1.0/file?x=1 HTTP/1.1\r\nHost: 10.0.0.2:80\r\n", 0), 0u);
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=\r\n"), std::string::npos);
    // The length is what remains after the offset, 500,000 - 300,000, not the size of the file.
    EXPECT_NE(head.find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace transfertest
