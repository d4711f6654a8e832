// Uploads into partial files, downloads from offsets, and the fault switches of boxsim.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/Wait.h"
#include "tests/tools/boxsim/BoxClient.h"
#include "tools/boxsim/BoxFaults.h"

namespace fs = std::filesystem;

namespace boxtest {
namespace {

using Fault = boxsim::BoxSim::Fault;
// What Reply::code() gives for a finished upload: its reply carries no "code" at all.
constexpr int kNoCode = 9999;

// Drives uploads and downloads against the box and compares the replies with the files on disk and
// the journal. An upload gathers its bytes in a partial file beside the target, and a finished one
// replaces the partial with the final file; a cut one leaves the partial to resume from. Faults
// are queued with addFault before the request they are meant to shape. Tests that stall a request
// run it on a second thread, wait until the box reports it held, and only then release it or stop
// the box.
class BoxSimTransfer : public BoxSimFixture {
  protected:
    // Sends the body with append on and the suffix s1, so the partial is path + ".temptd_s1".
    // Entries in extra replace the defaults of the same name: {"append", "no"} overrides the
    // "yes".
    BoxClient::Reply upload(const std::string& path, const std::string& body, Params extra = {}) {
        Params p{{"action", "upload"},  {"path", path},        {"append", "yes"},
                 {"enable_md5", "yes"}, {"temp_suffix", "s1"}, {"mtime", "1600000000"}};
        for (auto& [k, v] : extra) {
            p[k] = v;
        }
        return client->post("file", p, body);
    }
    // Expects exactly one held request, so call it with no other stall pending. The ASSERT leaves
    // only this helper; the calling test runs on after a failure.
    void waitForStall() {
        vbtest::eventually([&] { return box->stalledRequests() != 0; }, std::chrono::seconds(5));
        ASSERT_EQ(box->stalledRequests(), 1);
    }
    // Gives -1 when the reply has no size, as when the partial does not exist. The suffix must
    // match the temp_suffix that upload() sends.
    int64_t partialSize(const std::string& path) {
        return client->get("file", {{"action", "get_info"}, {"path", path + ".temptd_s1"}})
            .json.get("size", -1)
            .asInt64();
    }
};

TEST_F(BoxSimTransfer, CutUploadKeepsThePartialAndTheResumePromotesIt) {
    const std::string data = randomBytes(300000, 7);
    const std::string path = "/drives/disk_a/in/file one.bin";
    box->addFault(Fault::cutAfter("upload", 100000));
    // The cut breaks the connection before any reply, so there is no code to check, only the
    // failed transport.
    EXPECT_FALSE(upload(path, data).transportOk);
    EXPECT_EQ(partialSize(path), 100000);
    EXPECT_EQ(client->get("file", {{"action", "get_info"}, {"path", path}}).code(), -2009);

    // The client resumes from the partial's size with the rest of the file.
    auto done = upload(path, data.substr(100000));
    ASSERT_EQ(done.code(), kNoCode) << done.body;
    EXPECT_EQ(done.json["size"].asInt64(), 300000);
    EXPECT_EQ(done.json["path"].asString(), path);
    EXPECT_EQ(done.json["mtime"].asInt64(), 1600000000);
    EXPECT_EQ(done.json["md5"].asString().size(), 32u);
    EXPECT_EQ(readFile(local(path)), data);
    EXPECT_FALSE(fs::exists(local(path + ".temptd_s1")));
    EXPECT_EQ(partialSize(path), -1);
}

// The partial holds ten bytes before each upload. Offset 4 keeps "0123", drops the rest and gives
// "0123tail"; offset 10 is the partial's very end and acts like an append. Offset 11 would leave a
// gap, so it is refused with -1 and the partial stays as it was.
TEST_F(BoxSimTransfer, AppendAndOffsetDecideWhereTheBodyGoes) {
    const std::string path = "/drives/disk_b/o.bin";
    const std::string partial = path + ".temptd_s1";
    struct Case {
        const char* name;
        Params extra;
        int code;
        std::string finalBytes;  // empty: no final file
        std::string partialBytes;
    } cases[] = {
        {"append", {}, kNoCode, "0123456789tail", ""},
        {"append no restarts", {{"append", "no"}}, kNoCode, "tail", ""},
        {"offset inside", {{"offset", "4"}}, kNoCode, "0123tail", ""},
        {"offset at end", {{"offset", "10"}}, kNoCode, "0123456789tail", ""},
        {"offset beyond", {{"offset", "11"}}, -1, "", "0123456789"},
        {"offset not a number", {{"offset", "x"}}, -1, "", "0123456789"},
    };
    for (const auto& c : cases) {
        // A final file left by the case before would break the check that a refused upload makes
        // none. Removing a file that is not there is no error.
        fs::remove(local(path));
        writeFile(local(partial), "0123456789");
        auto r = upload(path, "tail", c.extra);
        EXPECT_EQ(r.code(), c.code) << c.name;
        if (c.finalBytes.empty()) {
            EXPECT_FALSE(fs::exists(local(path))) << c.name;
            EXPECT_EQ(readFile(local(partial)), c.partialBytes) << c.name;
        } else {
            EXPECT_EQ(readFile(local(path)), c.finalBytes) << c.name;
            EXPECT_FALSE(fs::exists(local(partial))) << c.name;
        }
    }
}

TEST_F(BoxSimTransfer, JournalRecordsWhereEachBodyBeganAndHowMuchMoved) {
    const std::string data = randomBytes(200000, 4);
    const std::string path = "/drives/disk_a/j.bin";
    box->addFault(Fault::cutAfter("upload", 70000));
    EXPECT_FALSE(upload(path, data).transportOk);
    EXPECT_EQ(upload(path, data.substr(70000)).code(), kNoCode);
    EXPECT_EQ(upload("/drives/nowhere/x", "x").code(), -2009);  // refused: no body taken
    EXPECT_EQ(client->get("file", {{"action", "download"}, {"path", path}, {"offset", "1000"}})
                  .body.size(),
              199000u);
    // Four requests were made but three are recorded, in order: the cut upload with the 70,000
    // bytes that arrived, its resume with the other 130,000, and the download.
    auto j = box->journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].offset, 0);
    EXPECT_EQ(j[0].bytes, 70000);
    EXPECT_EQ(j[1].offset, 70000);
    EXPECT_EQ(j[1].bytes, 130000);
    EXPECT_FALSE(j[1].code.has_value());
    EXPECT_EQ(j[2].action, "download");
    EXPECT_EQ(j[2].offset, 1000);
    EXPECT_EQ(j[2].bytes, 199000);
    for (const auto& e : j) {
        EXPECT_GT(e.ended, e.begun);
    }
    box->clearJournal();
    EXPECT_TRUE(box->journal().empty());
}

TEST_F(BoxSimTransfer, RateLimitSlowsTheBody) {
    const std::string data = randomBytes(100000, 6);
    box->addFault(Fault::rateLimited("upload", 400000));
    // Started before the request, so connecting and waiting for the reply can only add to the
    // measured time and never break the floor.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(upload("/drives/disk_a/r.bin", data).code(), kNoCode);
    // 100 kB at 400 kB/s cannot take less than 0.25 s (a floor, never a ceiling).
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
    EXPECT_EQ(readFile(local("/drives/disk_a/r.bin")), data);
}

TEST_F(BoxSimTransfer, DownloadSendsTheFileFromAnOffset) {
    const std::string data = randomBytes(700001, 9);
    writeFile(local("/drives/usb/d.bin"), data);
    // The last two offsets are the edges: size - 1 leaves one byte, and size itself is still a 200
    // with an empty body. Only one past the size gets 416.
    for (size_t offset : {size_t(0), size_t(1), size_t(262144), data.size() - 1, data.size()}) {
        auto r = client->get("file", {{"action", "download"},
                                      {"path", "/drives/usb/d.bin"},
                                      {"offset", std::to_string(offset)}});
        EXPECT_EQ(r.status, 200) << offset;
        // Compared inside EXPECT_TRUE so that a failure does not print 700 kB of binary data.
        EXPECT_TRUE(r.body == data.substr(offset)) << offset;
    }
    auto beyond = client->get("file", {{"action", "download"},
                                       {"path", "/drives/usb/d.bin"},
                                       {"offset", std::to_string(data.size() + 1)}});
    EXPECT_EQ(beyond.status, 416);
    auto missing = client->get(
        "file", {{"action", "download"}, {"path", "/drives/usb/none"}, {"offset", "0"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.code(), -2009);
}

TEST_F(BoxSimTransfer, FaultSwitchesShapeTheAnswer) {
    writeFile(local("/drives/disk_a/d.bin"), randomBytes(50000, 2));
    auto mkdir = [&](const std::string& name) {
        return client->get("file", {{"action", "mkdir"}, {"path", "/drives/disk_a/" + name}});
    };

    // Each fault here serves one matching request. Status, code and garbage replace the mkdir, so
    // no directory appears; delayed and truncated let it happen and change only the answer.
    box->addFault(Fault::status("mkdir", 500));
    auto status = mkdir("s");
    EXPECT_EQ(status.status, 500);
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/s")));
    EXPECT_EQ(mkdir("s").status, 200);  // used up

    box->addFault(Fault::delayed("mkdir", std::chrono::milliseconds(50)));
    EXPECT_EQ(mkdir("d").code(), 0);  // late, but whole
    EXPECT_TRUE(fs::exists(local("/drives/disk_a/d")));

    box->addFault(Fault::code("mkdir", -1110));
    EXPECT_EQ(mkdir("c").code(), -1110);
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/c")));

    box->addFault(Fault::garbage("mkdir"));
    auto garbage = mkdir("g");
    EXPECT_EQ(garbage.status, 200);
    EXPECT_TRUE(garbage.json.isNull());
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/g")));

    box->addFault(Fault::truncated("mkdir"));
    auto truncated = mkdir("t");
    EXPECT_TRUE(truncated.transportOk);
    EXPECT_TRUE(truncated.json.isNull());
    EXPECT_TRUE(fs::exists(local("/drives/disk_a/t")));  // done, only the answer is cut short

    box->addFault(Fault::cutAfter("download", 20000));
    auto cut = client->get("file", {{"action", "download"}, {"path", "/drives/disk_a/d.bin"}});
    EXPECT_FALSE(cut.transportOk);

    // A fault on another action leaves this one alone; one without an action hits any.
    box->addFault(Fault::code("get_space", -1));
    EXPECT_EQ(mkdir("other").code(), 0);
    // The get_space fault is still unused, since mkdir did not match it. Left in place, it could
    // answer the next call with -1 instead of -7.
    box->clearFaults();
    box->addFault(Fault::code("", -7));
    EXPECT_EQ(client->get("quota", {{"action", "get_space"}}).code(), -7);
    EXPECT_EQ(client->get("quota", {{"action", "get_space"}}).code(), 0);
}

TEST_F(BoxSimTransfer, StallHoldsTheAnswerUntilReleased) {
    const std::string data = randomBytes(100000, 4);
    writeFile(local("/drives/disk_a/d.bin"), data);
    box->addFault(Fault::stallAfter("download", 30000));
    // The held request gets its own client, which borrows the token instead of logging in again.
    BoxClient other(box->httpPort());
    other.token = client->token;
    auto pending = std::async(std::launch::async, [&] {
        return other.get("file", {{"action", "download"}, {"path", "/drives/disk_a/d.bin"}});
    });
    // The request is held; nothing comes back until the stall is released.
    waitForStall();
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Must come before get(), which would otherwise wait for a reply that the stall holds back.
    // The full body afterwards shows that a stall delays bytes but loses none.
    box->releaseStalls();
    auto r = pending.get();
    EXPECT_TRUE(r.body == data);

    box->addFault(Fault::stalled("get_info"));
    auto held = std::async(std::launch::async, [&] {
        return other.get("file", {{"action", "get_info"}, {"path", "/drives/disk_a/d.bin"}});
    });
    waitForStall();
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    box->releaseStalls();
    EXPECT_EQ(held.get().code(), 0);
}

// A release ends the stall of every request that has taken its fault, also one that reaches
// its stall only after the release (a reply body's stall is reached at the next write, which a
// loaded box may make after the test has seen the bytes before it and released).
TEST(BoxFaults, AReleaseEndsTheStallsOfTheFaultsTakenBeforeIt) {
    boxsim::BoxFaults faults;
    faults.add(Fault::stalled("get_info", 2));
    const auto early = faults.take("get_info");
    ASSERT_TRUE(early);
    // Released after the take but before the stall. The mark in takenAtRelease lets stall() see
    // that a release has happened since, so it returns at once.
    faults.release();
    auto first =
        std::async(std::launch::async, [&] { return faults.stall(early->takenAtRelease); });
    const bool atOnce = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(atOnce);
    // If the stall did hold, this second release frees it; without it the get() below would block
    // forever.
    if (!atOnce) {
        faults.release();
    }
    EXPECT_TRUE(first.get());

    // Taken after the release, so that release does not count for it and this stall has to hold
    // until the next one.
    const auto late = faults.take("get_info");
    ASSERT_TRUE(late);
    std::atomic<bool> ended{false};
    std::thread held([&] {
        faults.stall(late->takenAtRelease);
        ended = true;
    });
    // Wait until the thread is really inside the stall; before that, ended would be false whether
    // or not the stall holds.
    EXPECT_TRUE(vbtest::eventually([&] { return faults.stalled() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(ended);
    faults.release();
    // The join makes the check of ended certain, and the thread uses locals of this test, so it
    // must finish before they go.
    held.join();
    EXPECT_TRUE(ended);
}

TEST_F(BoxSimTransfer, StopEndsStalledRequests) {
    box->addFault(Fault::stalled("get_info", -1));
    auto held = std::async(std::launch::async, [&] {
        return client->get("file", {{"action", "get_info"}, {"path", "/drives/disk_a"}});
    });
    // The request has to be held before the stop, or the test could pass without a stall to end.
    waitForStall();
    box->stop();  // returns although the request never was released
    EXPECT_FALSE(held.get().transportOk);
}

}  // namespace
}  // namespace boxtest
