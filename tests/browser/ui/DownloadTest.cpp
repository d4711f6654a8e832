// Downloads from the browsers through their widgets and the real transfer list against boxsim:
// the selection into the transfer list (refusals, the re-download question, folder trees, a
// file gone from the box, a walk that outlives the folder shown), download and open through the
// fake workspace, and what bad replies leave behind.

#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <map>

#include "session/VBStringEncodeTool.h"
#include "session/ui/KKProgressHUD.h"
#include "tests/browser/ui/BrowserUiFixture.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"

namespace browseruitest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;
using Canned = sessiontest::BoxRecorder::Canned;

// Every download posted to the transfer list.
class DownloadPosts {
  public:
    // The observer captures this, so the object has to stay where it was built. A test creates it
    // just before the action it watches, and then only posts from that moment on are counted.
    DownloadPosts()
        : token_(plat::NotificationCenter::defaultCenter().addObserver(
              vbnote::kAddTransmitTask, [this](const plat::Notification& n) {
                  // A notification that carries no download yields nothing here and is skipped, so
                  // params.size() counts downloads alone.
                  if (auto p = VBTransferTask::downloadIn(n)) {
                      params.push_back(*p);
                  }
              })) {}
    std::vector<VBDownloadFileParam> params;
    std::vector<std::string> relativePaths() const {
        std::vector<std::string> out;
        for (const auto& p : params) {
            out.push_back(p.relativePath);
        }
        // The order of the posts follows the folder walk and the replies, so the paths are sorted
        // and a test can compare them with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    // Declared after params on purpose of lifetime: the vector exists before the observer can
    // fire, and the token is destroyed before the vector the observer pushes into.
    plat::ObserverToken token_;
};

// Local paths in these helpers are relative to downloads() and start with a slash, because they
// are appended to it without a separator.
class DownloadTest : public BrowserUiFixture {
  protected:
    // Turns names into the row numbers the controller works with. The names have to be shown
    // already, since rowOf gives npos for one that is not, so open the folder and wait for its
    // rows first.
    void select(VBM5BrowserPane& p, const std::vector<std::string>& names) {
        std::set<size_t> rows;
        for (const auto& n : names) {
            rows.insert(rowOf(p, n));
        }
        p.controller().collectionViewDidSelectItems(rows);
    }
    // Waits until the local files hold these bytes and the list has nothing left to do.
    bool downloaded(const std::map<std::string, std::string>& files) {
        // Polls the disk and the transfer list together. Files that are not in the map are not
        // looked at, so a test that expects something to be absent has to check that itself; with
        // an empty map only the idle list counts.
        return pump(
            [&] {
                for (const auto& [relative, bytes] : files) {
                    if (local(relative) != bytes) {
                        return false;
                    }
                }
                // Matching bytes are not enough: the list may still be finishing a record or hold
                // another queued file, which could then disturb the next step of the test.
                return transfersDone() && queuedDownloads() == 0;
            },
            2000);
    }
    std::string local(const std::string& relative) { return readFile(downloads() + relative); }
    void writeLocal(const std::string& relative, const std::string& bytes) {
        // An ofstream does not create missing folders, so the parents are made first. The stream
        // is a temporary that closes at the end of its statement, so the bytes are on disk when
        // the helper returns.
        fs::create_directories(fs::path(downloads() + relative).parent_path());
        std::ofstream(downloads() + relative, std::ios::binary) << bytes;
    }
};

// Three files are selected while a record for f2 already sits in the database. The path alone
// makes f2 a duplicate, even under another user name, so f1 and f3 are posted and f2 is refused
// with a message.
TEST_F(DownloadTest, TheSelectionGoesToTheTransferListButAFileAlreadyQueued) {
    for (auto n : {"f1.txt", "f2.txt", "f3.txt"}) {
        putBoxFile(std::string("/drives/disk_a/dl/") + n, std::string("box ") + n);
    }
    {
        VBTransmittingItem r;  // another user's download of f2 (the same box path)
        r.userName = "someone";
        r.isUpload = false;
        r.path = VBStringEncodeTool::stringEncode("/drives/disk_a/dl/f2.txt");
        // The id is computed from the user, serial number and encoded path, so those fields have
        // to be set before this call.
        r.itemID = VBTransmittingItem::itemIDFor(r.userName, r.serialNum, r.path, false);
        auto db = vbtransfer::defaultDatabase();
        // The record must be stored before the click, because the click is what looks for
        // duplicates.
        ASSERT_TRUE(db->write([&] { db->add(r); }));
    }
    auto& p = mySpace();
    open(p, "/drives/disk_a/dl");
    DownloadPosts posts;
    select(p, {"f1.txt", "f2.txt", "f3.txt"});
    // QPushButton::click() does nothing on a disabled button, so without this check a disabled
    // button would only show up later as a missing message.
    ASSERT_TRUE(p.downloadButton->isEnabled());
    p.downloadButton->click();
    // Read straight after the click with no pumping between, so the refusal has to be on the HUD
    // by the time click() returns.
    EXPECT_EQ(KKProgressHUD::existingInstance()->label()->text().toStdString(),
              "已添加过该任务，请勿重复添加");
    // The button rests two seconds after each click.
    EXPECT_FALSE(p.downloadButton->isEnabled());
    ASSERT_TRUE(pump([&] { return posts.params.size() == 2; }));
    EXPECT_EQ(posts.relativePaths(), (std::vector<std::string>{"/f1.txt", "/f3.txt"}));
    // Half a second more than the button's two-second rest, so it must be enabled again.
    pass(2.5);
    EXPECT_TRUE(p.downloadButton->isEnabled());
    // The other user's record is not this list's; ours finish.
    ASSERT_TRUE(pump(
        [&] {
            return local("/f1.txt") == "box f1.txt" && local("/f3.txt") == "box f3.txt" &&
                   transfersDone();
        },
        2000));
    // Checked only after both other files are complete and the list is idle, when a wrongly queued
    // f2 would have had its chance to arrive.
    EXPECT_FALSE(fs::exists(downloads() + "/f2.txt"));
}

// Each of the three files exists on both sides with different bytes, so the local content
// afterwards tells whether it was fetched again. With 否, 是, 否 only k2 becomes \"box k2.txt\",
// while k1 and k3 stay \"mine\".
TEST_F(DownloadTest, AFileAlreadyDownloadedIsAskedAbout) {
    struct Case {
        const char* what;
        bool share;
        std::vector<std::string> answers;  // by title, for k1, k2, k3 in that order
        std::vector<bool> fetched;
    };
    // The share space offers 跳过 as a third button. It leaves out just the file asked about: after
    // 跳过 for k1 the questions for k2 and k3 still come, and 是 fetches k3.
    const std::vector<Case> cases = {
        {"my space: 否, 是, 否", false, {"否", "是", "否"}, {false, true, false}},
        {"share space: 跳过, 否, 是", true, {"跳过", "否", "是"}, {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = c.share ? "/drives/share/k" : "/drives/disk_a/k";
        for (auto n : {"k1.txt", "k2.txt", "k3.txt"}) {
            putBoxFile(folder + "/" + n, std::string("box ") + n);
            writeLocal(std::string("/") + n, "mine");
        }
        VBM5BrowserPane& p = c.share ? static_cast<VBM5BrowserPane&>(shareSpace())
                                     : static_cast<VBM5BrowserPane&>(mySpace());
        open(p, folder);
        // The answers are queued before the download starts, so that each question finds its
        // answer waiting when it appears.
        for (const auto& a : c.answers) {
            dialogs->answerTitled(a);
        }
        // The dialog record keeps growing over both cases, so this case's questions are counted
        // and indexed from here.
        const size_t before = dialogs->shown().size();
        select(p, {"k1.txt", "k2.txt", "k3.txt"});
        p.controller().downloadButtonClick();
        ASSERT_TRUE(pump([&] { return dialogs->pendingAnswers() == 0; }));
        std::map<std::string, std::string> fetched;
        for (int i = 0; i < 3; ++i) {
            const std::string n = "k" + std::to_string(i + 1) + ".txt";
            if (c.fetched[size_t(i)]) {
                fetched["/" + n] = "box " + n;
            }
        }
        // Waits only for the files answered with 是. The files answered otherwise are compared
        // further down, after two more seconds in which an unwanted download could still overwrite
        // them.
        ASSERT_TRUE(downloaded(fetched));
        pass(2);
        const auto& sheet = dialogs->shown()[before];
        EXPECT_EQ(sheet.alert.messageText, "提醒");
        EXPECT_EQ(sheet.alert.informativeText, "文件已下载完成，是否重新下载?");
        EXPECT_EQ(sheet.alert.buttons, c.share ? (std::vector<std::string>{"是", "否", "跳过"})
                                               : (std::vector<std::string>{"是", "否"}));
        EXPECT_EQ(dialogs->shown().size() - before, 3u);
        for (int i = 0; i < 3; ++i) {
            const std::string n = "k" + std::to_string(i + 1) + ".txt";
            EXPECT_EQ(local("/" + n), c.fetched[size_t(i)] ? "box " + n : "mine") << n;
        }
        p.controller().clearSelectStatus();
    }
}

// The relative path of each post starts at the selected folder, so pics/album/2020/a.jpg becomes
// /album/2020/a.jpg without the shown folder's own name.
TEST_F(DownloadTest, AFolderTreeIsRebuiltBelowTheDownloadFolder) {
    putBoxFile("/drives/disk_a/pics/album/2020/a.jpg", std::string(5000, 'a'));
    putBoxFile("/drives/disk_a/pics/album/2020/deeper/b.jpg", "b");
    putBoxFile("/drives/disk_a/pics/album/c.txt", "c");
    // putBoxFile writes files, so the empty folder is made directly in the box's storage. It leads
    // to no post, as three files give three posts, yet it must still appear locally.
    fs::create_directories(box->localPath("/drives/disk_a/pics/album/empty"));
    auto& p = mySpace();
    open(p, "/drives/disk_a/pics");
    DownloadPosts posts;
    select(p, {"album"});
    p.controller().downloadButtonClick();
    ASSERT_TRUE(pump([&] { return posts.params.size() == 3; }));
    EXPECT_EQ(posts.relativePaths(),
              (std::vector<std::string>{"/album/2020/a.jpg", "/album/2020/deeper/b.jpg",
                                        "/album/c.txt"}));
    ASSERT_TRUE(downloaded({{"/album/2020/a.jpg", std::string(5000, 'a')},
                            {"/album/2020/deeper/b.jpg", "b"},
                            {"/album/c.txt", "c"}}));
    EXPECT_TRUE(fs::is_directory(downloads() + "/album/empty"));
}

TEST_F(DownloadTest, AWalkKeepsThePathsOfTheFolderItStartedInWhenTheBrowserMovesOn) {
    putBoxFile("/drives/disk_a/start/deep/one/x.txt", "x");
    putBoxFile("/drives/disk_a/start/deep/y.txt", "y");
    putBoxFile("/drives/disk_a/elsewhere/z.txt", "z");
    auto& p = mySpace();
    open(p, "/drives/disk_a/start");
    DownloadPosts posts;
    // The walk's first listing is slow; meanwhile the user opens another folder.
    box->addFault(Fault::delayed("get_list", std::chrono::milliseconds(1500), 1));
    // The delay was added after the first open, so that listing did not use it up and the walk's
    // own get_list is the one held back.
    select(p, {"deep"});
    p.controller().downloadButtonClick();
    // Half a second is well inside the 1.5-second delay, so the browser changes folder while the
    // walk still waits for its first reply.
    pass(0.5);
    open(p, "/drives/disk_a/elsewhere");
    ASSERT_TRUE(pump([&] { return posts.params.size() == 2; }));
    // Had the walk read the shown folder when the reply came, these paths would be built from
    // elsewhere instead of start.
    EXPECT_EQ(posts.relativePaths(), (std::vector<std::string>{"/deep/one/x.txt", "/deep/y.txt"}));
    ASSERT_TRUE(downloaded({{"/deep/one/x.txt", "x"}, {"/deep/y.txt", "y"}}));
}

TEST_F(DownloadTest, AFileGoneFromTheBoxIsReportedAndTheFolderRefreshed) {
    putBoxFile("/drives/disk_a/gone/here.txt", "here");
    putBoxFile("/drives/disk_a/gone/lost.txt", "lost");
    auto& p = mySpace();
    open(p, "/drives/disk_a/gone");
    // Removed behind the browser's back after the listing, so the row is still there to be
    // selected although the box no longer has the file.
    fs::remove(box->localPath("/drives/disk_a/gone/lost.txt"));
    DownloadPosts posts;
    dialogs->answer(0);  // "取消"
    select(p, {"here.txt", "lost.txt"});
    p.controller().downloadButtonClick();
    // Both halves are needed: the missing file must have raised its dialog, and the other file of
    // the same selection must still be queued.
    ASSERT_TRUE(pump([&] { return dialogs->pendingAnswers() == 0 && posts.params.size() == 1; }));
    EXPECT_EQ(dialogs->shown().back().alert.informativeText, "文件不存在");
    EXPECT_EQ(dialogs->shown().back().alert.buttons, (std::vector<std::string>{"取消"}));
    // The test asks for no refresh itself; the row has to vanish because the failed download
    // reloaded the folder.
    ASSERT_TRUE(pump([&] { return settled(p) && rowOf(p, "lost.txt") == std::string::npos; }));
    EXPECT_NE(rowOf(p, "here.txt"), std::string::npos);
    ASSERT_TRUE(downloaded({{"/here.txt", "here"}}));
}

TEST_F(DownloadTest, NamesThatCannotBeLocalNamesAreLeftOut) {
    putBoxFile("/drives/disk_a/odd/ok.txt", "ok");
    auto& p = mySpace();
    open(p, "/drives/disk_a/odd");
    // The box lists a folder whose entries carry names no local file may have.
    recorder->setScript([](const sessiontest::BoxRecorder::Seen& s) -> std::optional<Canned> {
        // Only listings that mention evil are canned. Returning nothing for the rest leaves the
        // parent listing and the download itself to boxsim.
        if (s.target.find("action=get_list") == std::string::npos ||
            s.target.find("evil") == std::string::npos) {
            return std::nullopt;
        }
        // The name goes into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        auto entry = [](const char* name, int isdir) {
            return std::string(R"({"name":")") + name + R"(","isdir":)" + std::to_string(isdir) +
                   R"(,"size":2,"mtime":1,"ctime":1})";
        };
        // Of the six entries only fine.txt is a plain file name. Joined to /evil/, the name ../x
        // would resolve to /x directly in the download folder, which is one of the places checked
        // at the end.
        return Canned{200, "application/json",
                      R"({"code":0,"list":[)" + entry("..", 1) + "," + entry(".", 1) + "," +
                          entry("", 0) + "," + entry("a/b", 0) + "," + entry("../x", 0) + "," +
                          entry("fine.txt", 0) + R"(]}{"count":6})"};
    });
    // The folder and fine.txt really exist in the box, so the parent shows evil after the refresh
    // and the one accepted file can be downloaded.
    fs::create_directories(box->localPath("/drives/disk_a/odd/evil"));
    putBoxFile("/drives/disk_a/odd/evil/fine.txt", "fine");
    p.controller().refreshButtonClick();
    ASSERT_TRUE(pump([&] { return settled(p) && rowOf(p, "evil") != std::string::npos; }));
    DownloadPosts posts;
    select(p, {"evil"});
    p.controller().downloadButtonClick();
    ASSERT_TRUE(pump([&] { return posts.params.size() == 1; }));
    pass(2);
    // Counted again after two seconds, because the wait above ends at the first post and a second
    // one could follow it.
    ASSERT_EQ(posts.params.size(), 1u);
    EXPECT_EQ(posts.params[0].relativePath, "/evil/fine.txt");
    ASSERT_TRUE(downloaded({{"/evil/fine.txt", "fine"}}));
    // Nothing was made beside or above the download folder.
    EXPECT_FALSE(fs::exists(downloads() + "/x"));
    EXPECT_FALSE(fs::exists(clock->home() + "/x"));
}

TEST_F(DownloadTest, OpeningAFileDownloadsItAndHandsItToTheDesktop) {
    putBoxFile("/drives/disk_a/open/report.txt", "the report");
    putBoxFile("/drives/disk_a/open/song.mp3", "la la");
    writeLocal("/report.txt", "an older report");
    // The open has to create the folder before it can write, and any older local copy is gone with
    // it.
    fs::remove_all(downloads());  // made again by the download
    auto& p = mySpace();
    open(p, "/drives/disk_a/open");
    DownloadPosts posts;
    p.controller().doubleClickRowOrItemWithIndex(rowOf(p, "report.txt"));
    EXPECT_TRUE(hudShown());
    ASSERT_TRUE(pump([&] { return !workspace->opened().empty(); }));
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{downloads() + "/report.txt"}));
    EXPECT_EQ(local("/report.txt"), "the report");
    pass(0.5);
    EXPECT_FALSE(hudShown());
    // Music is queued for download instead.
    p.controller().doubleClickRowOrItemWithIndex(rowOf(p, "song.mp3"));
    // The observer was running before the report was opened, so a count of one, with the song in
    // it, also shows that opening a file does not go through the transfer list.
    ASSERT_TRUE(pump([&] { return posts.params.size() == 1; }));
    EXPECT_EQ(posts.params[0].relativePath, "/song.mp3");
    ASSERT_TRUE(downloaded({{"/song.mp3", "la la"}}));
    EXPECT_EQ(workspace->opened().size(), 1u);
}

TEST_F(DownloadTest, ABadReplyEndsTheHudAndKeepsTheUsersFileAndTheRows) {
    putBoxFile("/drives/disk_a/bad/report.txt", std::string(100000, 'r'));
    // Shortened so that the stalled case ends by timeout within the time the test waits.
    VBUploadFileRequest::setTimeoutSeconds(1);
    auto& p = mySpace();
    open(p, "/drives/disk_a/bad");
    struct Case {
        const char* what;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"cut", Fault::cutAfter("download", 1000)},
        {"5xx", Fault::status("download", 503)},
        {"stalled", Fault::stalled("download")},
        {"garbage", Fault::garbage("download")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeLocal("/report.txt", "mine");
        // Each case runs under its own fault; one left from the previous round could answer in its
        // place.
        box->clearFaults();
        box->addFault(c.fault);
        const auto rows = shownNames(p);
        p.controller().doubleClickRowOrItemWithIndex(rowOf(p, "report.txt"));
        // The failed open is over when the count of running opens is back to zero. The half second
        // after it lets the HUD go away before it is checked.
        ASSERT_TRUE(pump([&] { return p.controller().download().opensRunning() == 0; }));
        pass(0.5);
        EXPECT_FALSE(hudShown());
        EXPECT_EQ(local("/report.txt"), "mine");
        EXPECT_EQ(shownNames(p), rows);
        EXPECT_TRUE(workspace->opened().empty());
        for (const auto& e : fs::directory_iterator(downloads())) {
            EXPECT_EQ(e.path().filename(), "report.txt");  // no partial left behind
        }
        // Lets go of the connection that the stalled case holds in boxsim before the next round
        // starts.
        box->releaseStalls();
    }
}

TEST_F(DownloadTest, ShareSpaceTellsEachQueuedFileOnItsHud) {
    putBoxFile("/drives/share/docs/s.txt", "s");
    auto& p = shareSpace();
    open(p, "/drives/share/docs");
    DownloadPosts posts;
    select(p, {"s.txt"});
    p.downloadButton->click();
    ASSERT_TRUE(pump([&] { return posts.params.size() == 1; }));
    EXPECT_EQ(KKProgressHUD::existingInstance()->label()->text().toStdString(), "已添加到传输列表");
    EXPECT_TRUE(p.controller().download().isDownload());
    pass(1);
    EXPECT_FALSE(hudShown());
    // isDownload() goes with the HUD: it is true while the message for the queued file shows and
    // false once the HUD has gone.
    EXPECT_FALSE(p.controller().download().isDownload());
    ASSERT_TRUE(downloaded({{"/s.txt", "s"}}));
}

}  // namespace
}  // namespace browseruitest
