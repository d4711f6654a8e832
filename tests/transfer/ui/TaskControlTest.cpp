/*
 * Runs batches of device-side copy and move tasks through the shared VBTaskControlManager and
 * checks them from three sides: the notices it posts, the requests a recorder kept, and the files
 * left on the simulated box. A test builds a batch, starts it, then pumps virtual time until a
 * notice or a poll brings the state it waits for. The test's batch and the manager share the same
 * task records, so progress is read straight from the test's own map. Faults and scripted replies
 * stand in for a box that fails, hangs or words its answers oddly.
 */
#include <gtest/gtest.h>

#include "platform/json/Text.h"
#include "session/VBM5DeviceEntity.h"
#include "tests/transfer/ui/TaskFixture.h"
#include "transfer/VBTaskControlManager.h"
#include "transfer/VBTaskProcessModel.h"

namespace transfertest {
namespace {

using Seen = sessiontest::BoxRecorder::Seen;

// A plain substring match on the request target. It keeps the two actions used here apart, since
// neither "action=add_multi_task" nor "action=get_multi_task_list" is contained in the other.
bool isAction(const Seen& s, const std::string& action) {
    return s.target.find("action=" + action) != std::string::npos;
}

// The "task_list" of every "add_multi_task" the client sent, in order.
std::vector<Json::Value> addedLists(const sessiontest::BoxRecorder& r) {
    std::vector<Json::Value> out;
    for (const auto& s : r.seen()) {
        if (isAction(s, "add_multi_task")) {
            auto body = plat::json::parse(s.body);
            // A body that does not parse still adds a null entry, so the size of the result stays
            // equal to the number of add requests.
            out.push_back(body ? (*body)["task_list"] : Json::Value());
        }
    }
    return out;
}

class TaskControlTest : public TaskFixture {};

TEST_F(TaskControlTest, TwoPastesRunOneBatchAfterTheOther) {
    // At the fixture's 4194304 bytes a second the first batch, 1500000 + 700000 bytes, takes about
    // half a second, which leaves time to see it running.
    putSized("/drives/disk_a/src/a.bin", 1500000);
    putSized("/drives/disk_a/src/b.bin", 700000);
    putSized("/drives/disk_a/src/c.bin", 300000);
    // Read before the move, because the source is gone by the time the moved file is compared.
    const std::string c = boxFile("/drives/disk_a/src/c.bin");
    Recorder started("VBTaskHasStartedNoti");
    Recorder info("VBTaskInfoNotification");
    std::vector<uint64_t> addsAtEnd;  // "add_multi_task" requests the box had seen at each end
    std::vector<size_t> batchesAtEnd;
    auto& m = VBTaskControlManager::sharedInstance();
    // The samples are taken inside the notice itself. Once pump has returned, the next batch may
    // have gone out and the ended one may have left the list, so the same numbers could not be
    // read afterwards.
    auto tok = plat::NotificationCenter::defaultCenter().addObserver(
        "VBTaskCompleteNoti", [&](const plat::Notification& n) {
            EXPECT_TRUE(n.userInfo.empty());
            addsAtEnd.push_back(box->requestCount("add_multi_task"));
            batchesAtEnd.push_back(m.taskProcessList().size());
        });

    auto first = batch("copy", "/drives/disk_a/src", "/drives/disk_a/dst", {"a.bin", "b.bin"});
    auto second = batch("move", "/drives/disk_a/src", "/drives/disk_a/dst", {"c.bin"});
    m.startTaskWithTaskDict(first);
    EXPECT_EQ(started.count(), 1u);  // posted at once, on the caller's thread
    m.startTaskWithTaskDict(second);
    // The second batch is announced at once although it still has to wait behind the first.
    EXPECT_EQ(started.count(), 2u);
    ASSERT_EQ(m.taskProcessList().size(), 2u);

    // While the first batch runs, the task window's model shows both.
    ASSERT_TRUE(pump([&] { return first.at("1")->completeSize > 0 || !addsAtEnd.empty(); }));
    // The pump above also stops when the first batch has already ended. The model then no longer
    // has to show two rows, so the check is made only if no end was seen.
    if (addsAtEnd.empty()) {
        EXPECT_EQ(VBTaskProcessModel::processInfosFromTaskInfoList().size(), 2u);
    }
    ASSERT_TRUE(pump([&] { return addsAtEnd.size() == 2; }));
    // The second batch went out only after the first had ended; each ended once.
    EXPECT_EQ(addsAtEnd, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(batchesAtEnd, (std::vector<size_t>{2, 1}));  // removed after the notice
    EXPECT_TRUE(m.taskProcessList().empty());
    EXPECT_GE(info.count(), 3u);

    for (const auto& b : {first, second}) {
        for (const auto& [id, t] : b) {
            EXPECT_EQ(t->completeSize, t->totalSize) << t->fileName;
        }
    }
    // Compared inside EXPECT_TRUE, so that a mismatch does not print over a megabyte of file
    // content.
    EXPECT_TRUE(boxFile("/drives/disk_a/dst/a.bin") == boxFile("/drives/disk_a/src/a.bin"));
    EXPECT_TRUE(boxFile("/drives/disk_a/dst/c.bin") == c);
    EXPECT_FALSE(boxHas("/drives/disk_a/src/c.bin"));

    auto lists = addedLists(*recorder);
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists[0].size(), 2u);
    // The fixture numbers tasks from 1 in the order of the names, so a.bin is task "1"; the id
    // travels as text.
    EXPECT_EQ(lists[0][0]["atid"].asString(), "1");
    EXPECT_EQ(lists[0][0]["action"].asString(), "copy");
    EXPECT_EQ(lists[0][0]["from"].asString(), "/drives/disk_a/src/a.bin");
    EXPECT_EQ(lists[0][0]["to"].asString(), "/drives/disk_a/dst/a.bin");
    EXPECT_EQ(lists[1][0]["action"].asString(), "move");
    // Polls asked for ten finished tasks.
    bool polled = false;
    for (const auto& s : recorder->seen()) {
        if (isAction(s, "get_multi_task_list")) {
            polled = true;
            EXPECT_NE(s.target.find("done_count=10"), std::string::npos) << s.target;
        }
    }
    // Without this the loop above would also pass when no poll was recorded at all.
    EXPECT_TRUE(polled);
}

TEST_F(TaskControlTest, FirmwareDecidesOnModeAndType) {
    struct Case {
        const char* version;
        bool withMode;
    };
    // A leading "V" is tolerated and "1.24.9" falls short. "125" has no dots and counts as too
    // old, not as 1.25; an empty version is treated the same way.
    const Case cases[] = {
        {"1.25.0", true}, {"V2.30", true}, {"1.24.9", false}, {"125", false}, {"", false}};
    putSized("/drives/disk_a/src/f.txt", 1000);
    auto& m = VBTaskControlManager::sharedInstance();
    Recorder done("VBTaskCompleteNoti");
    size_t n = 0;
    for (const auto& c : cases) {
        VBM5DeviceEntity::sharedEntity().setDeviceVersion(c.version);
        // A folder of its own for each round (out0, out1 and so on) keeps f.txt from meeting the
        // copy of an earlier round.
        auto b = batch("copy", "/drives/disk_a/src", "/drives/disk_a/out" + std::to_string(n),
                       {"f.txt"});
        // batch() sets type to 1 but leaves mode alone, so mode is given here; the request is then
        // checked for both.
        b.begin()->second->mode = 2;
        m.startTaskWithTaskDict(b);
        ++n;
        ASSERT_TRUE(pump([&] { return done.count() == n; })) << c.version;
        auto lists = addedLists(*recorder);
        ASSERT_EQ(lists.size(), n);
        const Json::Value& e = lists.back()[0];
        EXPECT_EQ(e.isMember("mode"), c.withMode) << c.version;
        EXPECT_EQ(e.isMember("type"), c.withMode) << c.version;
        if (c.withMode) {
            EXPECT_EQ(e["mode"].asInt(), 2);
            EXPECT_EQ(e["type"].asInt(), 1);
        }
    }
}

// A batch that fails ends like any other, and the batch behind it runs.
TEST_F(TaskControlTest, FailedBatchEndsAndTheNextRuns) {
    struct Case {
        const char* name;
        boxsim::BoxSim::Fault fault;
    };
    const Case cases[] = {
        {"add fails", boxsim::BoxSim::Fault::status("add_multi_task", 500)},
        {"add lists no task", boxsim::BoxSim::Fault::code("add_multi_task", 0)},
        {"poll fails", boxsim::BoxSim::Fault::status("get_multi_task_list", 503)},
    };
    putSized("/drives/disk_a/src/g.txt", 2000);
    auto& m = VBTaskControlManager::sharedInstance();
    Recorder done("VBTaskCompleteNoti");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault has to be used up by the first batch: the second one sends the same requests,
        // and its file is expected on the box.
        box->addFault(c.fault);
        const std::string dst = "/drives/disk_a/r" + std::to_string(round++);
        m.startTaskWithTaskDict(batch("copy", "/drives/disk_a/src", dst + "a", {"g.txt"}));
        m.startTaskWithTaskDict(batch("copy", "/drives/disk_a/src", dst + "b", {"g.txt"}));
        // The count is read after both starts, so this relies on no end notice being posted from
        // within startTaskWithTaskDict.
        const size_t want = done.count() + 2;
        ASSERT_TRUE(pump([&] { return done.count() == want; }));
        EXPECT_TRUE(m.taskProcessList().empty());
        EXPECT_TRUE(boxHas(dst + "b/g.txt"));
        // The recorder spans the rounds, so earlier notices are looked at again. An end carries no
        // user info whether the batch failed or not, and listeners cannot tell the two apart from
        // it.
        for (const auto& d : done.all()) {
            EXPECT_TRUE(d.empty());
        }
        box->clearFaults();
    }
    // Nothing is left waiting: a later batch still goes out and ends.
    m.startTaskWithTaskDict(batch("copy", "/drives/disk_a/src", "/drives/disk_a/last", {"g.txt"}));
    const size_t want = done.count() + 1;
    ASSERT_TRUE(pump([&] { return done.count() == want; }));
    EXPECT_TRUE(boxHas("/drives/disk_a/last/g.txt"));
}

// Poll replies as the box might word them: counts are copied only from entries naming the task
// by its text id; a finished task takes the box's total as done; no "run_list" means nothing
// runs any more.
TEST_F(TaskControlTest, PollRepliesUpdateOnlyTheirTasks) {
    int polls = 0;
    recorder->setScript([&](const Seen& s) -> std::optional<sessiontest::BoxRecorder::Canned> {
        // An empty optional leaves the answer to the box, so the add request is handled for real
        // and only the polls are scripted.
        if (!isAction(s, "get_multi_task_list")) {
            return std::nullopt;
        }
        ++polls;
        sessiontest::BoxRecorder::Canned c;
        if (polls == 1) {
            c.body = R"({"code":0,"run_list":{"list_cm":[
                {"atid":"1","total_size":100,"complete_size":40},
                {"atid":2,"total_size":999,"complete_size":999},
                {"atid":"2","total_size":"x","complete_size":null}]},
                "done_list":{"list_cm":[]}})";
        } else {
            // With no "run_list" the batch is over. The done entry gives a total of 120 and no
            // complete size, so task 1 ends with completeSize 120 while its totalSize keeps the
            // 100 of the first poll.
            c.body = R"({"code":0,"done_list":{"list_cm":[{"atid":"1","total_size":120}]}})";
        }
        return c;
    });
    putSized("/drives/disk_a/src/h1", 10);
    putSized("/drives/disk_a/src/h2", 20);
    auto b = batch("copy", "/drives/disk_a/src", "/drives/disk_a/p", {"h1", "h2"});
    auto& m = VBTaskControlManager::sharedInstance();
    Recorder info("VBTaskInfoNotification");
    Recorder done("VBTaskCompleteNoti");
    m.startTaskWithTaskDict(b);
    // The poll counter goes up before the reply is sent, so the second info notice is awaited as
    // well; only then have the scripted numbers reached the records.
    ASSERT_TRUE(pump([&] { return polls == 1 && info.count() >= 2; }));
    EXPECT_EQ(b.at("1")->totalSize, 100u);
    EXPECT_EQ(b.at("1")->completeSize, 40u);
    EXPECT_EQ(b.at("2")->totalSize, 20u);  // a number id and mistyped sizes change nothing
    EXPECT_EQ(b.at("2")->completeSize, 0u);
    EXPECT_EQ(done.count(), 0u);
    ASSERT_TRUE(pump([&] { return done.count() == 1; }));
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(b.at("1")->totalSize, 100u);
    EXPECT_EQ(b.at("1")->completeSize, 120u);
    EXPECT_TRUE(m.taskProcessList().empty());
}

// The window's rows: one per batch with bytes still to go, folders from the last record.
TEST_F(TaskControlTest, WindowRowsAreTheUnfinishedBatches) {
    // With the add request left hanging, the batch at the front cannot end and the ones behind it
    // cannot start, so the sizes written by hand below stay as they are.
    box->addFault(boxsim::BoxSim::Fault::stalled("add_multi_task", -1));
    auto task = [](const std::string& id, uint64_t total, uint64_t done, const std::string& to) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->appTaskId = id;
        t->taskAction = "copy";
        t->totalSize = total;
        t->completeSize = done;
        t->fromPath = "/drives/disk_a/in/" + id;
        t->toPath = to + "/" + id;
        return t;
    };
    VBTaskDict zero{{"1", task("1", 0, 0, "/drives/disk_a/z")}};
    VBTaskDict running{{"2", task("2", 100, 50, "/drives/disk_a/photos")},
                       {"3", task("3", 50, 0, "/drives/disk_a/photos")}};
    VBTaskDict finished{{"4", task("4", 10, 10, "/drives/disk_a/x")}};
    auto& m = VBTaskControlManager::sharedInstance();
    for (const auto& b : {zero, running, finished, VBTaskDict{}}) {
        m.startTaskWithTaskDict(b);
    }
    auto rows = VBTaskProcessModel::processInfosFromTaskInfoList();
    ASSERT_EQ(rows.size(), 1u);
    // The sums run over both tasks: 100 + 50 in total, 50 + 0 done. The other three batches give
    // no row: 0 of 0, 10 of 10, and no tasks.
    EXPECT_EQ(rows[0].totalSize, 150u);
    EXPECT_EQ(rows[0].currentSize, 50u);
    EXPECT_EQ(rows[0].fromSuperPath, "/drives/disk_a/in");
    EXPECT_EQ(rows[0].toSuperPath, "/drives/disk_a/photos");
    EXPECT_EQ(rows[0].taskDict.size(), 2u);
    // The rows share the records: progress written by the manager shows at the next reload.
    running.at("3")->completeSize = 100;
    // Task 3 now claims 100 done, which lifts the batch to 50 + 100 = 150 of 150. Task 2 is still
    // at half, so it is the sums that decide whether a row shows.
    EXPECT_TRUE(VBTaskProcessModel::processInfosFromTaskInfoList().empty());
    EXPECT_FALSE(VBTaskProcessModel::processInfoFromTaskInfoDict({}));
    // A trailing slash does not count as an empty last part, and a bare name has no parent folder.
    EXPECT_EQ(vbLastPathComponent("/drives/disk_a/photos/"), "photos");
    EXPECT_EQ(vbSuperPath("/a"), "/");
    EXPECT_EQ(vbSuperPath("name"), "");
    box->clearFaults();
}

}  // namespace
}  // namespace transfertest
