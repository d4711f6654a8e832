// The switches with which boxsim answers as other boxes may: replies without "code", -2005 for
// a missing path, and device-side tasks that wait (in no list) before they run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/tools/boxsim/BoxClient.h"

namespace boxtest {
namespace {

using Fault = boxsim::BoxSim::Fault;

class BoxSimAnswerSwitches : public BoxSimFixture {};

TEST_F(BoxSimAnswerSwitches, RepliesWordedAsAnotherBoxMay) {
    writeFile(local("/drives/disk_a/a.txt"), "hello");
    struct Case {
        const char* name;
        Fault fault;
        std::string action;
        Params params;
        bool hasCode;
        int code;  // when it has one
    };
    const Case cases[] = {
        {"success without code",
         Fault::withoutCode("get_info"),
         "get_info",
         {{"path", "/drives/disk_a/a.txt"}},
         false,
         0},
        {"a failure keeps its code",
         Fault::withoutCode("get_info"),
         "get_info",
         {{"path", "/drives/disk_a/b.txt"}},
         true,
         -2009},
        {"missing as -2005",
         Fault::missingAs("get_info", -2005),
         "get_info",
         {{"path", "/drives/disk_a/b.txt"}},
         true,
         -2005},
        {"found stays 0",
         Fault::missingAs("get_info", -2005),
         "get_info",
         {{"path", "/drives/disk_a/a.txt"}},
         true,
         0},
        {"delete of nothing as -2005",
         Fault::missingAs("delete", -2005),
         "delete",
         {{"path", "/drives/disk_a/b.txt"}},
         true,
         -2005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box->addFault(c.fault);
        Params p = c.params;
        p["action"] = c.action;
        auto r = client->get("file", p);
        ASSERT_TRUE(r.json.isObject()) << r.body;
        EXPECT_EQ(r.json.isMember("code"), c.hasCode);
        EXPECT_EQ(r.json.isMember("msg"), c.hasCode);
        if (c.hasCode) {
            EXPECT_EQ(r.json["code"].asInt(), c.code);
        } else {
            EXPECT_EQ(r.json["size"].asInt(), 5);  // the action was done
        }
        box->clearFaults();
    }
}

// "run_list" holds the running task only, a task waiting for its turn is in no list, and with
// a start delay there are polls at which tasks wait and none runs.
TEST_F(BoxSimAnswerSwitches, WaitingTasksAreInNoList) {
    box->setTaskStartDelay(std::chrono::milliseconds(1500));
    Json::Value body;
    body["access_token"] = client->token;
    body["action"] = "add_multi_task";
    for (const char* n : {"1", "2"}) {
        writeFile(local(std::string("/drives/disk_a/src/") + n), randomBytes(1000, 3));
        Json::Value t;
        t["atid"] = n;
        t["action"] = "copy";
        t["from"] = std::string("/drives/disk_a/src/") + n;
        t["to"] = std::string("/drives/disk_a/dst/") + n;
        body["task_list"].append(t);
    }
    std::filesystem::create_directories(local("/drives/disk_a/dst"));
    // Taken before the tasks are queued: a poll answered before this plus the delay was
    // answered before the first task could start.
    const auto before = std::chrono::steady_clock::now();
    auto added = client->postJson(
        "task", {{"action", "add_multi_task"}, {"access_token", client->token}}, body);
    ASSERT_EQ(added.code(), 0);
    auto poll = [&] {
        return client->get("task", {{"action", "get_multi_task_list"}, {"done_count", "10"}}, "1.1")
            .json;
    };
    Json::Value first = poll();
    EXPECT_FALSE(first.isMember("wait_list"));
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1500)) {
        EXPECT_TRUE(first["run_list"]["list_cm"].empty());
        EXPECT_TRUE(first["done_list"]["list_cm"].empty());
    }
    Json::Value list;
    for (int i = 0; i < 1500; ++i) {
        list = poll();
        EXPECT_LE(list["run_list"]["list_cm"].size(), 1u);
        if (list["done_list"]["list_cm"].size() == 2) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(list["done_list"]["list_cm"].size(), 2u);
    EXPECT_EQ(readFile(local("/drives/disk_a/dst/2")), randomBytes(1000, 3));
}

}  // namespace
}  // namespace boxtest
