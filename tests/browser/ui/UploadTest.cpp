// Uploads from the browsers through their widgets and the real transfer list against boxsim:
// drops, the open panel, folder trees, the batch HUD, refusals, the re-upload question, and the
// copies set aside on the box with their clean-up.

#include <sys/stat.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "browser/VBBrowserUpload.h"
#include "browser/VBDiskListOperation.h"
#include "browser/VBSetAsideCopy.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Store.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBTimeOperationTool.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"

namespace browseruitest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;

// Every "addTransmitTask" post: the box path of its upload and the virtual time it came.
class Posts {
  public:
    explicit Posts(plat::testing::VirtualClock& clock)
        : token_(plat::NotificationCenter::defaultCenter().addObserver(
              vbnote::kAddTransmitTask, [this, &clock](const plat::Notification& n) {
                  if (auto p = VBTransferTask::uploadIn(n)) {
                      paths.push_back(p->originPath);
                      times.push_back(clock.elapsed());
                      stamps.push_back(p->mtime);
                      suffixes.push_back(p->temp_suffix);
                  }
              })) {}
    std::vector<std::string> paths;
    std::vector<double> times;
    std::vector<std::string> stamps;    // the upload's modification stamp, as the box gets it
    std::vector<std::string> suffixes;  // its temporary file's suffix

  private:
    plat::ObserverToken token_;
};

class UploadTest : public BrowserUiFixture {
  protected:
    void SetUp() override {
        BrowserUiFixture::SetUp();
        putBoxFile("/drives/disk_a/up/.keep", "");
    }
    // Drags these URIs onto a view and drops them; true when the view took the drop.
    bool drop(QAbstractItemView* view, const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint at = view->viewport()->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &dropped);
        return dropped.isAccepted();
    }
    static QUrl url(const std::string& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    }
    // Waits until the box holds these files with these bytes, the list has nothing left to do
    // and no copy is kept on record.
    bool uploaded(const std::map<std::string, std::string>& files) {
        return pump(
            [&] {
                for (const auto& [boxPath, bytes] : files) {
                    if (boxFile(boxPath) != bytes) {
                        return false;
                    }
                }
                return transfersDone() && queuedUploads() == 0;
            },
            2000);
    }
    std::string hudText() {
        auto* hud = KKProgressHUD::existingInstance();
        return hud && hud->label() ? hud->label()->text().toStdString() : std::string();
    }
    // The upload list's rows by the box path of their upload.
    std::map<std::string, VBM5TransmitModelPtr> uploadRows() {
        std::map<std::string, VBM5TransmitModelPtr> rows;
        for (const auto& m : transfers->list(VBM5TransmitController::kUploading).transmitItems) {
            rows[m->uploadParam.originPath] = m;
        }
        return rows;
    }
    std::vector<std::string> copiesOnRecord(VBM5BrowserPane& p) {
        std::vector<std::string> out;
        for (const auto& c : p.controller().upload().setAsideCopies()) {
            out.push_back(c.boxPath);
        }
        return out;
    }
};

TEST_F(UploadTest, AFolderTreeIsMadeOnTheBoxAndItsFilesFollow150msApart) {
    const std::string root = clock->home() + "/local/tree";
    const std::string top = makeLocal("tree/top.txt", "top");
    const std::string x = makeLocal("tree/a/x.bin", std::string(70000, 'x'));
    const std::string deep = makeLocal("tree/a/b/deep.bin", std::string(123457, 'd'));
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    Posts posts(*clock);
    recorder->clear();
    ASSERT_TRUE(drop(p.collectionView, {url(root)}));
    ASSERT_TRUE(pump([&] { return posts.paths.size() == 3; }));
    EXPECT_EQ(requested("mkdir"),
              (std::vector<std::string>{"/drives/disk_a/up/tree/a", "/drives/disk_a/up/tree/a/b"}));
    // The walk's order: a folder before its contents, names in order.
    EXPECT_EQ(posts.paths, (std::vector<std::string>{"/drives/disk_a/up/tree/a/b/deep.bin",
                                                     "/drives/disk_a/up/tree/a/x.bin",
                                                     "/drives/disk_a/up/tree/top.txt"}));
    EXPECT_NEAR(posts.times[1] - posts.times[0], 0.15, 1e-6);
    EXPECT_NEAR(posts.times[2] - posts.times[1], 0.15, 1e-6);
    ASSERT_TRUE(uploaded({{"/drives/disk_a/up/tree/top.txt", readFile(top)},
                          {"/drives/disk_a/up/tree/a/x.bin", readFile(x)},
                          {"/drives/disk_a/up/tree/a/b/deep.bin", readFile(deep)}}));
    EXPECT_EQ(sha256(boxFile("/drives/disk_a/up/tree/a/b/deep.bin")), sha256(readFile(deep)));
    EXPECT_TRUE(copiesOnRecord(p).empty());
}

TEST_F(UploadTest, AFolderWithoutSubFoldersIsMadeItselfAndAnEmptyOneQueuesNothing) {
    const std::string flat = clock->home() + "/local/flat";
    makeLocal("flat/one.txt", "1");
    const std::string empty = clock->home() + "/local/empty";
    fs::create_directories(empty);
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    Posts posts(*clock);
    recorder->clear();
    p.controller().uploadWithURLs({flat, empty});
    ASSERT_TRUE(pump([&] { return requested("mkdir").size() == 2 && posts.paths.size() == 1; }));
    auto made = requested("mkdir");
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made,
              (std::vector<std::string>{"/drives/disk_a/up/empty", "/drives/disk_a/up/flat"}));
    EXPECT_EQ(posts.paths, (std::vector<std::string>{"/drives/disk_a/up/flat/one.txt"}));
    ASSERT_TRUE(uploaded({{"/drives/disk_a/up/flat/one.txt", "1"}}));
    EXPECT_TRUE(fs::is_directory(box->localPath("/drives/disk_a/up/empty")));
}

TEST_F(UploadTest, DropsGiveOneBatchInOrderAndOnlyLocalFilesOnlyWhileTheViewTakesThem) {
    const std::string a = makeLocal("d/a.txt", "a");
    const std::string b = makeLocal("d/b.txt", "bb");
    const std::string c = makeLocal("d/c.txt", "ccc");
    const std::string folder = clock->home() + "/local/d/folder";
    makeLocal("d/folder/in.txt", "in");
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    // What the grid hands to the browser, around the browser's own handler.
    std::vector<std::vector<std::string>> batches;
    auto& events = p.collectionView->events();
    auto original = events.destBlock;
    events.destBlock = [&](const std::vector<std::string>& urls) {
        batches.push_back(urls);
        original(urls);
    };
    Posts posts(*clock);
    ASSERT_TRUE(drop(p.collectionView, {url(a), url(b), url(c), url(folder)}));
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 4u);
    EXPECT_EQ(batches[0][0], url(a).toString().toStdString());
    EXPECT_EQ(batches[0][3], url(folder).toString().toStdString());
    ASSERT_TRUE(pump([&] { return posts.paths.size() == 4; }));
    std::sort(posts.paths.begin(), posts.paths.end());
    EXPECT_EQ(posts.paths, (std::vector<std::string>{
                               "/drives/disk_a/up/a.txt", "/drives/disk_a/up/b.txt",
                               "/drives/disk_a/up/c.txt", "/drives/disk_a/up/folder/in.txt"}));
    ASSERT_TRUE(uploaded({{"/drives/disk_a/up/a.txt", "a"},
                          {"/drives/disk_a/up/b.txt", "bb"},
                          {"/drives/disk_a/up/c.txt", "ccc"},
                          {"/drives/disk_a/up/folder/in.txt", "in"}}));

    // The transfer list in front: the views refuse drags; back to a browser: they take them.
    plat::NotificationCenter::defaultCenter().post("destOperationChanged", {},
                                                   {{"canBeDest", false}});
    const std::string d = makeLocal("d/d.txt", "d");
    EXPECT_FALSE(drop(p.collectionView, {url(d)}));
    EXPECT_FALSE(drop(p.tableView, {url(d)}));
    pass(2);
    EXPECT_EQ(posts.paths.size(), 4u);
    plat::NotificationCenter::defaultCenter().post("destOperationChanged", {},
                                                   {{"canBeDest", true}});

    // URIs of anything but local files are left out; with none left nothing happens at all.
    ASSERT_TRUE(drop(p.tableView, {QUrl("https://example.com/x.txt"), url(d),
                                   QUrl("mailto:someone@example.com")}));
    ASSERT_TRUE(pump([&] { return posts.paths.size() == 5; }));
    EXPECT_EQ(posts.paths.back(), "/drives/disk_a/up/d.txt");
    ASSERT_TRUE(drop(p.tableView, {QUrl("https://example.com/y.txt")}));
    pass(2);
    EXPECT_EQ(posts.paths.size(), 5u);
    EXPECT_FALSE(hudShown());
}

TEST_F(UploadTest, TheBatchHudClosesAfterOneFiveOrTenSecondsByTheNumberOfItems) {
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    for (auto [count, seconds] :
         {std::pair{19, 1.0}, std::pair{20, 5.0}, std::pair{99, 5.0}, std::pair{100, 10.0}}) {
        SCOPED_TRACE(count);
        // Items that vanished before they were taken: each is skipped, the HUD keeps its time.
        std::vector<std::string> gone;
        for (int i = 0; i < count; ++i) {
            gone.push_back(clock->home() + "/local/gone/" + std::to_string(i));
        }
        p.controller().uploadWithURLs(gone);
        EXPECT_TRUE(hudShown());
        pass(seconds - 0.1);
        EXPECT_TRUE(hudShown());
        pass(0.4);
        EXPECT_FALSE(hudShown());
    }
    EXPECT_EQ(queuedUploads(), 0u);
}

TEST_F(UploadTest, AnItemAlreadyQueuedByAnyoneIsRefusedAndTheRestGoesOn) {
    const std::string queued = makeLocal("q/queued.txt", "q");
    const std::string fresh = makeLocal("q/fresh.txt", "f");
    // Items that cannot be read: a link to nothing and a pipe.
    const std::string dangling = clock->home() + "/local/q/dangling.txt";
    fs::create_symlink(clock->home() + "/local/q/nothing", dangling);
    const std::string pipe = clock->home() + "/local/q/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    {
        // Another user's record on another box.
        VBTransmittingItem r;
        r.userName = "someone";
        r.serialNum = "VB5M99999";
        r.isUpload = true;
        r.localPath = queued;
        r.path = "%2Fdrives%2Fdisk_b%2Fqueued.txt";
        r.itemID = VBTransmittingItem::itemIDFor(r.userName, r.serialNum, r.path, true);
        auto db = vbtransfer::defaultDatabase();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->write([&] { db->add(r); }));
    }
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    Posts posts(*clock);
    p.controller().uploadWithURLs({queued, dangling, pipe, fresh});
    EXPECT_EQ(hudText(), "已添加过该任务，请勿重复添加");
    ASSERT_TRUE(pump([&] { return posts.paths.size() == 1; }));
    EXPECT_EQ(posts.paths, (std::vector<std::string>{"/drives/disk_a/up/fresh.txt"}));
    pass(2);
    EXPECT_EQ(posts.paths.size(), 1u);
}

// A batch large enough to be read ahead on a work queue is taken exactly as a small one: in
// its order, with what vanished or cannot be read skipped and what is queued already refused.
TEST_F(UploadTest, ALargeBatchIsReadAheadAndTakenInItsOrder) {
    box->addFault(Fault::stalled("upload"));  // every record stays while the test reads it
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    const std::string pipe = clock->home() + "/local/big/pipe";
    std::vector<std::string> items;
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        std::string name = std::to_string(1000 + (i * 7919) % 1000);
        name.insert(0, 1, 'f');
        name.append(".txt");
        if (i % 97 == 5) {
            items.push_back(clock->home() + "/local/big/gone-" + name);  // never made
        } else if (i == 300) {
            items.push_back(pipe);
        } else {
            items.push_back(makeLocal("big/" + name, name));
            if (i != 0) {
                expected.push_back("/drives/disk_a/up/" + name);
            }
        }
    }
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    {
        // The first item is queued already (a record of another box).
        VBTransmittingItem r;
        r.serialNum = "VB5M99999";
        r.isUpload = true;
        r.localPath = items[0];
        r.path = "%2Fdrives%2Fdisk_b%2Fbig.txt";
        r.itemID = VBTransmittingItem::itemIDFor(r.userName, r.serialNum, r.path, true);
        auto db = vbtransfer::defaultDatabase();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->write([&] { db->add(r); }));
    }
    Posts posts(*clock);
    const double before = VBTimeOperationTool::currentTimeStamp();
    p.controller().uploadWithURLs(items);
    ASSERT_TRUE(pump([&] { return posts.paths.size() >= expected.size(); }));
    pass(2);
    EXPECT_EQ(posts.paths, expected);
    // Each upload is stamped with the time it was posted, in seconds with six decimals ("%f"),
    // its temporary file suffixed alike.
    const double after = VBTimeOperationTool::currentTimeStamp();
    // Digits, a point and six digits. (No std::regex: GCC 12 warns inside it at -O1 with the
    // sanitizers, and warnings are errors.)
    auto sixDecimals = [](const std::string& s) {
        const auto point = s.find('.');
        auto digits = [](std::string_view d) {
            return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
        };
        return point != std::string::npos && digits(std::string_view(s).substr(0, point)) &&
               s.size() - point - 1 == 6 && digits(std::string_view(s).substr(point + 1));
    };
    for (size_t i = 0; i < posts.stamps.size(); ++i) {
        const std::string& stamp = posts.stamps[i];
        ASSERT_TRUE(sixDecimals(stamp)) << stamp;
        EXPECT_EQ(posts.suffixes[i], stamp);
        EXPECT_GE(std::stod(stamp), before - 1e-6);
        EXPECT_LE(std::stod(stamp), after + 1e-6);
    }
    // Each file's record is under this session's key of its encoded box path, with the stamp
    // of its post; its row has that path, stamp, local file and size.
    VBTransferRecordWriter::shared().flush();
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db);
    const auto rows = uploadRows();
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& path = expected[i];
        SCOPED_TRACE(path);
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string local = clock->home() + "/local/big/" + name;
        const std::string encoded = VBStringEncodeTool::stringEncode(path);
        const auto r = db->objectForPrimaryKey<VBTransmittingItem>(
            VBTransmittingItem::currentItemID(encoded, true));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->path, encoded);
        EXPECT_EQ(r->docName, name);
        EXPECT_EQ(r->localPath, local);
        EXPECT_EQ(r->originPath, path);
        EXPECT_EQ(r->mtime, posts.stamps[i]);
        EXPECT_EQ(r->temp_suffix, posts.stamps[i]);
        const auto row = rows.find(path);
        ASSERT_NE(row, rows.end());
        const VBM5TransmitModel& m = *row->second;
        EXPECT_EQ(m.docName, name);
        EXPECT_EQ(m.uploadParam.path, encoded);
        EXPECT_EQ(m.uploadParam.localPath, local);
        EXPECT_EQ(m.uploadParam.mtime, posts.stamps[i]);
        EXPECT_EQ(m.uploadParam.temp_suffix, posts.stamps[i]);
        EXPECT_EQ(m.uploadParam.append, "yes");
        EXPECT_EQ(m.uploadParam.enable_md5, "no");
        EXPECT_EQ(m.localSize, int64_t(name.size()));
    }
    box->clearFaults();
    box->releaseStalls();
}

// The main thread reads a run itself when its taking reaches one that no read-ahead block has
// started: the posts, records and rows are those the blocks would have given, each file once,
// in the batch's order, whichever blocks are held back.
TEST_F(UploadTest, RunsNoBlockStartedAreReadByTheMainThreadWithTheSamePosts) {
    box->addFault(Fault::stalled("upload"));
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    struct Case {
        const char* name;
        bool (*held)(size_t run);  // the runs whose block waits before it takes them
    };
    const Case cases[] = {
        {"all", [](size_t) { return true; }},
        {"odd", [](size_t run) { return run % 2 == 1; }},
        {"from2", [](size_t run) { return run >= 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> heldNow{0};
        VBBrowserUpload::setReadAheadGate([&, released](size_t run) {
            if (c.held(run)) {
                ++heldNow;
                released.wait_for(std::chrono::seconds(30));
                --heldNow;
            }
        });
        struct Reset {
            std::promise<void>& release;
            std::atomic<int>& heldNow;
            ~Reset() {
                release.set_value();
                VBBrowserUpload::setReadAheadGate(nullptr);
                for (int i = 0; i < 3000 && heldNow.load() > 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        } reset{release, heldNow};
        // Three runs and a part of one, a vanished file among them.
        std::vector<std::string> items;
        std::vector<std::string> expected;
        for (int i = 0; i < 700; ++i) {
            const std::string name = std::string(c.name) + "-" + std::to_string(i) + ".txt";
            if (i % 251 == 7) {
                items.push_back(clock->home() + "/local/held/gone-" + name);
                continue;
            }
            items.push_back(makeLocal("held/" + name, name));
            expected.push_back("/drives/disk_a/up/" + name);
        }
        Posts posts(*clock);
        p.controller().uploadWithURLs(items);
        ASSERT_TRUE(pump([&] { return posts.paths.size() >= expected.size(); }));
        pass(1);
        EXPECT_EQ(posts.paths, expected);
        VBTransferRecordWriter::shared().flush();
        auto db = vbtransfer::defaultDatabase();
        ASSERT_TRUE(db);
        const auto rows = uploadRows();
        for (size_t i = 0; i < expected.size() && i < posts.stamps.size(); ++i) {
            const std::string& path = expected[i];
            SCOPED_TRACE(path);
            const std::string name = path.substr(path.rfind('/') + 1);
            const std::string encoded = VBStringEncodeTool::stringEncode(path);
            const auto r = db->objectForPrimaryKey<VBTransmittingItem>(
                VBTransmittingItem::currentItemID(encoded, true));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->localPath, clock->home() + "/local/held/" + name);
            EXPECT_EQ(r->mtime, posts.stamps[i]);
            const auto row = rows.find(path);
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->second->uploadParam.path, encoded);
            EXPECT_EQ(row->second->uploadParam.mtime, posts.stamps[i]);
            EXPECT_EQ(row->second->localSize, int64_t(name.size()));
        }
    }
    box->clearFaults();
    box->releaseStalls();
}

TEST_F(UploadTest, TheReUploadQuestionWithItsCheckBox) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, bool>> answers;  // button (0 "是", 1 "否"), check box
        std::vector<bool> uploaded;                 // x1, x2, x3
    };
    const std::vector<Case> cases = {
        {"是 for all at the first", {{0, true}}, {true, true, true}},
        {"是, then 否 for all", {{0, false}, {1, true}}, {true, false, false}},
        {"否, 是, 否", {{1, false}, {0, false}, {1, false}}, {false, true, false}},
    };
    auto& p = mySpace();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/drives/disk_a/same" + std::to_string(round++);
        std::vector<std::string> locals;
        for (int i = 1; i <= 3; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, 1, 'x');
            name.append(".txt");
            putBoxFile(folder + "/" + name, "old " + name);
            locals.push_back(makeLocal(std::to_string(round) + "/" + name, "new " + name + "!"));
        }
        open(p, folder);
        for (auto [button, checked] : c.answers) {
            dialogs->answer(button, checked);
        }
        const size_t before = dialogs->shown().size();
        p.controller().uploadWithURLs(locals);
        ASSERT_TRUE(pump([&] { return dialogs->pendingAnswers() == 0; }));
        std::map<std::string, std::string> expected;
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string("x") + std::to_string(i + 1) + ".txt";
            expected[folder + "/" + name] =
                c.uploaded[size_t(i)] ? "new " + name + "!" : "old " + name;
        }
        ASSERT_TRUE(uploaded(expected));
        ASSERT_TRUE(pump([&] { return copiesOnRecord(p).empty(); }));
        pass(1);
        ASSERT_EQ(dialogs->shown().size() - before, c.answers.size());
        const auto& sheet = dialogs->shown()[before];
        EXPECT_EQ(sheet.kind, plat::ui::testing::ShownDialog::Kind::SheetAlert);
        EXPECT_EQ(sheet.alert.messageText, "提醒");
        EXPECT_EQ(sheet.alert.informativeText, "文件已上传完成，是否重新上传?");
        EXPECT_EQ(sheet.alert.buttons, (std::vector<std::string>{"是", "否"}));
        EXPECT_EQ(sheet.alert.checkboxTitle, "为当前所有冲突执行此操作");
        for (int i = 0; i < 3; ++i) {
            const std::string name = "x" + std::to_string(i + 1) + ".txt";
            EXPECT_EQ(boxFile(folder + "/" + name), (c.uploaded[size_t(i)] ? "new " : "old ") +
                                                        name + (c.uploaded[size_t(i)] ? "!" : ""))
                << name;
            // Set aside while it uploaded, deleted once no upload was left.
            EXPECT_FALSE(boxHas(folder + "/" + name + "_temp")) << name;
        }
        EXPECT_TRUE(copiesOnRecord(p).empty());
    }
}

TEST_F(UploadTest, ACopySetAsideComesBackWhenItsUploadIsStoppedOrAllAreCancelled) {
    const std::string big = makeLocal("big/movie.bin", std::string(4 << 20, 'n'));
    auto& p = mySpace();
    struct Case {
        const char* what;
        std::function<void()> stop;
    };
    auto stopRow = [&] {
        auto rows = transfers->list(0).transmitItems;
        ASSERT_EQ(rows.size(), 1u);
        transfers->rowFor(rows[0])->stopConfirmed();
    };
    auto cancelAll = [&] {
        plat::NotificationCenter::defaultCenter().post(vbnote::kCancelAllTransmit, {},
                                                       {{"status", int64_t(0)}});
    };
    int round = 0;
    for (const auto& c : {Case{"stop of the row", stopRow}, Case{"cancel of all", cancelAll}}) {
        SCOPED_TRACE(c.what);
        const std::string folder = "/drives/disk_a/stop" + std::to_string(round++);
        putBoxFile(folder + "/movie.bin", "the old film");
        open(p, folder);
        // The upload moves slowly enough to be stopped mid-way.
        box->addFault(Fault::rateLimited("upload", 256 << 10, -1));
        dialogs->answer(0);
        p.controller().uploadWithURLs({big});
        // Stopped once its upload runs (the copy is set aside by then).
        ASSERT_TRUE(pump([&] {
            const auto& rows = transfers->list(0).transmitItems;
            return !rows.empty() && rows[0]->bytesTransmitted > 0;
        }));
        ASSERT_TRUE(boxHas(folder + "/movie.bin_temp"));
        EXPECT_FALSE(boxHas(folder + "/movie.bin"));
        EXPECT_EQ(copiesOnRecord(p), (std::vector<std::string>{folder + "/movie.bin"}));
        c.stop();
        ASSERT_TRUE(
            pump([&] { return boxHas(folder + "/movie.bin") && copiesOnRecord(p).empty(); }));
        box->clearFaults();
        EXPECT_EQ(boxFile(folder + "/movie.bin"), "the old film");
        EXPECT_FALSE(boxHas(folder + "/movie.bin_temp"));
        ASSERT_TRUE(pump([&] { return transfersDone() && queuedUploads() == 0; }));
        box->clearJournal();
    }
}

TEST_F(UploadTest, AUsersOwnItemNamedLikeACopyIsNeverTouched) {
    auto& p = mySpace();
    const std::string folder = "/drives/disk_a/notes";
    putBoxFile(folder + "/notes_temp", "the user's own notes");
    putBoxFile(folder + "/plan", "old plan");
    putBoxFile(folder + "/plan_temp", "the user's own plan copy");
    open(p, folder);
    // My space hides names ending in "_temp": "notes" is new here and goes straight up.
    EXPECT_EQ(rowOf(p, "notes_temp"), std::string::npos);
    const std::string notes = makeLocal("n/notes", "new notes");
    const std::string plan = makeLocal("n/plan", "new plan");
    dialogs->answer(0);  // "plan" exists: set it aside and upload it again
    p.controller().uploadWithURLs({notes, plan});
    ASSERT_TRUE(pump([&] {
        return dialogs->pendingAnswers() == 0 && !requested("rename", "old_name").empty();
    }));
    ASSERT_TRUE(uploaded({{folder + "/notes", "new notes"}}));
    pass(2);
    EXPECT_EQ(boxFile(folder + "/notes"), "new notes");
    EXPECT_EQ(boxFile(folder + "/notes_temp"), "the user's own notes");
    // "plan_temp" was taken: the box refused the move and nothing of "plan" changed.
    EXPECT_EQ(boxFile(folder + "/plan"), "old plan");
    EXPECT_EQ(boxFile(folder + "/plan_temp"), "the user's own plan copy");
    EXPECT_TRUE(requested("delete").empty());
}

TEST_F(UploadTest, TheUploadButtonOpensThePanelOrRefusesAReadOnlyDisk) {
    auto& p = mySpace();
    open(p, "/drives/disk_a/up");
    const std::string one = makeLocal("panel/one.txt", "1");
    Posts posts(*clock);
    dialogs->choosePaths({one});
    p.uploadButton->click();
    ASSERT_TRUE(pump([&] { return posts.paths.size() == 1; }));
    EXPECT_EQ(dialogs->shown().back().kind, plat::ui::testing::ShownDialog::Kind::OpenPanel);
    EXPECT_TRUE(dialogs->shown().back().panel.canChooseDirectories);
    EXPECT_TRUE(dialogs->shown().back().panel.allowsMultipleSelection);
    dialogs->cancelPanel();
    p.uploadButton->click();
    pass(1);
    EXPECT_EQ(posts.paths.size(), 1u);

    // A disk that is not mounted read-write.
    auto disks = box->disks();
    for (auto& d : disks) {
        if (d.type == "disk_a") {
            d.status = "umount";
        }
    }
    box->setDisks(disks);
    p.controller().homeButtonClick();
    // The disk list shows from the cache at once; the box's fresh list follows.
    ASSERT_TRUE(pump([&] {
        return settled(p) && p.controller().shownPath() == "/drives" &&
               !VBDiskListOperation::supportReadWrite(p.controller().model(), "/drives/disk_a/up");
    }));
    open(p, "/drives/disk_a/up");
    dialogs->answer(0);
    p.uploadButton->setEnabled(true);
    p.uploadButton->click();
    ASSERT_EQ(dialogs->shown().back().alert.informativeText, "只读盘内无法上传文件");
    EXPECT_EQ(dialogs->shown().back().alert.messageText, "提醒");
}

}  // namespace
}  // namespace browseruitest
