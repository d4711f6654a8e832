// Renaming a browser row against boxsim.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser/VBRenameRequest.h"
#include "browser/VBSpaceControlModel.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

class RenameTest : public RestFixture {
  protected:
    // The row is a shared pointer, so a name changed by the request is visible through the test's
    // own copy of it.
    VBFileRow row(const std::string& name) {
        auto r = std::make_shared<VBFileInfoBean>();
        r->fileName = name;
        return r;
    }
    // The callbacks capture `this`, so a Seen has to stay in place and outlive its request. The
    // tests keep it on the stack and wait for `done` before leaving.
    struct Seen {
        int done = 0, refused = 0, failed = 0;
        VBRenameRequest::Handler handler() {
            return {[this] { ++done; }, [this] { ++refused; },
                    [this](const plat::Error&) { ++failed; }};
        }
    };
    VBSpaceControlModel model;
};

}  // namespace

TEST_F(RenameTest, TheBoxNameWinsAndATakenNameKeepsTheOldOne) {
    putBoxFile("/drives/disk_a/r/a.txt", "a");
    putBoxFile("/drives/disk_a/r/taken.txt", "t");
    auto a = row("a.txt");
    // The cache keeps these same row objects, which is why the cached list shows the new name
    // later without being stored again.
    model.cacheFileListWithFileList({a, row("taken.txt")}, "/drives/disk_a/r");
    VBRenameRequest rename(model);

    Seen taken;
    ASSERT_TRUE(rename.start(a, "taken.txt", "/drives/disk_a/r", taken.handler()));
    ASSERT_TRUE(waitUntil([&] { return taken.done > 0; }));
    // A refusal runs both `refused` and `done`, so waiting for `done` is enough for either
    // outcome.
    EXPECT_EQ(taken.refused, 1);
    EXPECT_EQ(a->fileName, "a.txt");
    // The clash is reported by the box: the request went out although the cached list already held
    // "taken.txt".
    EXPECT_EQ(box->requestCount("rename"), 1u);

    Seen ok;
    ASSERT_TRUE(rename.start(a, "新名字.txt", "/drives/disk_a/r", ok.handler()));
    ASSERT_TRUE(waitUntil([&] { return ok.done > 0; }));
    EXPECT_EQ(ok.done, 1);
    EXPECT_EQ(ok.refused + ok.failed, 0);
    EXPECT_EQ(a->fileName, "新名字.txt");
    EXPECT_EQ(asFileRow((*model.fileListFromSuperPath("/drives/disk_a/r"))[0])->fileName,
              "新名字.txt");
    EXPECT_TRUE(std::filesystem::exists(box->localPath("/drives/disk_a/r/新名字.txt")));

    // The box may settle on another name than the one asked for: its name is shown.
    recorder->setScript([](const BoxRecorder::Seen& seen) -> std::optional<BoxRecorder::Canned> {
        if (seen.target.find("action=rename") == std::string::npos) {
            return std::nullopt;
        }
        return BoxRecorder::Canned{200, "application/json",
                                   R"({"code":0,"path":"/drives/disk_a/r/盒子的名字.txt"})"};
    });
    Seen boxName;
    ASSERT_TRUE(rename.start(a, "asked.txt", "/drives/disk_a/r", boxName.handler()));
    ASSERT_TRUE(waitUntil([&] { return boxName.done > 0; }));
    EXPECT_EQ(a->fileName, "盒子的名字.txt");
    recorder->setScript(nullptr);

    // Unchanged names and names of other items send nothing.
    for (const char* bad : {"盒子的名字.txt", "", ".", "..", "x/y"}) {
        // The first name is the one the row has just taken from the scripted answer. Rejection
        // shows in the return value, so no waiting is needed.
        EXPECT_FALSE(rename.start(a, bad, "/drives/disk_a/r", ok.handler())) << bad;
    }
    // The refused rename and the first accepted one make two. The scripted answer was given in the
    // box's place, and the five rejected names sent nothing.
    EXPECT_EQ(box->requestCount("rename"), 2u);
}
