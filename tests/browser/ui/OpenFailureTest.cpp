// Download and open when the desktop's opener gives up afterwards (no application for the
// file: xdg-open starts, then ends unsuccessfully): the user is told and the log says it
// failed, never "成功". An opener that ends well is logged as such and shows nothing.

#include <filesystem>
#include <fstream>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace browseruitest {
namespace {

namespace fs = std::filesystem;

// Starts nothing; every opening ends, a turn later, as `outcome` says.
class EndingWorkspace : public plat::Workspace {
  public:
    explicit EndingWorkspace(plat::Status outcome) : outcome_(std::move(outcome)) {}
    plat::Status openPath(const std::string& path) override {
        asked.push_back(path);
        return plat::Status::success();  // it did start
    }
    void openPathThen(const std::string& path, std::function<void(plat::Status)> done) override {
        asked.push_back(path);
        plat::mainQueue().async([done = std::move(done), st = outcome_] { done(st); });
    }
    std::vector<std::string> asked;

  private:
    plat::Status outcome_;
};

class OpenFailureTest : public BrowserUiFixture {};

TEST_F(OpenFailureTest, AnOpenerThatGivesUpIsToldAndLoggedAsAFailure) {
    putBoxFile("/drives/disk_a/pics/beach.jpg", "not a picture the desktop knows");
    putBoxFile("/drives/disk_a/pics/notes.txt", "notes");
    auto& p = mySpace();
    open(p, "/drives/disk_a/pics");
    struct Case {
        const char* name;
        plat::Status outcome;
        bool told;
    };
    const Case cases[] = {
        {"beach.jpg", plat::Error(plat::kPOSIXErrorDomain, 3, "xdg-open ended with status 3"),
         true},
        {"notes.txt", plat::Status::success(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ending = std::make_shared<EndingWorkspace>(c.outcome);
        plat::Workspace::install(ending);
        plat::testing::LogCapture log;
        const size_t dialogsBefore = dialogs->shown().size();
        if (c.told) {
            dialogs->answer(0);
        }
        p.controller().doubleClickRowOrItemWithIndex(rowOf(p, c.name));
        ASSERT_TRUE(pump([&] { return !ending->asked.empty(); }));
        const std::string local = downloads() + "/" + c.name;
        ASSERT_TRUE(pump([&] { return log.contains("打开文件 " + local); }));
        pass(0.5);
        EXPECT_EQ(log.contains("打开文件 " + local + ": 成功"), !c.told);
        EXPECT_EQ(log.contains("打开文件 " + local + ": 失败"), c.told);
        ASSERT_EQ(dialogs->shown().size(), dialogsBefore + (c.told ? 1 : 0));
        if (c.told) {
            EXPECT_EQ(dialogs->shown().back().alert.messageText, "打开文件失败");
            EXPECT_NE(dialogs->shown().back().alert.informativeText.find(local), std::string::npos);
        }
        // The file itself arrived whole either way.
        std::ifstream in(local, std::ios::binary);
        EXPECT_TRUE(in.good());
    }
}

}  // namespace
}  // namespace browseruitest
