// The browsers' cut / copy / paste against boxsim, logged in over a mapped tunnel route (type 3:
// the box's ports reached on 127.0.0.1), the batches run by the real task manager and the
// same-name question answered in the real conflict window (offscreen).

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "browser/VBBrowserClipboard.h"
#include "browser/VBFolderListing.h"
#include "browser/VBSpaceControlModel.h"
#include "browser/VBThumbnailLoader.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/json/Text.h"
#include "platform/media/ImageCache.h"
#include "platform/media/ImageLoader.h"
#include "platform/store/Store.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBRequestParam.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/session/support/BoxRecorder.h"
#include "tools/boxsim/BoxSim.h"
#include "transfer/VBTaskControlManager.h"
#include "transfer/ui/VBRepeatFileWarnWindowController.h"

namespace {

using Seen = sessiontest::BoxRecorder::Seen;

// The browser's windows as the clipboard sees them: the task window is only counted; the
// same-name question opens the real conflict window, at the front and centred.
class WindowPresenter : public VBClipboardPresenter {
  public:
    void showTaskWindow() override { events.push_back("show task window"); }
    void closeTaskWindow() override { events.push_back("close task window"); }
    void askSameNameChoice(std::function<void(int64_t)> choose) override {
        events.push_back("ask");
        conflict = VBM5BaseWindowController::create<VBRepeatFileWarnWindowController>();
        conflict->setTypeBlock(std::move(choose));
        QWidget* w = conflict->window();
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            w->move(s->availableGeometry().center() - w->rect().center());
        }
        conflict->showWindow();
        w->raise();
        w->activateWindow();
    }
    // Presses a button of the open conflict window.
    void press(const char* button) {
        ASSERT_TRUE(conflict);
        auto* b = conflict->window()->findChild<QPushButton*>(button);
        ASSERT_TRUE(b) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    size_t count(const std::string& event) const {
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    std::vector<std::string> events;
    std::shared_ptr<VBRepeatFileWarnWindowController> conflict;
};

class ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        clock = std::make_unique<plat::testing::VirtualClock>();
        completeToken = plat::NotificationCenter::defaultCenter().addObserver(
            kVBTaskCompleteNoti, [this](const plat::Notification&) { ++batchesEnded; });
    }
    void TearDown() override {
        completeToken = plat::ObserverToken();
        clock.reset();  // the context (the task manager, the request layer) first
        if (recorder) {
            recorder->stop();
        }
        if (box) {
            box->stop();
        }
    }

    // Starts a box with this firmware and logs in to it the way a tunnel route does: the
    // route's local HTTPS port (here a recording relay to the box) on 127.0.0.1, the login
    // request, then the box's system information (its serial number and firmware version).
    void startBox(const std::string& firmware) {
        boxsim::BoxSim::Config cfg;
        cfg.root = std::filesystem::path(clock->home()) / "box";
        cfg.version = firmware;
        box = std::make_unique<boxsim::BoxSim>(cfg);
        std::string why;
        ASSERT_TRUE(box->start(&why)) << why;
        recorder = std::make_unique<sessiontest::BoxRecorder>(box->httpsPort(), true);
        ASSERT_TRUE(recorder->start());
        auto& url = VBURLEntity::sharedInstance();
        url.setConnectType(VBConnectTypeRado);
        url.setHttpPort(std::to_string(box->httpPort()));
        url.setHttpsPort(std::to_string(recorder->port()));
        VBRequestAgent::sharedAgent().prepareForBoxAddress("127.0.0.1", false);

        VBUserLoginParam login;
        login.action = "login";
        login.urlVersion = "1.1";
        login.userName = cfg.user;
        login.password = cfg.password;
        auto req = VBHttpRequest::request();
        req->method = VBHttpRequest::kMethodPost;
        req->path = "1.1/login?action=login";
        req->arguments = login.argumentDictionary();
        int64_t code = -1;
        VBHttpRequest::userLoginWithRequest(
            req, login,
            [&](std::shared_ptr<VBUserLoginResult> r) { code = r ? r->codeValue(-1) : -2; },
            [&](const plat::Error&) { code = -3; });
        ASSERT_TRUE(pump([&] { return code != -1; }));
        ASSERT_EQ(code, 0);
        ASSERT_FALSE(VBUserEntity::sharedEntity().accessToken().empty());

        VBRequestParam info;
        info.urlVersion = "1.0";
        info.action = "get_sys_info";
        bool got = false;
        VBHttpRequest::deviceInfoWithParam(
            info,
            [&](std::shared_ptr<VBDeviceInfoResult> r) {
                ASSERT_TRUE(r && r->version && r->serial_number);
                VBM5DeviceEntity::sharedEntity().setDeviceVersion(*r->version);
                VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(*r->serial_number);
                got = true;
            },
            [&](const plat::Error&) { got = true; });
        ASSERT_TRUE(pump([&] { return got; }));
        ASSERT_EQ(VBM5DeviceEntity::sharedEntity().deviceVersion(), firmware);
        serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
        ASSERT_EQ(serial, cfg.serial);
        VBDeviceRLMManager::defaultManager().setCurrentSn(serial);
        recorder->clear();
    }

    // Drives the main queue and virtual time (a quarter second a step) until `done`; bounded.
    bool pump(const std::function<bool()>& done, int steps = 400) {
        for (int i = 0; i < steps; ++i) {
            if (clock->runUntil(done, 0.03)) {
                return true;
            }
            clock->advance(0.25);
        }
        return done();
    }
    // Lets a few seconds of virtual time pass (for things that must not happen).
    void idle(double seconds) {
        for (double t = 0; t < seconds; t += 0.25) {
            clock->runUntil([] { return false; }, 0.01);
            clock->advance(0.25);
        }
    }

    void put(const std::string& boxPath, const std::string& bytes) {
        auto local = box->localPath(boxPath);
        ASSERT_FALSE(local.empty()) << boxPath;
        std::filesystem::create_directories(local.parent_path());
        std::ofstream(local, std::ios::binary) << bytes;
    }
    void mkdir(const std::string& boxPath) {
        std::filesystem::create_directories(box->localPath(boxPath));
    }
    std::string read(const std::string& boxPath) const {
        std::ifstream in(box->localPath(boxPath), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& boxPath) const {
        return std::filesystem::exists(box->localPath(boxPath));
    }
    std::vector<std::string> namesIn(const std::string& boxPath) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(box->localPath(boxPath))) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The rows of a folder as the browser lists them.
    VBFileRowList list(const std::string& folder) {
        VBFolderListing listing(model);
        VBFileRowList rows;
        bool done = false;
        listing.start(folder,
                      {nullptr,
                       [&](const VBFileRowList& r) {
                           rows = r;
                           done = true;
                       },
                       [&](int64_t) { done = true; }, [&](const plat::Error&) { done = true; }});
        EXPECT_TRUE(pump([&] { return done; }));
        return rows;
    }
    // The named rows of a listed folder, in the order named.
    VBFileRowList rows(const std::string& folder, const std::vector<std::string>& names) {
        VBFileRowList all = list(folder), out;
        for (const auto& n : names) {
            for (const auto& r : all) {
                if (r->fileName == n) {
                    out.push_back(r);
                }
            }
        }
        EXPECT_EQ(out.size(), names.size()) << folder;
        return out;
    }

    // The "task_list" of every "add_multi_task" the client sent, in order.
    std::vector<Json::Value> addedLists() const {
        std::vector<Json::Value> out;
        for (const auto& s : recorder->seen()) {
            if (s.target.find("action=add_multi_task") != std::string::npos) {
                auto body = plat::json::parse(s.body);
                out.push_back(body ? (*body)["task_list"] : Json::Value());
            }
        }
        return out;
    }
    // The wire entry whose "from" is `from` in a task list (null when none).
    static Json::Value entryFrom(const Json::Value& list, const std::string& from) {
        for (const auto& e : list) {
            if (e["from"].asString() == from) {
                return e;
            }
        }
        return Json::Value();
    }

    // --- thumbnails of the shared cache, as the browsers and the transfer rows leave them ---
    static std::string key(const std::string& boxPath) {
        return VBStringEncodeTool::stringEncode(boxPath);
    }
    void cacheThumbnail(const std::string& boxPath, const std::string& bytes, bool record) {
        plat::media::ImageCache::shared().store(serial, key(boxPath), bytes);
        if (record) {
            VBThumbnailKeyObject k(key(boxPath), serial);
            auto db = *plat::store::Database::openDefault();
            ASSERT_TRUE(db->write([&] { db->addOrUpdate(k); }));
        }
    }
    // The cache keys of what the image loader delivered for a picture or film address.
    static std::string pictureKey(const std::string& key) {
        return plat::media::ImageLoader::cacheKeyForUrl(
            VBThumbnailLoader::pictureThumbnailAddress(key));
    }
    static std::string filmKey(const std::string& key) {
        return plat::media::ImageLoader::cacheKeyForUrl(
            VBThumbnailLoader::filmThumbnailAddress(key, VBThumbnailViewKind::ListCell));
    }
    std::optional<std::string> cached(const std::string& cacheKey) {
        return plat::media::ImageCache::shared().fetch(serial, cacheKey);
    }
    int64_t records(const std::string& boxPath) {
        auto db = *plat::store::Database::openDefault();
        using plat::store::field;
        return db->objects<VBThumbnailKeyObject>()
            .where(field("itemID") == VBThumbnailKeyObject::itemIDFor(key(boxPath), serial))
            .count();
    }

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<sessiontest::BoxRecorder> recorder;
    std::string serial;
    VBSpaceControlModel model;
    int batchesEnded = 0;
    plat::ObserverToken completeToken;
};

// Cut and copy keep one entry per chosen row, in the order chosen; rows past the shown list,
// disk rows and an empty choice leave nothing, and an empty clipboard pastes nothing.
TEST(ClipboardStoreTest, CutAndCopyFillTheClipboardFromTheChosenRows) {
    plat::testing::VirtualClock clock;
    auto file = [](const std::string& name, uint64_t size, bool dir = false) {
        auto r = std::make_shared<VBFileInfoBean>();
        r->fileName = name;
        r->fileSize = size;
        r->isdir = dir;
        return r;
    };
    VBRowList shown = {file("a.jpg", 10), file("目录", 4096, true), file("c.txt", 30),
                       std::make_shared<VBDiskInfoBean>()};
    VBBrowserClipboard clip(VBBrowserClipboard::Space::MySpace);
    clip.storeSelection(shown, std::vector<int64_t>{2, 0, 9, -1, 3, 1}, "/drives/disk_a/d", "move");
    auto e = clip.entries();
    ASSERT_EQ(e.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, uint64_t>> want = {
        {"c.txt", "/drives/disk_a/d/c.txt", 30},
        {"a.jpg", "/drives/disk_a/d/a.jpg", 10},
        {"目录", "/drives/disk_a/d/目录", 4096}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(e[i].fileName, std::get<0>(want[i]));
        EXPECT_EQ(e[i].fromPath, std::get<1>(want[i]));
        EXPECT_EQ(e[i].totalSize, std::get<2>(want[i]));
        EXPECT_EQ(e[i].taskAction, "move");
        EXPECT_EQ(e[i].completeSize, 0u);
        EXPECT_TRUE(e[i].toPath.empty());
        EXPECT_TRUE(e[i].appTaskId.empty());
        EXPECT_EQ(e[i].mode, 0);
        EXPECT_EQ(e[i].type, 0);
    }
    // A copy replaces the cut.
    clip.storeSelection(shown, std::set<int64_t>{0}, "/drives/disk_a/d", "copy");
    ASSERT_EQ(clip.entries().size(), 1u);
    EXPECT_EQ(clip.entries()[0].taskAction, "copy");
    // Copy with nothing chosen empties it; paste then does nothing at all.
    clip.storeSelection(shown, std::vector<int64_t>{}, "/drives/disk_a/d", "copy");
    EXPECT_TRUE(clip.empty());
    WindowPresenter p;
    VBSpaceControlModel model;
    EXPECT_EQ(clip.paste([] { return std::string("/drives/disk_a/x"); }, "1.25.3", model, p),
              VBBrowserClipboard::PasteResult::Nothing);
    EXPECT_EQ(clip.paste([] { return std::string("/drives/disk_a/x"); }, "1.24.9", model, p),
              VBBrowserClipboard::PasteResult::Nothing);
    EXPECT_TRUE(p.events.empty());
    EXPECT_TRUE(VBTaskControlManager::sharedInstance().taskProcessList().empty());
}

// On firmware 1.25.3 the paste asks first; each answer reaches the box as its mode (with type
// 1) and the box's disk shows it. The destination is the folder shown when the user answers.
TEST_F(ClipboardTest, SameNameAnswersReachTheBoxAsTheirModes) {
    startBox("1.25.3");
    if (HasFatalFailure()) {
        return;
    }
    struct Case {
        const char* button;
        int64_t mode;
        // dst after the paste: a.jpg's bytes, and whether a numbered copy "a(1).jpg" exists
        const char* aAfter;
        bool numbered;
    };
    const Case cases[] = {
        {"keepBothButton", 0, "old a", true},
        {"replaceButton", 1, "new a", false},
        {"skipButton", 2, "old a", false},
    };
    put("/drives/disk_a/src/a.jpg", "new a");
    put("/drives/disk_a/src/b 文件.txt", "new b");
    mkdir("/drives/disk_a/elsewhere");
    VBBrowserClipboard clip(VBBrowserClipboard::Space::MySpace);
    clip.store(rows("/drives/disk_a/src", {"a.jpg", "b 文件.txt"}), "/drives/disk_a/src", "copy");
    bool savedPicture = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        const std::string dst = std::string("/drives/disk_a/dst-") + c.button;
        put(dst + "/a.jpg", "old a");
        recorder->clear();
        WindowPresenter p;
        std::string shown = "/drives/disk_a/elsewhere";
        const int ended = batchesEnded;
        ASSERT_EQ(clip.paste([&] { return shown; }, "1.25.3", model, p),
                  VBBrowserClipboard::PasteResult::Asking);
        ASSERT_EQ(p.events, std::vector<std::string>{"ask"});
        ASSERT_TRUE(p.conflict->window()->isVisible());
        if (!savedPicture) {
            savedPicture = true;
            EXPECT_FALSE(plat::ui::testing::saveArtifact(p.conflict->window(),
                                                         "browser_paste_same_name_window")
                             .empty());
        }
        // Nothing goes out while the question is open.
        idle(2);
        EXPECT_TRUE(addedLists().empty());
        // The user goes to the destination folder, then answers.
        shown = dst;
        p.press(c.button);
        EXPECT_FALSE(p.conflict->window()->isVisible());
        EXPECT_EQ(p.events, (std::vector<std::string>{"ask", "show task window"}));
        ASSERT_TRUE(pump([&] { return batchesEnded == ended + 1; }));

        auto lists = addedLists();
        ASSERT_EQ(lists.size(), 1u);
        ASSERT_EQ(lists[0].size(), 2u);
        for (const char* name : {"a.jpg", "b 文件.txt"}) {
            Json::Value e = entryFrom(lists[0], std::string("/drives/disk_a/src/") + name);
            ASSERT_TRUE(e.isObject()) << name;
            EXPECT_EQ(e["to"].asString(), dst + "/" + name);
            EXPECT_EQ(e["action"].asString(), "copy");
            ASSERT_TRUE(e["mode"].isIntegral());
            EXPECT_EQ(e["mode"].asInt64(), c.mode);
            ASSERT_TRUE(e["type"].isIntegral());
            EXPECT_EQ(e["type"].asInt64(), 1);
        }
        EXPECT_NE(lists[0][0]["atid"].asString(), lists[0][1]["atid"].asString());
        EXPECT_EQ(read(dst + "/a.jpg"), c.aAfter);
        EXPECT_EQ(has(dst + "/a(1).jpg"), c.numbered);
        if (c.numbered) {
            EXPECT_EQ(read(dst + "/a(1).jpg"), "new a");
        }
        EXPECT_EQ(read(dst + "/b 文件.txt"), "new b");
        EXPECT_EQ(namesIn("/drives/disk_a/elsewhere"), std::vector<std::string>{});
        // A copy leaves its sources; the clipboard stays for another paste (nothing ended it
        // here: no browser listens for the end in this test).
        EXPECT_EQ(read("/drives/disk_a/src/a.jpg"), "new a");
        EXPECT_EQ(clip.entries().size(), 2u);
    }
}

// Closing the conflict window pastes nothing; an answer that comes after the browser (its
// clipboard) is gone does nothing either. The clipboard is read when the user answers.
TEST_F(ClipboardTest, NoAnswerNoPasteAndTheClipboardIsReadAtTheAnswer) {
    startBox("1.25.3");
    if (HasFatalFailure()) {
        return;
    }
    put("/drives/disk_a/src/one.txt", "1");
    put("/drives/disk_a/src/two.txt", "2");
    mkdir("/drives/disk_a/dst");
    auto dst = [] { return std::string("/drives/disk_a/dst"); };

    auto clip = std::make_unique<VBBrowserClipboard>(VBBrowserClipboard::Space::ShareSpace);
    clip->store(rows("/drives/disk_a/src", {"one.txt"}), "/drives/disk_a/src", "copy");
    WindowPresenter closed;
    ASSERT_EQ(clip->paste(dst, "1.25.3", model, closed), VBBrowserClipboard::PasteResult::Asking);
    closed.conflict->close();
    EXPECT_FALSE(closed.conflict->window()->isVisible());

    WindowPresenter late;
    ASSERT_EQ(clip->paste(dst, "1.25.3", model, late), VBBrowserClipboard::PasteResult::Asking);
    clip.reset();
    late.press("keepBothButton");

    idle(3);
    EXPECT_TRUE(addedLists().empty());
    EXPECT_EQ(closed.count("show task window") + late.count("show task window"), 0u);
    EXPECT_TRUE(VBTaskControlManager::sharedInstance().taskProcessList().empty());
    EXPECT_EQ(namesIn("/drives/disk_a/dst"), std::vector<std::string>{});

    // My space's clipboard emptied by a batch end while the question is open: the answer
    // finds nothing to paste and sends nothing.
    VBBrowserClipboard mine(VBBrowserClipboard::Space::MySpace);
    mine.store(rows("/drives/disk_a/src", {"one.txt"}), "/drives/disk_a/src", "copy");
    WindowPresenter emptied;
    ASSERT_EQ(mine.paste(dst, "1.25.3", model, emptied), VBBrowserClipboard::PasteResult::Asking);
    mine.onBatchComplete(emptied, nullptr);
    emptied.press("replaceButton");
    idle(3);
    EXPECT_TRUE(addedLists().empty());
    EXPECT_EQ(emptied.events, (std::vector<std::string>{"ask", "close task window"}));

    // A cut made while the question is open is what the answer pastes.
    VBBrowserClipboard again(VBBrowserClipboard::Space::ShareSpace);
    again.store(rows("/drives/disk_a/src", {"one.txt"}), "/drives/disk_a/src", "copy");
    WindowPresenter p;
    ASSERT_EQ(again.paste(dst, "1.25.3", model, p), VBBrowserClipboard::PasteResult::Asking);
    again.store(rows("/drives/disk_a/src", {"two.txt"}), "/drives/disk_a/src", "move");
    p.press("skipButton");
    ASSERT_TRUE(pump([&] { return batchesEnded == 1; }));
    auto lists = addedLists();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0]["from"].asString(), "/drives/disk_a/src/two.txt");
    EXPECT_EQ(lists[0][0]["action"].asString(), "move");
    EXPECT_EQ(namesIn("/drives/disk_a/dst"), std::vector<std::string>{"two.txt"});
    EXPECT_FALSE(has("/drives/disk_a/src/two.txt"));
}

// On firmware 1.24.9 the paste goes at once, without "mode" and "type", and the cached
// thumbnails of pictures and films follow to the new paths (the sources keep theirs).
TEST_F(ClipboardTest, OlderFirmwarePastesAtOnceAndCarriesThumbnails) {
    startBox("1.24.9");
    if (HasFatalFailure()) {
        return;
    }
    put("/drives/disk_a/相册/p 1.jpg", "picture");
    put("/drives/disk_a/相册/q.png", "picture q");
    put("/drives/disk_a/相册/v.mp4", "film");
    put("/drives/disk_a/相册/t.txt", "text");
    put("/drives/disk_a/相册/none.jpg", "no thumbnail anywhere");
    mkdir("/drives/disk_a/目标");
    const std::string src = "/drives/disk_a/相册";
    const std::string dst = "/drives/disk_a/目标";
    // p 1.jpg under its key; q.png only under its loader address; v.mp4 under its film
    // address; t.txt has one under its key but is no picture.
    cacheThumbnail(src + "/p 1.jpg", "thumb p", true);
    plat::media::ImageCache::shared().store(serial, pictureKey(key(src + "/q.png")), "thumb q");
    plat::media::ImageCache::shared().store(serial, filmKey(key(src + "/v.mp4")), "thumb v");
    cacheThumbnail(src + "/t.txt", "thumb t", false);

    VBBrowserClipboard clip(VBBrowserClipboard::Space::MySpace);
    clip.store(rows(src, {"p 1.jpg", "q.png", "v.mp4", "t.txt", "none.jpg"}), src, "move");
    WindowPresenter p;
    ASSERT_EQ(clip.paste([&] { return dst; }, "1.24.9", model, p),
              VBBrowserClipboard::PasteResult::Started);
    EXPECT_EQ(p.events, std::vector<std::string>{"show task window"});
    EXPECT_FALSE(p.conflict);
    EXPECT_EQ(VBTaskControlManager::sharedInstance().taskProcessList().size(), 1u);
    // Carried as the batch was made.
    EXPECT_EQ(cached(key(dst + "/p 1.jpg")), "thumb p");
    EXPECT_EQ(cached(key(dst + "/q.png")), "thumb q");
    EXPECT_EQ(cached(key(dst + "/v.mp4")), "thumb v");
    EXPECT_FALSE(cached(key(dst + "/t.txt")));
    EXPECT_FALSE(cached(key(dst + "/none.jpg")));
    EXPECT_EQ(cached(key(src + "/p 1.jpg")), "thumb p");
    EXPECT_EQ(records(src + "/p 1.jpg"), 1);

    ASSERT_TRUE(pump([&] { return batchesEnded == 1; }));
    auto lists = addedLists();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 5u);
    for (const auto& e : lists[0]) {
        EXPECT_FALSE(e.isMember("mode")) << plat::json::write(e);
        EXPECT_FALSE(e.isMember("type")) << plat::json::write(e);
        EXPECT_EQ(e["action"].asString(), "move");
    }
    EXPECT_EQ(namesIn(dst),
              (std::vector<std::string>{"none.jpg", "p 1.jpg", "q.png", "t.txt", "v.mp4"}));
    EXPECT_EQ(namesIn(src), std::vector<std::string>{});
    EXPECT_EQ(read(dst + "/p 1.jpg"), "picture");
}

// An answered paste drops the cached thumbnails of moved sources (a folder's whole tree by its
// recorded keys) and, on "replace", those of the targets; a copy or another answer keeps them.
TEST_F(ClipboardTest, AnsweredPasteDropsThumbnailsOfMovedSourcesAndReplacedTargets) {
    startBox("1.25.3");
    if (HasFatalFailure()) {
        return;
    }
    struct Case {
        const char* action;
        const char* button;
        bool sourcesDropped;
        bool targetDropped;
    };
    const Case cases[] = {
        {"move", "keepBothButton", true, false},
        {"copy", "replaceButton", false, true},
        {"copy", "skipButton", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.button);
        const std::string src = "/drives/disk_a/s" + std::to_string(n);
        const std::string dst = "/drives/disk_a/d" + std::to_string(n);
        ++n;
        put(src + "/pic.jpg", "new pic");
        put(src + "/pic/in.jpg", "inside");
        put(src + "/picture.jpg", "not chosen");
        put(dst + "/pic.jpg", "old pic");
        cacheThumbnail(src + "/pic.jpg", "s", true);
        cacheThumbnail(src + "/pic/in.jpg", "s in", true);
        cacheThumbnail(src + "/picture.jpg", "s picture", true);
        cacheThumbnail(dst + "/pic.jpg", "d", true);
        const std::string file = VBThumbnailLoader::cacheFolder() + "/" +
                                 VBThumbnailLoader::cacheName(key(dst + "/pic.jpg"), serial);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << "downloaded";
        plat::media::ImageCache::shared().store(serial, pictureKey(key(dst + "/pic.jpg")), "url");

        VBBrowserClipboard clip(VBBrowserClipboard::Space::MySpace);
        clip.store(rows(src, {"pic.jpg", "pic"}), src, c.action);
        WindowPresenter p;
        const int ended = batchesEnded;
        ASSERT_EQ(clip.paste([&] { return dst; }, "1.25.3", model, p),
                  VBBrowserClipboard::PasteResult::Asking);
        p.press(c.button);
        ASSERT_TRUE(pump([&] { return batchesEnded == ended + 1; }));

        EXPECT_EQ(!cached(key(src + "/pic.jpg")), c.sourcesDropped);
        EXPECT_EQ(records(src + "/pic.jpg") == 0, c.sourcesDropped);
        EXPECT_EQ(!cached(key(src + "/pic/in.jpg")), c.sourcesDropped);
        EXPECT_EQ(records(src + "/pic/in.jpg") == 0, c.sourcesDropped);
        // The folder "pic" is a plain text prefix of "picture.jpg": the prefix purge takes it too.
        EXPECT_EQ(!cached(key(src + "/picture.jpg")), c.sourcesDropped);

        EXPECT_EQ(!cached(key(dst + "/pic.jpg")), c.targetDropped);
        EXPECT_EQ(records(dst + "/pic.jpg") == 0, c.targetDropped);
        EXPECT_EQ(!std::filesystem::exists(file), c.targetDropped);
        EXPECT_EQ(!cached(pictureKey(key(dst + "/pic.jpg"))), c.targetDropped);
        // Nothing is carried on an answered paste.
        EXPECT_FALSE(cached(key(dst + "/pic/in.jpg")));
    }
}

// The end of any batch empties my space's clipboard, closes its task window and reloads it;
// share space keeps its clipboard and window and refreshes its folder. The same clipboard
// pasted twice makes two batches with their own task ids.
TEST_F(ClipboardTest, BatchEndEmptiesMySpaceAndRefreshesShareSpace) {
    startBox("1.24.9");
    if (HasFatalFailure()) {
        return;
    }
    put("/drives/disk_a/m/mine.txt", "m");
    put("/drives/disk_a/s/shared.txt", "s");
    mkdir("/drives/disk_a/to1");
    mkdir("/drives/disk_a/to2");
    VBBrowserClipboard mine(VBBrowserClipboard::Space::MySpace);
    VBBrowserClipboard share(VBBrowserClipboard::Space::ShareSpace);
    VBSpaceControlModel shareModel;
    WindowPresenter myWindows, shareWindows;
    int myReloads = 0, shareReloads = 0;
    // What the two controllers do with the notice.
    auto& center = plat::NotificationCenter::defaultCenter();
    auto t1 = center.addObserver(kVBTaskCompleteNoti, [&](const plat::Notification&) {
        mine.onBatchComplete(myWindows, [&] { ++myReloads; });
    });
    auto t2 = center.addObserver(kVBTaskCompleteNoti, [&](const plat::Notification&) {
        share.onBatchComplete(shareWindows, [&] { ++shareReloads; });
    });

    mine.store(rows("/drives/disk_a/m", {"mine.txt"}), "/drives/disk_a/m", "copy");
    share.store(rows("/drives/disk_a/s", {"shared.txt"}), "/drives/disk_a/s", "copy");
    for (const char* to : {"/drives/disk_a/to1", "/drives/disk_a/to2"}) {
        ASSERT_EQ(share.paste([to] { return std::string(to); }, "1.24.9", shareModel, shareWindows),
                  VBBrowserClipboard::PasteResult::Started);
    }
    ASSERT_TRUE(pump([&] { return batchesEnded == 2; }));
    EXPECT_TRUE(mine.empty());
    EXPECT_EQ(myWindows.events,
              (std::vector<std::string>{"close task window", "close task window"}));
    EXPECT_EQ(myReloads, 2);
    EXPECT_EQ(share.entries().size(), 1u);
    EXPECT_EQ(shareWindows.events,
              (std::vector<std::string>{"show task window", "show task window"}));
    EXPECT_EQ(shareReloads, 2);
    auto lists = addedLists();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[0][0]["atid"].asString(), lists[1][0]["atid"].asString());
    EXPECT_EQ(read("/drives/disk_a/to1/shared.txt"), "s");
    EXPECT_EQ(read("/drives/disk_a/to2/shared.txt"), "s");
    // My space's emptied clipboard pastes nothing now.
    EXPECT_EQ(
        mine.paste([] { return std::string("/drives/disk_a/to1"); }, "1.24.9", model, myWindows),
        VBBrowserClipboard::PasteResult::Nothing);
}

// A paste whose "add_multi_task" fails (or is answered with something that is no reply) ends
// its batch like any other, and the next paste goes out and is done by the box.
TEST_F(ClipboardTest, FailedAddDoesNotBlockTheNextPaste) {
    startBox("1.25.3");
    if (HasFatalFailure()) {
        return;
    }
    struct Case {
        const char* name;
        boxsim::BoxSim::Fault fault;
    };
    const Case cases[] = {
        {"status 500", boxsim::BoxSim::Fault::status("add_multi_task", 500)},
        {"garbage", boxsim::BoxSim::Fault::garbage("add_multi_task")},
        {"refused", boxsim::BoxSim::Fault::code("add_multi_task", -1)},
    };
    put("/drives/disk_a/src/f.txt", "f");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failed = "/drives/disk_a/failed" + std::to_string(n);
        const std::string next = "/drives/disk_a/next" + std::to_string(n);
        ++n;
        mkdir(failed);
        mkdir(next);
        box->addFault(c.fault);
        VBBrowserClipboard clip(VBBrowserClipboard::Space::MySpace);
        std::string shown = failed;
        auto destination = [&] { return shown; };
        auto* conn = &plat::NotificationCenter::defaultCenter();
        WindowPresenter p;
        int reloads = 0;
        auto tok = conn->addObserver(kVBTaskCompleteNoti, [&](const plat::Notification&) {
            clip.onBatchComplete(p, [&] { ++reloads; });
        });
        const int ended = batchesEnded;
        clip.store(rows("/drives/disk_a/src", {"f.txt"}), "/drives/disk_a/src", "copy");
        ASSERT_EQ(clip.paste(destination, "1.25.3", model, p),
                  VBBrowserClipboard::PasteResult::Asking);
        p.press("keepBothButton");
        ASSERT_TRUE(pump([&] { return batchesEnded == ended + 1; }));
        EXPECT_TRUE(VBTaskControlManager::sharedInstance().taskProcessList().empty());
        EXPECT_EQ(namesIn(failed), std::vector<std::string>{});
        EXPECT_TRUE(clip.empty());  // my space's batch end, failed or not
        EXPECT_EQ(reloads, 1);

        // Copy again and paste into the next folder: it goes out and is done.
        shown = next;
        clip.store(rows("/drives/disk_a/src", {"f.txt"}), "/drives/disk_a/src", "copy");
        ASSERT_EQ(clip.paste(destination, "1.25.3", model, p),
                  VBBrowserClipboard::PasteResult::Asking);
        p.press("keepBothButton");
        ASSERT_TRUE(pump([&] { return batchesEnded == ended + 2; }));
        EXPECT_EQ(read(next + "/f.txt"), "f");
        EXPECT_EQ(addedLists().size(), 2u * static_cast<size_t>(n));
    }
}

}  // namespace
