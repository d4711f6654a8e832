// My space and share space without their widgets: the controllers against boxsim through the
// real REST and streaming clients (a mapped route on 127.0.0.1), their windows recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "browser/VBM5MySpaceViewController.h"
#include "browser/VBM5ShareSpaceViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Store.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBSessionHooks.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBURLEntity.h"
#include "session/VBUserOperationItem.h"
#include "tests/browser/RecordingBrowserView.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;
using B = VBM5BrowserView::Button;

namespace {

// Every post of one notification.
class Posts {
  public:
    explicit Posts(const std::string& name)
        : token_(plat::NotificationCenter::defaultCenter().addObserver(
              name, [this](const plat::Notification&) { ++count; })) {}
    int count = 0;

  private:
    plat::ObserverToken token_;
};

std::vector<std::string> names(const VBRowList& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        if (auto f = asFileRow(r)) {
            out.push_back(f->fileName);
        } else if (auto d = asDiskRow(r)) {
            out.push_back(d->diskType);
        }
    }
    return out;
}

size_t indexOf(const VBRowList& rows, const std::string& name) {
    auto n = names(rows);
    return size_t(std::find(n.begin(), n.end(), name) - n.begin());
}

std::string disk(const std::string& type, const std::string& status, const std::string& path,
                 const std::string& extra = "") {
    return R"({"disk_type":")" + type + R"(","status":")" + status + R"(","disk_path":")" + path +
           "\"" + extra + "}";
}

class BrowserControllerTest : public RestFixture {
  protected:
    void SetUp() override {
        RestFixture::SetUp();
        // The box behind a mapped route: its ports on 127.0.0.1.
        auto& url = VBURLEntity::sharedInstance();
        url.setConnectType(VBConnectTypeRado);
        url.setHttpPort(std::to_string(box->httpPort()));
        url.setHttpsPort(std::to_string(box->httpsPort()));
        url.setUrl(recorder->baseUrl());  // the streams' base
        VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
        VBSessionHooks::shared().setFailureHook([this](const plat::Error&) { ++hookCalls; });
    }

    // The box answers "get_space" with this disk list; every other request goes to boxsim.
    void scriptDisks(const std::string& diskList) {
        recorder->setScript(
            [body = R"({"code":0,"disk_list":[)" + diskList +
                    "]}"](const BoxRecorder::Seen& seen) -> std::optional<BoxRecorder::Canned> {
                if (seen.target.find("action=get_space") == std::string::npos) {
                    return std::nullopt;
                }
                return BoxRecorder::Canned{200, "application/json", body};
            });
    }

    // Runs until the HUD is gone and no listing or search runs.
    bool settle(const RecordingBrowserView& v, const VBM5BrowserViewController& c,
                double seconds = 30) {
        return waitUntil([&] { return !v.hud && !c.streamId(); }, seconds);
    }
    // Runs until the view has been reloaded once more than `before`, and settled.
    bool reloaded(const RecordingBrowserView& v, const VBM5BrowserViewController& c, int before) {
        return waitUntil([&] { return v.reloads > before && !v.hud && !c.streamId(); });
    }
    // The same, also moving virtual time (a quarter second a step) for the task manager's
    // once-a-second questions; bounded.
    bool pump(const std::function<bool()>& done, int steps = 400) {
        for (int i = 0; i < steps; ++i) {
            if (clock->runUntil(done, 0.03)) {
                return true;
            }
            clock->advance(0.25);
        }
        return done();
    }
    std::vector<std::string> searchTargets() {
        std::vector<std::string> out;
        for (const auto& s : recorder->seen()) {
            if (s.target.find("action=search") != std::string::npos) {
                out.push_back(s.target);
            }
        }
        return out;
    }

    bool boxHas(const std::string& boxPath) {
        return std::filesystem::exists(box->localPath(boxPath));
    }

    int hookCalls = 0;
};

}  // namespace

TEST_F(BrowserControllerTest, MySpaceNavigatesDisksAndFoldersWithItsStores) {
    putBoxFile("/drives/disk_a/d/e/f.txt", "f");
    putBoxFile("/drives/disk_a/Users/u.txt", "u");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    EXPECT_TRUE(v.hud);  // the first disk list shows the HUD
    ASSERT_TRUE(waitUntil([&] { return !v.hud && !my.dataSource().empty(); }));
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"disk_a", "disk_b", "udisk_a"}));
    EXPECT_EQ(v.shownPath, "/drives");
    EXPECT_EQ(my.listCellText(0, VBM5BrowserViewController::Column::Name), "硬盘1(盘位1)");
    EXPECT_FALSE(my.listCellText(0, VBM5BrowserViewController::Column::Size));
    // At the disk list nothing may be written or fetched, whatever is selected.
    my.collectionViewDidSelectItems({0});
    for (auto b : {B::Upload, B::Create, B::Sort, B::Download, B::Delete, B::Back, B::Front}) {
        EXPECT_FALSE(v.enabled(b)) << int(b);
    }

    struct Step {
        const char* what;
        std::function<void()> act;
        const char* shown;
        std::vector<std::string> back, forward;
    };
    const std::string a = "/drives/硬盘1(盘位1)";
    std::vector<Step> steps = {
        {"open disk_a", [&] { my.openFolderAtIndex(0); }, "/drives/硬盘1(盘位1)", {"/drives"}, {}},
        {"open d",
         [&] { my.openFolderAtIndex(indexOf(my.dataSource(), "d")); },
         "/drives/硬盘1(盘位1)/d",
         {"/drives", a},
         {}},
        {"open e",
         [&] { my.openFolderAtIndex(indexOf(my.dataSource(), "e")); },
         "/drives/硬盘1(盘位1)/d/e",
         {"/drives", a, a + "/d"},
         {}},
        {"back",
         [&] { my.backButtonClick(); },
         "/drives/硬盘1(盘位1)/d",
         {"/drives", a},
         {a + "/d/e"}},
        {"back",
         [&] { my.backButtonClick(); },
         "/drives/硬盘1(盘位1)",
         {"/drives"},
         {a + "/d/e", a + "/d"}},
        {"forward",
         [&] { my.frontButtonClick(); },
         "/drives/硬盘1(盘位1)/d",
         {"/drives", a},
         {a + "/d/e"}},
        {"path bar: the disk",
         [&] { my.pathControlClick(a); },
         "/drives/硬盘1(盘位1)",
         {"/drives", a, a + "/d"},
         {}},
        {"path bar: the same folder",
         [&] { my.pathControlClick(a); },
         "/drives/硬盘1(盘位1)",
         {"/drives", a, a + "/d"},
         {}},
        {"home", [&] { my.homeButtonClick(); }, "/drives", {"/drives", a, a + "/d", a}, {}},
        {"home at the disk list",
         [&] { my.homeButtonClick(); },
         "/drives",
         {"/drives", a, a + "/d", a},
         {}},
    };
    for (const auto& s : steps) {
        s.act();
        ASSERT_TRUE(waitUntil([&] { return v.shownPath == s.shown && !v.hud && !my.streamId(); }))
            << s.what << ": " << v.shownPath;
        EXPECT_EQ(my.navigation().backStore(), s.back) << s.what;
        EXPECT_EQ(my.navigation().forwardStore(), s.forward) << s.what;
        EXPECT_EQ(v.enabled(B::Back), !s.back.empty()) << s.what;
        EXPECT_EQ(v.enabled(B::Front), !s.forward.empty()) << s.what;
    }
    // A folder seen before is shown from the cache at once, then refreshed quietly.
    const uint64_t lists = box->requestCount("get_list");
    const int shows = v.hudShows;
    my.loadDataWithPathString(a + "/d");
    EXPECT_EQ(v.shownPath, a + "/d");
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"e"}));
    ASSERT_TRUE(settle(v, my));
    EXPECT_EQ(box->requestCount("get_list"), lists + 1);
    EXPECT_EQ(v.hudShows, shows);
    EXPECT_TRUE(v.enabled(B::Upload) && v.enabled(B::Create) && v.enabled(B::Sort));
    EXPECT_FALSE(v.enabled(B::Delete));

    // A folder ending in "Users": sorting only.
    my.loadDataWithPathString(a + "/Users");
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == a + "/Users" && !v.hud; }));
    EXPECT_FALSE(v.enabled(B::Upload));
    EXPECT_FALSE(v.enabled(B::Create));
    EXPECT_TRUE(v.enabled(B::Sort));

    // Refresh at the disk list asks for the disks again; a finished batch of device tasks
    // reads the folder shown again.
    my.homeButtonClick();
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives" && !v.hud; }));
    const uint64_t spaces = box->requestCount("get_space");
    my.refreshButtonClick();
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("get_space") > spaces && !v.hud; }));
    my.openFolderAtIndex(0);
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == a && !v.hud && !my.streamId(); }));
    const uint64_t before = box->requestCount("get_list");
    plat::NotificationCenter::defaultCenter().post("VBTaskCompleteNoti");
    ASSERT_TRUE(waitUntil([&] { return box->requestCount("get_list") > before && !v.hud; }));
    EXPECT_EQ(hookCalls, 0);
}

TEST_F(BrowserControllerTest, ShareSpaceBackRemovesEveryEntryOfTheFolderItShows) {
    for (const char* f : {"A", "B", "C"}) {
        putBoxFile(std::string("/drives/share/") + f + "/x.txt", "x");
    }
    RecordingBrowserView v;
    VBM5ShareSpaceViewController share(v);
    share.viewDidLoad();
    ASSERT_TRUE(waitUntil([&] { return !v.hud && share.dataSource().size() == 3; }));
    EXPECT_EQ(share.shareRootPath(), "/drives/share");
    EXPECT_EQ(share.sharePath(), "/drives/share");
    EXPECT_EQ(v.shownPath, "/共享空间");
    for (const char* f : {"A", "B", "A", "C"}) {
        share.pathControlClick(std::string("/共享空间/") + f);
        ASSERT_TRUE(waitUntil([&] {
            return share.sharePath() == std::string("/drives/share/") + f && !v.hud &&
                   !share.streamId();
        }));
    }
    EXPECT_EQ(share.navigation().backStore(),
              (std::vector<std::string>{"/drives/share", "/drives/share/A", "/drives/share/B",
                                        "/drives/share/A"}));
    share.backButtonClick();
    ASSERT_TRUE(settle(v, share));
    EXPECT_EQ(share.sharePath(), "/drives/share/A");
    EXPECT_EQ(v.shownPath, "/共享空间/A");
    EXPECT_EQ(share.navigation().backStore(),
              (std::vector<std::string>{"/drives/share", "/drives/share/B"}));
    EXPECT_EQ(share.navigation().forwardStore(), (std::vector<std::string>{"/drives/share/C"}));

    // Home reads the disks again and lists the root; at the root home does nothing.
    const uint64_t spaces = box->requestCount("get_space");
    share.homeButtonClick();
    ASSERT_TRUE(
        waitUntil([&] { return v.shownPath == "/共享空间" && !v.hud && !share.streamId(); }));
    EXPECT_EQ(box->requestCount("get_space"), spaces + 1);
    share.homeButtonClick();
    EXPECT_EQ(box->requestCount("get_space"), spaces + 1);
    // Share space shows set-aside copies; download and delete follow the selection.
    putBoxFile("/drives/share/report_temp", "t");
    share.refreshButtonClick();
    ASSERT_TRUE(waitUntil([&] { return share.dataSource().size() == 4 && !v.hud; }));
    EXPECT_FALSE(v.enabled(B::Delete));
    share.collectionViewDidSelectItems({indexOf(share.dataSource(), "report_temp")});
    EXPECT_TRUE(v.enabled(B::Delete) && v.enabled(B::Download));
    share.collectionViewDidDeselectItems({indexOf(share.dataSource(), "report_temp")});
    EXPECT_FALSE(v.enabled(B::Delete));
}

TEST_F(BrowserControllerTest, MySpaceHidesSetAsideCopiesAndOpensTransferAndBackupFolders) {
    putBoxFile("/drives/disk_a/docs/report_temp", "t");
    putBoxFile("/drives/disk_a/docs/report", "r");
    putBoxFile("/drives/disk_b/down/x/f.txt", "f");
    putBoxFile("/drives/disk_a/backup/pc/p.jpg", "p");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(waitUntil([&] { return !v.hud && !my.dataSource().empty(); }));
    my.loadDataWithPathString("/drives/disk_a/docs");
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives/硬盘1(盘位1)/docs" && !v.hud; }));
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"report"}));
    EXPECT_EQ(my.cacheDataSource().size(), 2u);  // the cache list keeps the copy
    my.backButtonClick();                        // nothing to go back to: nothing happens
    my.pathControlClick("/drives");
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives" && !v.hud; }));
    my.backButtonClick();
    ASSERT_TRUE(settle(v, my));
    ASSERT_EQ(my.navigation().forwardStore().size(), 1u);

    struct Case {
        const char* notification;
        const char* path;
        const char* shown;
        const char* disk;
    } cases[] = {
        // A finished transfer: the folder holding it, on its disk.
        {"openFileLocation", "/drives/disk_b/down/x/f.txt", "/drives/硬盘2(盘位2)/down/x",
         "disk_b"},
        // A backup folder: that folder itself.
        {"openBackupFolder", "/drives/disk_a/backup/pc", "/drives/硬盘1(盘位1)/backup/pc",
         "disk_a"},
    };
    for (const auto& c : cases) {
        const auto back = my.navigation().backStore();
        plat::NotificationCenter::defaultCenter().post(c.notification, {},
                                                       plat::Dict{{"path", std::string(c.path)}});
        ASSERT_TRUE(waitUntil([&] { return v.shownPath == c.shown && !v.hud && !my.streamId(); }))
            << c.notification << ": " << v.shownPath;
        ASSERT_TRUE(my.currentDisk());
        EXPECT_EQ(my.currentDisk()->diskType, c.disk);
        EXPECT_TRUE(my.navigation().forwardStore().empty());
        EXPECT_EQ(my.navigation().backStore(), back);  // the back store is not touched
        EXPECT_FALSE(v.enabled(B::Front));
    }
}

TEST_F(BrowserControllerTest, FailedAndRefusedListingsKeepTheRowsAndTellTheUserTheirWay) {
    putBoxFile("/drives/disk_a/here/keep.txt", "k");
    putBoxFile("/drives/disk_a/there/t.txt", "t");
    putBoxFile("/drives/share/here/keep.txt", "k");
    putBoxFile("/drives/share/there/t.txt", "t");
    RecordingBrowserView mv, sv;
    VBM5MySpaceViewController my(mv);
    VBM5ShareSpaceViewController share(sv);
    my.viewDidLoad();
    share.viewDidLoad();
    ASSERT_TRUE(settle(mv, my) && settle(sv, share));
    Posts offline("kNotiNetworkOffline");

    struct Case {
        const char* what;
        bool mySpace;
        std::function<void()> fault;  // arms the box for the next listing
        std::vector<std::string> alerts;
        int offline;
        int hook;
    };
    auto code = [&](int c) {
        return [&, c] { box->addFault(boxsim::BoxSim::Fault::code("get_list", c)); };
    };
    // A reply that is no JSON fails the request.
    auto status = [&] { box->addFault(boxsim::BoxSim::Fault::garbage("get_list")); };
    std::vector<Case> cases = {
        {"my space, no permission", true, code(-1110), {"用户权限不足，无法访问!//确定"}, 0, 0},
        {"my space, folder gone", true, code(-2009), {}, 0, 0},
        {"my space, token expired", true, code(-1004), {}, 0, 0},
        {"my space, request failed", true, status, {}, 1, 1},
        {"share space, no permission", false, code(-1110), {}, 0, 0},
        {"share space, request failed", false, status, {"列表获取/请求失败，请重试/确定"}, 0, 1},
    };
    for (const auto& c : cases) {
        RecordingBrowserView& v = c.mySpace ? mv : sv;
        VBM5BrowserViewController& ctl = c.mySpace ? static_cast<VBM5BrowserViewController&>(my)
                                                   : static_cast<VBM5BrowserViewController&>(share);
        ctl.loadDataWithPathString(c.mySpace ? "/drives/disk_a/here" : "/drives/share/here");
        ASSERT_TRUE(settle(v, ctl)) << c.what;
        ASSERT_EQ(names(ctl.dataSource()), (std::vector<std::string>{"keep.txt"})) << c.what;
        const std::string shown = v.shownPath;
        v.alerts.clear();
        const int offlineBefore = offline.count, hookBefore = hookCalls;
        c.fault();
        ctl.loadDataWithPathString(c.mySpace ? "/drives/disk_a/there" : "/drives/share/there");
        EXPECT_TRUE(v.hud) << c.what;
        ASSERT_TRUE(waitUntil([&] { return !v.hud && !ctl.streamId(); })) << c.what;
        EXPECT_EQ(v.alerts, c.alerts) << c.what;
        EXPECT_EQ(offline.count - offlineBefore, c.offline) << c.what;
        EXPECT_EQ(hookCalls - hookBefore, c.hook) << c.what;
        EXPECT_EQ(names(ctl.dataSource()), (std::vector<std::string>{"keep.txt"})) << c.what;
        EXPECT_EQ(v.shownPath, shown) << c.what;
        box->clearFaults();
    }

    // A failed disk list: my space goes offline, share space tells the user; rows stay.
    box->addFault(boxsim::BoxSim::Fault::status("get_space", 500, 2));
    mv.alerts.clear();
    sv.alerts.clear();
    const int offlineBefore = offline.count;
    my.httpRequestForDiskListNeedBackground(true);
    share.httpRequestForDiskList();
    ASSERT_TRUE(waitUntil([&] { return offline.count > offlineBefore && !sv.hud; }));
    EXPECT_TRUE(mv.alerts.empty());
    EXPECT_EQ(sv.alerts, (std::vector<std::string>{"列表获取/请求失败，请重试/确定"}));
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(BrowserControllerTest, SearchLooksThroughTheBoxOrTheShareDiskAndLeavesThePathBar) {
    putBoxFile("/drives/disk_a/one/report1.txt", "1");
    putBoxFile("/drives/disk_b/report2.txt", "2");
    putBoxFile("/drives/share/sub/report3.txt", "3");
    putBoxFile("/drives/share/sub/a.txt", "a");
    putBoxFile("/drives/share/sub/b.txt", "b");
    putBoxFile("/drives/share/sub/c.txt", "c");
    RecordingBrowserView mv, sv;
    VBM5MySpaceViewController my(mv);
    VBM5ShareSpaceViewController share(sv);
    my.viewDidLoad();
    share.viewDidLoad();
    ASSERT_TRUE(settle(mv, my) && settle(sv, share));

    // Blanks only: nothing is asked; blanks around a word are dropped, also in the field.
    mv.search = " \t ";
    my.httpRequestForSearchFiles();
    EXPECT_FALSE(my.streamId());
    EXPECT_FALSE(mv.hud);
    EXPECT_EQ(box->requestCount("search"), 0u);
    EXPECT_EQ(mv.search, "");

    my.loadDataWithPathString("/drives/disk_a/one");
    ASSERT_TRUE(waitUntil([&] { return mv.shownPath == "/drives/硬盘1(盘位1)/one" && !mv.hud; }));
    mv.search = "  report ";
    EXPECT_FALSE(my.searchFieldDoCommand("insertNewline:"));  // the Return key
    EXPECT_EQ(mv.search, "report");
    EXPECT_TRUE(mv.hud);
    ASSERT_TRUE(waitUntil([&] { return my.searchMode() && !mv.hud; }));
    auto found = names(my.dataSource());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"report1.txt", "report2.txt", "report3.txt"}));
    EXPECT_EQ(mv.shownPath, "/drives/硬盘1(盘位1)/one");  // the path bar stays
    EXPECT_EQ(names(my.cacheDataSource()), (std::vector<std::string>{"report1.txt"}));
    for (auto b : {B::Upload, B::Create, B::Sort, B::Download, B::Delete}) {
        EXPECT_FALSE(mv.enabled(b)) << int(b);
    }
    ASSERT_EQ(searchTargets().size(), 1u);
    EXPECT_EQ(searchTargets()[0].find("path="), std::string::npos);  // the whole box

    // Share space from a subfolder searches the whole share disk. A selection made on the
    // folder's rows while the search runs keeps only the numbers that still name a row.
    share.loadDataWithPathString("/drives/share/sub");
    ASSERT_TRUE(waitUntil([&] { return share.dataSource().size() == 4 && !sv.hud; }));
    sv.search = "report";
    share.httpRequestForSearchFiles();
    share.collectionViewDidSelectItems({0});
    share.shiftSelect = true;
    share.collectionViewDidSelectItems({3});
    share.shiftSelect = false;
    ASSERT_EQ(share.selectSet(), (std::set<size_t>{0, 3}));
    ASSERT_TRUE(waitUntil([&] { return share.searchMode() && !sv.hud; }));
    EXPECT_EQ(names(share.dataSource()), (std::vector<std::string>{"report3.txt"}));
    EXPECT_EQ(asFileRow(share.dataSource()[0])->filePath, "/drives/share/sub/report3.txt");
    EXPECT_EQ(share.selectSet(), (std::set<size_t>{0}));
    EXPECT_TRUE(share.dataSource()[0]->isSelected);
    ASSERT_EQ(searchTargets().size(), 2u);
    EXPECT_NE(searchTargets()[1].find("path="), std::string::npos);
    EXPECT_NE(searchTargets()[1].find("share"), std::string::npos);
    EXPECT_EQ(searchTargets()[1].find("sub"), std::string::npos);
    // Scrolling never replaces the results by the folder's rows.
    share.boundsDidChange(1000, 1000, 100);
    EXPECT_EQ(names(share.dataSource()), (std::vector<std::string>{"report3.txt"}));
    // A listing ends search mode; a search the box fails is silent.
    share.refreshButtonClick();
    ASSERT_TRUE(waitUntil([&] { return !share.searchMode() && !sv.hud && !share.streamId(); }));
    EXPECT_EQ(share.dataSource().size(), 4u);
    box->addFault(boxsim::BoxSim::Fault::garbage("search"));
    sv.alerts.clear();
    share.httpRequestForSearchFiles();
    ASSERT_TRUE(waitUntil([&] { return !sv.hud && !share.streamId(); }));
    EXPECT_TRUE(sv.alerts.empty());
    EXPECT_FALSE(share.searchMode());
    EXPECT_EQ(hookCalls, 1);
}

// Emptying the search field goes back to the folder where the search started, as it was:
// its rows (without asking the box again), its path and its buttons. A search still running
// is cancelled and shows nothing later. Outside search mode nothing changes.
TEST_F(BrowserControllerTest, ClearingTheSearchShowsTheFolderAsItWas) {
    putBoxFile("/drives/disk_a/one/report1.txt", "1");
    putBoxFile("/drives/disk_a/one/notes.txt", "n");
    putBoxFile("/drives/disk_b/report2.txt", "2");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my));
    const auto disks = names(my.dataSource());
    my.loadDataWithPathString("/drives/disk_a/one");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 2 && !v.hud; }));
    const auto folder = names(my.dataSource());
    const std::string shown = v.shownPath;

    for (const char* where : {"in a folder", "in the disk list"}) {
        SCOPED_TRACE(where);
        const bool diskList = std::string(where) == "in the disk list";
        if (diskList) {
            my.homeButtonClick();
            ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives" && !v.hud; }));
        }
        v.search = "report";
        my.httpRequestForSearchFiles();
        ASSERT_TRUE(waitUntil([&] { return my.searchMode() && !v.hud; }));
        my.collectionViewDidSelectItems({0});
        const size_t lists = box->requestCount("get_list") + box->requestCount("get_space");
        v.search = "";
        my.searchFieldCleared();
        EXPECT_FALSE(my.searchMode());
        EXPECT_EQ(names(my.dataSource()), diskList ? disks : folder);
        EXPECT_EQ(v.shownPath, diskList ? std::string("/drives") : shown);
        EXPECT_TRUE(my.selectSet().empty());
        EXPECT_FALSE(v.hud);
        EXPECT_EQ(box->requestCount("get_list") + box->requestCount("get_space"), lists);
        EXPECT_EQ(v.enabled(B::Upload), !diskList);
        EXPECT_EQ(v.enabled(B::Create), !diskList);
        EXPECT_EQ(v.enabled(B::Sort), !diskList);
        my.collectionViewDidSelectItems({0});
        EXPECT_EQ(v.enabled(B::Delete), !diskList);  // the selection counts again
        my.clearSelectStatus();
    }

    // Emptied while the search runs: cancelled, the HUD goes, the disk list stays.
    box->addFault(boxsim::BoxSim::Fault::delayed("search", std::chrono::milliseconds(500)));
    v.search = "report";
    my.httpRequestForSearchFiles();
    EXPECT_TRUE(v.hud);
    my.searchFieldCleared();
    EXPECT_FALSE(v.hud);
    EXPECT_FALSE(my.streamId());
    clock->runUntil([] { return false; }, 1.0);
    EXPECT_FALSE(my.searchMode());
    EXPECT_EQ(names(my.dataSource()), disks);
}

TEST_F(BrowserControllerTest, NewFolderRenameAndDeleteInTheFolderShown) {
    putBoxFile("/drives/disk_a/w/a.txt", "a");
    putBoxFile("/drives/disk_a/w/b.txt", "b");
    putBoxFile("/drives/disk_a/w/c.tar.gz", "c");
    putBoxFile("/drives/disk_a/w/sub/x.jpg", "x");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    std::vector<std::string> exact, prefix;
    my.setThumbnailPurge({[&](const std::string& p) { exact.push_back(p); },
                          [&](const std::string& p) { prefix.push_back(p); }});
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my));
    my.loadDataWithPathString("/drives/disk_a/w");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 4 && !v.hud; }));

    // New folder twice: the box names the second; it comes first, selected, its name open.
    for (int i = 0; i < 2; ++i) {
        my.createFileButtonClick();
        EXPECT_TRUE(v.hud);
        ASSERT_TRUE(waitUntil([&] { return v.edits.size() == size_t(i + 1) && !v.hud; }));
    }
    EXPECT_EQ(box->requestCount("mkdir"), 2u);
    const std::string second = asFileRow(my.dataSource()[0])->fileName;
    EXPECT_NE(second, "新建文件夹");
    EXPECT_EQ(asFileRow(my.dataSource()[1])->fileName, "新建文件夹");
    EXPECT_TRUE(std::filesystem::is_directory(box->localPath("/drives/disk_a/w/" + second)));
    EXPECT_EQ(v.edits.back(), (std::pair<size_t, size_t>{0, second.size()}));
    EXPECT_EQ(my.selectSet(), (std::set<size_t>{0}));
    EXPECT_EQ(names(*my.model().fileListFromSuperPath("/drives/disk_a/w")).front(), second);
    EXPECT_EQ(VBM5BrowserViewController::editableStemLength("c.tar.gz"), 5u);

    // A folder made while the user moved on goes to its own folder, not the one shown.
    box->addFault(boxsim::BoxSim::Fault::delayed("mkdir", std::chrono::milliseconds(300)));
    my.createFileButtonClick();
    my.loadDataWithPathString("/drives/disk_a/w/sub");
    auto wFront = [&] {
        return names(*my.model().fileListFromSuperPath("/drives/disk_a/w")).front();
    };
    ASSERT_TRUE(waitUntil([&] { return wFront() != second && !v.hud && !my.streamId(); }));
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"x.jpg"}));
    EXPECT_EQ(v.edits.size(), 2u);
    const std::string third = wFront();
    EXPECT_TRUE(std::filesystem::is_directory(box->localPath("/drives/disk_a/w/" + third)));
    EXPECT_NE(third, second);
    my.loadDataWithPathString("/drives/disk_a/w");
    EXPECT_EQ(my.dataSource().size(), 7u);  // the cached folder with all three
    ASSERT_TRUE(settle(v, my));
    std::filesystem::remove(box->localPath("/drives/disk_a/w/" + third));
    my.refreshButtonClick();
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 6 && !v.hud; }));

    // Rename onto a taken name: the box refuses, the row keeps its name, its thumbnails were
    // purged before asking.
    const size_t aRow = indexOf(my.dataSource(), "a.txt");
    my.renameCurrentCellWithNewName("b.txt", aRow);
    EXPECT_TRUE(v.hud);
    ASSERT_TRUE(waitUntil([&] { return !v.rowReloads.empty() && !v.hud; }));
    EXPECT_EQ(v.alerts, (std::vector<std::string>{"重命名/重命名失败，请重试/确定"}));
    EXPECT_EQ(asFileRow(my.dataSource()[aRow])->fileName, "a.txt");
    EXPECT_EQ(v.rowReloads, (std::vector<size_t>{aRow}));
    EXPECT_EQ(exact, (std::vector<std::string>{"/drives/disk_a/w/a.txt"}));
    EXPECT_EQ(prefix, (std::vector<std::string>{"/drives/disk_a/w/a.txt"}));
    // The same name, and a name naming another item, send nothing.
    my.renameCurrentCellWithNewName("a.txt", aRow);
    my.renameCurrentItemWithNewName("../a.txt", aRow);
    EXPECT_EQ(v.rowReloads.size(), 2u);  // the refused name: the old one shows again
    EXPECT_FALSE(v.hud);
    my.renameCurrentItemWithNewName("d.txt", aRow);
    ASSERT_TRUE(waitUntil([&] { return v.rowReloads.size() == 3 && !v.hud; }));
    EXPECT_EQ(asFileRow(my.dataSource()[aRow])->fileName, "d.txt");
    EXPECT_EQ(box->requestCount("rename"), 2u);

    // Delete three rows, one gone behind the client's back; the user confirms first.
    std::filesystem::remove(box->localPath("/drives/disk_a/w/b.txt"));
    my.model().cacheFileListWithFileList({}, "/drives/disk_a/w/sub/deeper");
    const std::set<size_t> three = {indexOf(my.dataSource(), "d.txt"),
                                    indexOf(my.dataSource(), "b.txt"),
                                    indexOf(my.dataSource(), "sub")};
    my.clearSelectStatus();
    my.collectionViewDidSelectItems(three);
    v.warningAnswer = false;
    my.deleteButtonClick();
    EXPECT_EQ(v.warnings, (std::vector<std::string>{"文件删除/删除后无法恢复，确定删除吗？"}));
    EXPECT_EQ(my.selectSet(), three);
    v.warningAnswer = true;
    v.alerts.clear();
    exact.clear();
    prefix.clear();
    my.deleteButtonClick();
    EXPECT_TRUE(my.selectSet().empty());
    ASSERT_TRUE(waitUntil([&] { return !v.alerts.empty(); }));
    EXPECT_FALSE(v.hud);
    EXPECT_EQ(v.alerts, (std::vector<std::string>{"提醒/删除成功2个，失败1个/确定"}));
    EXPECT_EQ(box->requestCount("delete"), 3u);
    auto left = names(my.dataSource());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {"b.txt", "c.tar.gz", second, "新建文件夹"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(exact, (std::vector<std::string>{"/drives/disk_a/w/d.txt"}));
    EXPECT_EQ(prefix, (std::vector<std::string>{"/drives/disk_a/w/sub"}));
    EXPECT_FALSE(my.model().fileListFromSuperPath("/drives/disk_a/w/sub/deeper"));
    EXPECT_FALSE(v.enabled(B::Delete));

    // A set naming no shown row sends nothing and leaves no HUD behind.
    my.httpRequestForDeleteFileWithSelectIndexs({99});
    EXPECT_FALSE(v.hud);
    my.httpRequestForDeleteFileWithSelectIndexs({});
    EXPECT_FALSE(v.hud);
    EXPECT_EQ(box->requestCount("delete"), 3u);
}

TEST_F(BrowserControllerTest, AReadOnlyDiskRefusesNewFolderAndToolBarDeleteWithNothingSent) {
    putBoxFile("/drives/disk_a/ro/a.txt", "a");
    putBoxFile("/drives/share/s/a.txt", "a");
    scriptDisks(disk("disk_a", "7", "/drives/disk_a") + "," +
                disk("share", "mounted", "/drives/share"));
    RecordingBrowserView v, sv;
    VBM5MySpaceViewController my(v);
    VBM5ShareSpaceViewController share(sv);
    my.viewDidLoad();
    share.viewDidLoad();
    ASSERT_TRUE(settle(v, my) && settle(sv, share));
    ASSERT_EQ(names(my.dataSource()), (std::vector<std::string>{"disk_a"}));
    my.loadDataWithPathString("/drives/disk_a/ro");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 1 && !v.hud && !my.streamId(); }));
    EXPECT_FALSE(my.supportReadWrite());

    my.collectionViewDidSelectItems({0});
    my.createFileButtonClick();
    // Every way of deleting: the tool bar, the keys of the list and the grid, the list's
    // context menu and the grid item's menu.
    my.deleteButtonClick();
    my.listOperation(VBOperationDelete);
    my.gridOperation(VBOperationDelete);
    my.deleteMenuItemAction(0);
    my.menuDeleteItemWithIndexPath(0);
    EXPECT_EQ(v.alerts, std::vector<std::string>(6, "提醒/操作失败，硬盘权限为只读/确定"));
    EXPECT_TRUE(v.warnings.empty());
    EXPECT_FALSE(v.hud);
    clock->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(box->requestCount("mkdir"), 0u);
    EXPECT_EQ(box->requestCount("delete"), 0u);
    EXPECT_TRUE(boxHas("/drives/disk_a/ro/a.txt"));

    // Nor is anything pasted there; the clipboard stays.
    my.storeTaskInfosWithSelectSet({0}, "copy");
    ASSERT_EQ(my.clipboard().entries().size(), 1u);
    EXPECT_EQ(my.httpRequestForTask(), VBBrowserClipboard::PasteResult::Nothing);
    EXPECT_EQ(v.alerts.back(), "提醒/操作失败，硬盘权限为只读/确定");
    EXPECT_EQ(v.taskWindowShows, 0);
    EXPECT_TRUE(v.sameNameQuestions.empty());
    EXPECT_EQ(my.clipboard().entries().size(), 1u);
    clock->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(box->requestCount("add_multi_task"), 0u);

    // Share space has no such rule.
    share.loadDataWithPathString("/drives/share/s");
    ASSERT_TRUE(waitUntil([&] { return share.sharePath() == "/drives/share/s" && !sv.hud; }));
    share.createFileButtonClick();
    ASSERT_TRUE(waitUntil([&] { return !sv.edits.empty() && !sv.hud; }));
    EXPECT_TRUE(sv.alerts.empty());
    EXPECT_EQ(box->requestCount("mkdir"), 1u);
}

// Every way of deleting box files, in both browsers, asks "删除后无法恢复" first: "取消" sends
// nothing and keeps the selection; "确定" deletes what the way names (the selection, or the
// row clicked outside it).
TEST_F(BrowserControllerTest, EveryDeleteOfBoxFilesAsksFirst) {
    scriptDisks(disk("disk_a", "mounted", "/drives/disk_a") + "," +
                disk("share", "mounted", "/drives/share"));
    struct Way {
        const char* what;
        std::function<void(VBM5BrowserViewController&, size_t row)> start;
        bool clickedRowOnly;  // deletes the clicked row, not the selection
    };
    const std::vector<Way> ways = {
        {"tool bar", [](auto& c, size_t) { c.deleteButtonClick(); }, false},
        {"Delete in the list", [](auto& c, size_t) { c.listOperation(VBOperationDelete); }, false},
        {"Delete in the grid", [](auto& c, size_t) { c.gridOperation(VBOperationDelete); }, false},
        {"context menu on a row outside the selection",
         [](auto& c, size_t row) { c.deleteMenuItemAction(row); }, true},
        {"grid item's menu", [](auto& c, size_t row) { c.menuDeleteItemWithIndexPath(row); },
         false},
    };
    for (const bool shareSpace : {false, true}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(shareSpace ? "share space, " : "my space, ") + way.what);
            const std::string folder = shareSpace ? "/drives/share/del" : "/drives/disk_a/del";
            putBoxFile(folder + "/a.txt", "a");
            putBoxFile(folder + "/b.txt", "b");
            RecordingBrowserView v;
            std::unique_ptr<VBM5BrowserViewController> c;
            if (shareSpace) {
                c = std::make_unique<VBM5ShareSpaceViewController>(v);
            } else {
                c = std::make_unique<VBM5MySpaceViewController>(v);
            }
            c->viewDidLoad();
            ASSERT_TRUE(settle(v, *c));
            c->loadDataWithPathString(folder);
            ASSERT_TRUE(waitUntil([&] { return c->dataSource().size() == 2 && !v.hud; }));
            const size_t a = indexOf(c->dataSource(), "a.txt");
            const size_t b = indexOf(c->dataSource(), "b.txt");
            c->collectionViewDidSelectItems({a});
            const size_t deletes = box->requestCount("delete");

            v.warningAnswer = false;
            way.start(*c, b);
            EXPECT_EQ(v.warnings,
                      (std::vector<std::string>{"文件删除/删除后无法恢复，确定删除吗？"}));
            clock->runUntil([] { return false; }, 0.1);
            EXPECT_EQ(box->requestCount("delete"), deletes);
            EXPECT_EQ(c->selectSet(), (std::set<size_t>{a}));

            v.warningAnswer = true;
            way.start(*c, b);
            ASSERT_TRUE(waitUntil([&] { return !v.alerts.empty() && !v.hud; }));
            EXPECT_EQ(v.alerts.back(), "提醒/删除成功1个，失败0个/确定");
            EXPECT_EQ(v.warnings.size(), 2u);
            EXPECT_EQ(boxHas(folder + "/a.txt"), way.clickedRowOnly);
            EXPECT_EQ(boxHas(folder + "/b.txt"), !way.clickedRowOnly);
            std::filesystem::remove_all(box->localPath(folder));
        }
    }
}

TEST_F(BrowserControllerTest, DiskListsPostTheirNoticesAndShareSpaceTakesTheLastShareDisk) {
    Posts deviceInfo("showDeviceInfoWindowNoti"), hide("shareSpaceHideNotification");
    putBoxFile("/drives/disk_b/in_b.txt", "b");
    putBoxFile("/drives/share/in_share.txt", "s");
    // Two disks in bay B read "7": both shown, the window offered once; two share disks: the
    // last one is share space's root.
    scriptDisks(
        disk("udisk_a", "mounted", "/drives/usb") + "," + disk("disk_b", "7", "/drives/disk_b") +
        "," + disk("share", "mounted", "/drives/share") + "," +
        disk("disk_b", "7", "/drives/disk_b") + "," + disk("disk_a", "umounted", "/drives/disk_a") +
        "," + disk("share", "error", "/drives/disk_b"));
    RecordingBrowserView mv, sv;
    VBM5MySpaceViewController my(mv);
    VBM5ShareSpaceViewController share(sv);
    my.viewDidLoad();
    share.viewDidLoad();
    ASSERT_TRUE(waitUntil([&] { return !mv.hud && !sv.hud && !share.dataSource().empty(); }));
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"disk_b", "disk_b", "udisk_a"}));
    EXPECT_EQ(my.diskInfoList().size(), 6u);
    EXPECT_EQ(deviceInfo.count, 1);
    EXPECT_EQ(share.shareRootPath(), "/drives/disk_b");
    EXPECT_EQ(names(share.dataSource()), (std::vector<std::string>{"in_b.txt"}));
    EXPECT_EQ(hide.count, 0);

    // No share disk: share space is hidden and keeps its root; no disks at all: my space's
    // root is empty and cached so.
    scriptDisks("");
    my.httpRequestForDiskListNeedBackground(false);
    share.httpRequestForDiskList();
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().empty() && hide.count == 1 && !sv.hud; }));
    EXPECT_EQ(share.shareRootPath(), "/drives/disk_b");
    EXPECT_TRUE(my.model().fileListFromSuperPath("/drives")->empty());
    EXPECT_EQ(deviceInfo.count, 1);

    // Each opening of share space counts on the last usage record, none without one.
    share.viewWillAppear();
    auto db = *plat::store::Database::openDefault();
    EXPECT_TRUE(db->objects<VBUserOperationItem>().all().empty());
    VBUserOperationItem item;
    db->write([&] { db->addOrUpdate(item); });
    share.viewWillAppear();
    share.viewWillAppear();
    auto items = db->objects<VBUserOperationItem>().all();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].appShareSpaceCount, 2);
}

TEST_F(BrowserControllerTest, SelectionOfTheGridAndTheListAddsUpOnlyOverShownRows) {
    putBoxFile("/drives/disk_a/sel/a.txt", "a");
    putBoxFile("/drives/disk_a/sel/b.txt", "bb");
    putBoxFile("/drives/disk_a/sel/c/x", "x");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my));
    using Set = std::set<size_t>;

    // The disk list: names are read-only in both views.
    my.collectionViewDidSelectItems({0});
    EXPECT_FALSE(v.gridEditable.at(0));
    EXPECT_EQ(my.tableViewSelectionIndexesForProposedSelection({1}), Set{1});
    EXPECT_TRUE(v.listEditable.empty());
    EXPECT_EQ(my.selectSet(), Set{1});
    EXPECT_FALSE(v.enabled(B::Delete));

    my.loadDataWithPathString("/drives/disk_a/sel");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 3 && !v.hud; }));
    EXPECT_TRUE(my.selectSet().empty());
    v.gridSelected.clear();
    v.listSelected.clear();
    v.gridEditable.clear();
    v.listEditable.clear();

    // One item alone gets an editable name; items selected together do not.
    my.collectionViewDidSelectItems({1});
    EXPECT_TRUE(v.gridEditable.at(1));
    my.collectionViewDidSelectItems({0, 2});
    EXPECT_FALSE(v.gridEditable.at(0));
    EXPECT_FALSE(v.gridEditable.at(2));
    my.collectionViewDidDeselectItems({0, 1, 2});
    ASSERT_TRUE(my.selectSet().empty());
    v.listSelected.clear();

    struct Step {
        const char* what;
        bool shift;
        std::function<void()> act;
        Set selectSet, grid, list;
        bool deleteOn;
    };
    std::vector<Step> steps = {
        {"grid: one item",
         false,
         [&] { my.collectionViewDidSelectItems({1}); },
         {1},
         {1},
         {1},
         true},
        {"grid: two more",
         false,
         [&] {
             my.collectionViewDidSelectItems({0, 2});
         },
         {0, 1, 2},
         {0, 1, 2},
         {0, 1, 2},
         true},
        {"grid: deselect with shift",
         true,
         [&] { my.collectionViewDidDeselectItems({0}); },
         {0, 1, 2},
         {0, 1, 2},
         {0, 1, 2},
         true},
        {"grid: deselect",
         false,
         [&] {
             my.collectionViewDidDeselectItems({0, 1, 2});
         },
         {},
         {},
         {0, 1, 2},
         false},
        // The list shows the proposal itself; the controller mirrors into the grid.
        {"list: one row",
         false,
         [&] { EXPECT_EQ(my.tableViewSelectionIndexesForProposedSelection({2}), Set{2}); },
         {2},
         {2},
         {0, 1, 2},
         true},
        {"list: another with shift",
         true,
         [&] { EXPECT_EQ(my.tableViewSelectionIndexesForProposedSelection({0}), Set{0}); },
         {0, 2},
         {0, 2},
         {0, 1, 2},
         true},
        {"list: rows past the shown ones",
         false,
         [&] {
             EXPECT_EQ(my.tableViewSelectionIndexesForProposedSelection({1, 7}), (Set{1, 7}));
         },
         {1},
         {1},
         {0, 1, 2},
         true},
        {"grid: an item past the shown ones",
         false,
         [&] { my.collectionViewDidSelectItems({9}); },
         {1},
         {1},
         {1},
         true},
        {"list: context rename",
         false,
         [&] {
             my.changeTableViewSelectRowWithSet({2, 8});
         },
         {2},
         {2},
         {2, 8},
         true},
        {"grid: item menu",
         false,
         [&] { my.changeCollectionViewSelectIndexPathWithSet({0}); },
         {0},
         {0},
         {2, 8},
         true},
    };
    for (const auto& s : steps) {
        my.shiftSelect = s.shift;
        s.act();
        EXPECT_EQ(my.selectSet(), s.selectSet) << s.what;
        EXPECT_EQ(v.gridSelected, s.grid) << s.what;
        EXPECT_EQ(v.listSelected, s.list) << s.what;
        EXPECT_EQ(v.enabled(B::Delete), s.deleteOn) << s.what;
    }
    my.shiftSelect = false;
    EXPECT_TRUE(v.listEditable.at(2));  // one row proposed alone in a folder
    // Only grid selection marks the rows; leaving the view clears them.
    my.collectionViewDidSelectItems({1});
    EXPECT_TRUE(my.dataSource()[1]->isSelected);
    my.viewWillDisappear();
    EXPECT_TRUE(my.selectSet().empty());
    EXPECT_FALSE(my.dataSource()[1]->isSelected);
    EXPECT_TRUE(v.listSelected.empty());

    // The list's cells: a folder's size is empty, a file's texts come from the model.
    using C = VBM5BrowserViewController::Column;
    const size_t folder = indexOf(my.dataSource(), "c"), file = indexOf(my.dataSource(), "b.txt");
    EXPECT_EQ(my.listCellText(folder, C::Size), "");
    EXPECT_EQ(my.listCellText(folder, C::Type), "文件夹");
    EXPECT_FALSE(my.listCellText(folder, C::Time)->empty());
    EXPECT_EQ(my.listCellText(file, C::Name), "b.txt");
    EXPECT_FALSE(my.listCellText(file, C::Size)->empty());
    EXPECT_FALSE(my.listCellText(3, C::Name));
}

TEST_F(BrowserControllerTest, APasteGoesToTheFolderShownWhenTheUserAnswers) {
    putBoxFile("/drives/disk_a/from/a.txt", "a");
    putBoxFile("/drives/disk_a/to/x.txt", "x");
    putBoxFile("/drives/disk_a/later/y.txt", "y");
    VBM5DeviceEntity::sharedEntity().setDeviceVersion("1.25.3");
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my));
    my.loadDataWithPathString("/drives/disk_a/from");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 1 && !v.hud; }));
    // Search results and the disk list are not cut or copied.
    my.storeTaskInfosWithSelectSet({0}, "copy");
    ASSERT_EQ(my.clipboard().entries().size(), 1u);
    EXPECT_EQ(my.clipboard().entries()[0].fromPath, "/drives/disk_a/from/a.txt");

    my.loadDataWithPathString("/drives/disk_a/to");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 1 && !v.hud; }));
    EXPECT_EQ(my.httpRequestForTask(), VBBrowserClipboard::PasteResult::Asking);
    ASSERT_EQ(v.sameNameQuestions.size(), 1u);
    // The user moves on before answering: the folder shown then is the destination.
    my.loadDataWithPathString("/drives/disk_a/later");
    ASSERT_TRUE(waitUntil([&] { return my.dataSource().size() == 1 && !v.hud; }));
    Posts done("VBTaskCompleteNoti");
    v.sameNameQuestions[0](3);  // keep both
    EXPECT_EQ(v.taskWindowShows, 1);
    ASSERT_TRUE(pump([&] { return done.count == 1 && !v.hud && !my.streamId(); }));
    EXPECT_TRUE(std::filesystem::exists(box->localPath("/drives/disk_a/later/a.txt")));
    EXPECT_FALSE(std::filesystem::exists(box->localPath("/drives/disk_a/to/a.txt")));
    // The batch's end empties my space's clipboard, closes its task window and reads the
    // folder again.
    EXPECT_TRUE(my.clipboard().empty());
    EXPECT_EQ(v.taskWindowCloses, 1);
    auto shown = names(my.dataSource());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"a.txt", "y.txt"}));
}

namespace {

// One folder at two sizes, listed by the box in a shuffled order in pages of 200: 451 entries,
// and in the slow suite 100,000; Latin, digit, symbol and Chinese names, sizes with ties.
struct FolderSize {
    const char* name;
    size_t entries;  // files and folders, without the set-aside copy
    size_t folders;
};

class BrowserFolderTest : public BrowserControllerTest,
                          public ::testing::WithParamInterface<FolderSize> {
  protected:
    void adjustBox(boxsim::BoxSim::Config& c) override { c.listOrderSeed = 20; }
    void SetUp() override {
        BrowserControllerTest::SetUp();
        // Listings straight from the box, object by object (the recorder answers only whole).
        VBRequestAgent::sharedAgent().setBaseUrl(
            "http://127.0.0.1:" + std::to_string(box->httpPort()) + "/rest/");
    }
    void makeFolder(const std::string& boxPath) {
        static const char* kPrefixes[] = {"file", "9", "_", "文件", "中", "国", "Zeta", "#"};
        const auto dir = box->localPath(boxPath);
        std::filesystem::create_directories(dir);
        for (size_t i = 0; i < GetParam().entries - GetParam().folders; ++i) {
            std::ofstream(dir / (kPrefixes[i % 8] + std::to_string(i) + ".txt"))
                << std::string(i % 5, 'x');
        }
        for (size_t i = 0; i < GetParam().folders; ++i) {
            std::filesystem::create_directories(dir / ("目录" + std::to_string(i)));
        }
        std::ofstream(dir / "zz_temp") << "t";
    }
};

// The name groups of the files above: symbols, digits, Latin letters, then ideographs by the
// first letter of their reading (国 g, 文 w, 中 z).
int nameGroup(const std::string& name) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (c == '#' || c == '_') {
        return 0;
    }
    if (c >= '0' && c <= '9') {
        return 1;
    }
    if (c < 0x80) {
        return 2;
    }
    return name.rfind("国", 0) == 0 ? 3 : name.rfind("文", 0) == 0 ? 4 : 5;
}

}  // namespace

TEST_P(BrowserFolderTest, AFolderShowsItsFirstPageAtOnceAndTheRestWhenScrolledFar) {
    const FolderSize size = GetParam();
    const bool large = size.entries > 10000;
    const double patience = large ? 600 : 30;
    const std::string big = "/drives/disk_a/big";
    makeFolder(big);
    const size_t all = size.entries + 1;  // with the set-aside copy, never shown
    std::filesystem::create_directories(box->localPath("/drives/disk_a/empty"));
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my, patience));
    my.loadDataWithPathString(big);
    // The first page (200 entries, in the box's order) is shown as soon as it arrives.
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives/硬盘1(盘位1)/big"; }, patience));
    EXPECT_LE(my.dataSource().size(), 200u);
    const auto firstNames = names(my.dataSource());
    EXPECT_FALSE(std::is_sorted(firstNames.begin(), firstNames.end()));
    if (large) {
        EXPECT_TRUE(my.streamId());  // long before the box is done
    }
    ASSERT_TRUE(waitUntil([&] { return !v.hud && !my.streamId(); }, patience));
    // The cache list reaches the whole folder, which "count" stores.
    EXPECT_EQ(my.cacheDataSource().size(), all);
    ASSERT_EQ(my.model().fileListFromSuperPath(big)->size(), all);
    EXPECT_EQ(names(my.dataSource()), firstNames);

    // Sorted by name: folders first, then the files' groups. By size: ties by name.
    const auto rows = fileRowsOf(my.cacheDataSource());
    const auto byName = VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 1);
    const auto bySize = VBSpaceControlModel::classifyArrayForIsDirWithArray(rows, 5);
    ASSERT_EQ(byName.size(), all);
    ASSERT_EQ(bySize.size(), all);
    for (size_t i = 0; i < all; ++i) {
        ASSERT_EQ(byName[i]->isdir, i < size.folders) << i;
        ASSERT_EQ(bySize[i]->isdir, i < size.folders) << i;
    }
    for (size_t i = size.folders + 1; i < all; ++i) {
        ASSERT_LE(nameGroup(byName[i - 1]->fileName), nameGroup(byName[i]->fileName))
            << byName[i - 1]->fileName << " before " << byName[i]->fileName;
        const auto &a = *bySize[i - 1], &b = *bySize[i];
        ASSERT_TRUE(a.fileSize < b.fileSize ||
                    (a.fileSize == b.fileSize && a.fileName < b.fileName))
            << a.fileName << " before " << b.fileName;
    }
    EXPECT_EQ(nameGroup(byName[size.folders]->fileName), 0);
    EXPECT_EQ(byName.back()->fileName.substr(0, 3), "中");

    // A file deleted and a folder made while only the first page shows: the folder's cached
    // rows keep the rest of the folder.
    size_t victim = 0;
    while (asFileRow(my.dataSource()[victim])->isdir) {
        ++victim;
    }
    my.httpRequestForDeleteFileWithSelectIndexs({victim});
    ASSERT_TRUE(waitUntil([&] { return !v.alerts.empty() && !v.hud; }, patience));
    EXPECT_EQ(v.alerts, (std::vector<std::string>{"提醒/删除成功1个，失败0个/确定"}));
    EXPECT_EQ(my.model().fileListFromSuperPath(big)->size(), all - 1);
    my.createFileButtonClick();
    ASSERT_TRUE(waitUntil([&] { return !v.edits.empty() && !v.hud; }, patience));
    EXPECT_EQ(my.model().fileListFromSuperPath(big)->size(), all);
    EXPECT_EQ(my.cacheDataSource().size(), all);
    my.clearSelectStatus();
    v.alerts.clear();

    const size_t first = my.dataSource().size();
    my.collectionViewDidSelectItems({5});
    const VBRow selected = my.dataSource()[5];
    // Scrolling: below 0.7 of the range nothing changes, from there on all rows show (the
    // set-aside copy hidden), once, and the selection stays with its row.
    struct Scroll {
        double y, document, visible;
        size_t shown;
        int reloads;
    } scrolls[] = {
        {0, 1000, 1000, first, 0},     // a view that does not scroll, at its top
        {600, 1000, 100, first, 0},    // 0.67
        {630, 1000, 100, all - 1, 1},  // 0.7
        {700, 1000, 100, all - 1, 0}, {1000, 1000, 100, all - 1, 0},
    };
    for (const auto& s : scrolls) {
        const int before = v.reloads;
        my.boundsDidChange(s.y, s.document, s.visible);
        EXPECT_EQ(my.dataSource().size(), s.shown) << s.y;
        EXPECT_EQ(v.reloads - before, s.reloads) << s.y;
    }
    ASSERT_EQ(my.selectSet().size(), 1u);
    EXPECT_EQ(my.dataSource()[*my.selectSet().begin()], selected);

    // A visit shows the cached rows at once; the fresh first page then replaces them and
    // clears a selection made in between.
    my.loadDataWithPathString("/drives/disk_a/empty");
    ASSERT_TRUE(settle(v, my, patience));
    EXPECT_TRUE(my.dataSource().empty());
    EXPECT_TRUE(my.model().fileListFromSuperPath("/drives/disk_a/empty")->empty());
    const int reloads = v.reloads;
    my.loadDataWithPathString(big);
    EXPECT_EQ(my.dataSource().size(), all - 1);  // all of the cached folder
    EXPECT_FALSE(v.hud);
    my.collectionViewDidSelectItems({all / 2});
    ASSERT_TRUE(waitUntil([&] { return v.reloads > reloads + 1; }, patience));
    EXPECT_TRUE(my.selectSet().empty());
    EXPECT_FALSE(selected->isSelected);
    EXPECT_LE(my.dataSource().size(), 200u);
    ASSERT_TRUE(waitUntil([&] { return !v.hud && !my.streamId(); }, patience));
    EXPECT_EQ(my.model().fileListFromSuperPath(big)->size(), all);

    // Streams that end after their first page (35,000 bytes): one the user leaves stores
    // nothing; one the box cuts tells that the box is out of reach and keeps the rows shown.
    // Neither touches the folder's cached rows.
    Posts offline("kNotiNetworkOffline");
    struct Interruption {
        const char* what;
        boxsim::BoxSim::Fault fault;
        bool userLeaves;
    } interruptions[] = {
        {"the user leaves", boxsim::BoxSim::Fault::stallAfter("get_list", 35000), true},
        {"the box cuts it", boxsim::BoxSim::Fault::cutAfter("get_list", 35000), false},
    };
    for (const auto& c : interruptions) {
        const VBRowList cached = *my.model().fileListFromSuperPath(big);
        const int offlineBefore = offline.count;
        box->addFault(c.fault);
        my.refreshButtonClick();
        ASSERT_TRUE(waitUntil([&] { return !v.hud; }, patience)) << c.what;
        const auto shown = names(my.dataSource());
        EXPECT_LE(shown.size(), 200u) << c.what;
        EXPECT_FALSE(shown.empty()) << c.what;
        if (c.userLeaves) {
            ASSERT_TRUE(my.streamId()) << c.what;
            my.loadDataWithPathString("/drives/disk_a/empty");
            box->releaseStalls();
            clock->runUntil([] { return false; }, 0.3);
            EXPECT_TRUE(my.dataSource().empty()) << c.what;
        } else {
            ASSERT_TRUE(waitUntil([&] { return !my.streamId(); }, patience)) << c.what;
            EXPECT_EQ(names(my.dataSource()), shown) << c.what;
            EXPECT_TRUE(v.alerts.empty()) << c.what;
        }
        EXPECT_EQ(offline.count - offlineBefore, c.userLeaves ? 0 : 1) << c.what;
        EXPECT_EQ(*my.model().fileListFromSuperPath(big), cached) << c.what;
        box->clearFaults();
        if (c.userLeaves) {
            my.loadDataWithPathString(big);
            ASSERT_TRUE(waitUntil([&] { return !v.hud && !my.streamId(); }, patience));
        }
    }

    // A file deleted and a folder made while the rest of the folder is still on its way: the
    // end of the listing neither brings the file back nor loses the folder.
    box->addFault(boxsim::BoxSim::Fault::stallAfter("get_list", 35000));
    my.refreshButtonClick();
    ASSERT_TRUE(waitUntil([&] { return !v.hud; }, patience));
    ASSERT_TRUE(my.streamId());
    size_t doomed = 0;
    while (asFileRow(my.dataSource()[doomed])->isdir) {
        ++doomed;
    }
    const std::string doomedName = asFileRow(my.dataSource()[doomed])->fileName;
    my.httpRequestForDeleteFileWithSelectIndexs({doomed});
    ASSERT_TRUE(waitUntil([&] { return !v.alerts.empty() && !v.hud; }, patience));
    const size_t edits = v.edits.size();
    my.createFileButtonClick();
    ASSERT_TRUE(waitUntil([&] { return v.edits.size() > edits && !v.hud; }, patience));
    const std::string made = asFileRow(my.dataSource()[0])->fileName;
    box->releaseStalls();
    ASSERT_TRUE(waitUntil([&] { return !my.streamId(); }, patience));
    for (const VBRowList& list : {my.cacheDataSource(), *my.model().fileListFromSuperPath(big)}) {
        const auto n = names(list);
        EXPECT_EQ(n.size(), all);
        EXPECT_EQ(std::count(n.begin(), n.end(), doomedName), 0);
        EXPECT_EQ(std::count(n.begin(), n.end(), made), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BrowserFolderTest,
                         ::testing::Values(FolderSize{"Entries451", 450, 5},
                                           FolderSize{"HundredThousandSlow", 100000, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserControllerTest, BackOpensTheDiskItsCaptionNamesNotTheDiskOpenedLast) {
    putBoxFile("/drives/disk_a/x/a.txt", "a");
    putBoxFile("/drives/disk_b/y/b.txt", "b");
    scriptDisks(disk("disk_a", "mounted", "/drives/disk_a", R"(,"disk_nickname":"照片")") + "," +
                disk("disk_b", "mounted", "/drives/disk_b", R"(,"disk_nickname":"备份")"));
    // A record of the day: the disk lists' response times are counted on it.
    auto db = *plat::store::Database::openDefault();
    VBStaticInfoItem today;
    db->write([&] { db->addOrUpdate(today); });
    RecordingBrowserView v;
    VBM5MySpaceViewController my(v);
    my.viewDidLoad();
    ASSERT_TRUE(settle(v, my));
    ASSERT_EQ(names(my.dataSource()), (std::vector<std::string>{"disk_a", "disk_b"}));
    EXPECT_EQ(my.listCellText(0, VBM5BrowserViewController::Column::Name), "照片(盘位1)");

    my.openFolderAtIndex(0);
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives/照片(盘位1)" && !v.hud; }));
    my.openFolderAtIndex(indexOf(my.dataSource(), "x"));
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives/照片(盘位1)/x" && !v.hud; }));
    my.pathControlClick("/drives");
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives" && !v.hud; }));
    my.openFolderAtIndex(1);
    ASSERT_TRUE(waitUntil([&] { return v.shownPath == "/drives/备份(盘位2)" && !v.hud; }));
    EXPECT_EQ(my.currentDisk()->diskType, "disk_b");
    for (const char* shown : {"/drives", "/drives/照片(盘位1)/x"}) {
        my.backButtonClick();
        ASSERT_TRUE(waitUntil([&] { return v.shownPath == shown && !v.hud && !my.streamId(); }))
            << v.shownPath;
    }
    EXPECT_EQ(names(my.dataSource()), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(my.currentFolderBoxPath(), "/drives/disk_a/x");

    auto items = db->objects<VBStaticInfoItem>().all();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_GE(items[0].responseCount, 2);
}
