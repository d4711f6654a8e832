/*
 * Builds the setting in which each browser UI test runs, then drives and inspects it. SetUp fills
 * the shared user, device and URL entities from the simulated box, then makes the dialog script,
 * workspace, transfer controller and host window. The two panes join that one window on first use.
 * Tests wait through pump and pass, which alternate main-queue work with steps of the virtual
 * clock. Results can be checked from several sides: the rows a pane holds, the files on the box's
 * disk, the recorded requests and the stored transfer records.
 */
#include "tests/browser/ui/BrowserUiFixture.h"
#include "tests/transfer/support/StoredRecords.h"

#include <openssl/evp.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/store/Store.h"
#include "platform/ui/testing/UiTesting.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"

namespace browseruitest {

namespace fs = std::filesystem;

// Each byte becomes two digits with a leading zero, so 0x0a gives "0a"; b has room for those two
// and the terminator. n receives the digest length, 32 for SHA-256.
std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// A file that cannot be opened reads as "", the same as an empty one; use boxHas to tell the two
// apart on the box.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// isVisible is the action's own flag, so the menu need not be on screen. Disabled entries are
// listed too.
std::vector<std::string> visibleEntries(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
        if (!a->isVisible() || a->isSeparator()) {
            continue;
        }
        out.push_back(a->menu() ? a->menu()->objectName().toStdString()
                                : a->objectName().toStdString());
    }
    return out;
}

// The order matters: widgets need the application, and the box, recorder, clock and serial used
// below come from RestFixture.
void BrowserUiFixture::SetUp() {
    plat::ui::testing::ensureApplication();
    RestFixture::SetUp();
    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    fs::create_directories(downloads());
    user.setDownloadPath(downloads());
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    // Waits until the device record is stored, so that later reads find it.
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeRado);
    url.setHttpPort(std::to_string(box->httpPort()));
    url.setHttpsPort(std::to_string(box->httpsPort()));
    // REST goes to the recorder's address; without this requested() would have nothing to report.
    url.setUrl(recorder->baseUrl());
    VBUploadFileRequest::setTimeoutSeconds(30);
    dialogs = std::make_unique<plat::ui::testing::DialogScript>(
        [](const std::string& what) { ADD_FAILURE() << "unexpected dialog: " << what; });
    workspace = std::make_shared<plat::FakeWorkspace>();
    plat::Workspace::install(workspace);
    transfers = std::make_unique<VBM5TransmitController>();
    // Answers at once, reading confirmAnswer when the question comes, so a test may change it
    // between two questions.
    transfers->setConfirmHook(
        [this](const std::string&, std::function<void(bool)> answer) { answer(confirmAnswer); });
    window = std::make_unique<QWidget>();
    window->setObjectName("testWindow");
    window->resize(1000, 700);
    new QVBoxLayout(window.get());
    window->layout()->setContentsMargins(0, 0, 0, 0);
}

// Takes things down from the users to what they use: the panes go before the window that hosts
// their views, and RestFixture, with the box and the clock, goes last. The HUD is dismissed only
// if one exists.
void BrowserUiFixture::TearDown() {
    if (KKProgressHUD::existingInstance()) {
        KKProgressHUD::dismiss();
    }
    my_.reset();
    share_.reset();
    window.reset();
    transfers.reset();
    dialogs.reset();
    RestFixture::TearDown();
}

// Only the first call builds the pane and hides the other one; later calls return it without
// changing which is visible. A failed wait is recorded with EXPECT, since ASSERT cannot be used in
// a function that returns a value.
VBM5MySpacePane& BrowserUiFixture::mySpace() {
    if (!my_) {
        my_ = VBM5BaseViewController::create<VBM5MySpacePane>();
        window->layout()->addWidget(my_->view());
        if (share_) {
            share_->view()->hide();
        }
        show();
        my_->controller().setupMouseRightMenuShow(true);
        EXPECT_TRUE(pump([&] { return settled(*my_) && !my_->controller().dataSource().empty(); }));
        paint(window.get());
    }
    return *my_;
}

VBM5ShareSpacePane& BrowserUiFixture::shareSpace() {
    if (!share_) {
        share_ = VBM5BaseViewController::create<VBM5ShareSpacePane>();
        window->layout()->addWidget(share_->view());
        if (my_) {
            my_->view()->hide();
            my_->controller().setupMouseRightMenuShow(false);
        }
        show();
        share_->controller().setupMouseRightMenuShow(true);
        // Waits for the root path instead of for rows, so a share space with nothing in it is
        // ready too.
        EXPECT_TRUE(pump(
            [&] { return settled(*share_) && !share_->shareSpace().shareRootPath().empty(); }));
        paint(window.get());
    }
    return *share_;
}

void BrowserUiFixture::show() {
    window->show();
    // The window is the active one, so the views and their editors keep the focus.
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
}

// Each step gives queued work up to 0.03 s, then advances virtual time by 0.25 s. The default 800
// steps thus cover 200 virtual seconds in about 24 s of waiting. The last call to done sees the
// effect of the final advance.
bool BrowserUiFixture::pump(const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (clock->runUntil(done, 0.03)) {
            return true;
        }
        clock->advance(0.25);
    }
    return done();
}

void BrowserUiFixture::pass(double seconds) {
    const double step = 0.05;
    // The tolerance keeps rounding in the summed steps from adding a tiny extra one. The last step
    // is cut to fit: 0.12 s runs as 0.05, 0.05 and 0.02.
    for (double t = 0; t + 1e-9 < seconds; t += step) {
        // The condition never holds, so arriving work gets the full slice before time moves.
        clock->runUntil([] { return false; }, 0.002);
        clock->advance(std::min(step, seconds - t));
    }
    clock->runUntilIdle();
}

// Grabbing forces layout and painting even if nothing was exposed; the picture is dropped. Events
// are processed again for whatever the painting posted.
void BrowserUiFixture::paint(QWidget* w) {
    QApplication::processEvents();
    clock->runUntilIdle();
    (void)w->grab();
    QApplication::processEvents();
}

bool BrowserUiFixture::hudShown() const {
    auto* hud = KKProgressHUD::existingInstance();
    return hud && hud->displaying();
}

bool BrowserUiFixture::settled(VBM5BrowserPane& pane) {
    return !hudShown() && !pane.controller().streamId();
}

void BrowserUiFixture::open(VBM5BrowserPane& pane, const std::string& boxPath) {
    pane.controller().loadDataWithPathString(boxPath);
    // The path is compared as well, because settled alone could still describe the previous
    // folder. A failure returns from open only, and the calling test goes on.
    ASSERT_TRUE(pump([&] {
        return settled(pane) && pane.controller().currentFolderBoxPath() == boxPath;
    })) << boxPath;
    paint(window.get());
}

// Disks appear by their diskType. Rows of any other kind are left out, so an index here equals the
// pane's row number only when no such row comes before it.
std::vector<std::string> BrowserUiFixture::shownNames(VBM5BrowserPane& pane) {
    std::vector<std::string> out;
    for (const auto& r : pane.controller().dataSource()) {
        if (auto f = asFileRow(r)) {
            out.push_back(f->fileName);
        } else if (auto d = asDiskRow(r)) {
            out.push_back(d->diskType);
        }
    }
    return out;
}

// With duplicate names the first one wins.
size_t BrowserUiFixture::rowOf(VBM5BrowserPane& pane, const std::string& name) {
    auto names = shownNames(pane);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::string::npos;
}

std::string BrowserUiFixture::makeLocal(const std::string& relative, const std::string& bytes) {
    const std::string path = clock->home() + "/local/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string BrowserUiFixture::boxFile(const std::string& boxPath) const {
    return readFile(box->localPath(boxPath).string());
}

bool BrowserUiFixture::boxHas(const std::string& boxPath) const {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present.
    return fs::exists(fs::symlink_status(box->localPath(boxPath), ec));
}

std::vector<std::string> BrowserUiFixture::requested(const std::string& action,
                                                     const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& s : recorder->seen()) {
        const auto q = s.target.find('?');
        if (q == std::string::npos) {
            continue;
        }
        QUrlQuery query(QString::fromStdString(s.target.substr(q + 1)));
        if (query.queryItemValue("action", QUrl::FullyDecoded).toStdString() != action) {
            continue;
        }
        // A matching request without this key adds "", so the result's size still counts the
        // requests.
        out.push_back(
            query.queryItemValue(QString::fromStdString(key), QUrl::FullyDecoded).toStdString());
    }
    return out;
}

// Gives 0 when there is no database. This reads stored records while transfersDone reads the
// controller's lists, so a test may need to wait for both.
size_t BrowserUiFixture::queuedUploads() const {
    auto db = vbtest::storedDatabase();
    using plat::store::field;
    return db ? db->objects<VBTransmittingItem>().where(field("isUpload") == true).all().size() : 0;
}

size_t BrowserUiFixture::queuedDownloads() const {
    auto db = vbtest::storedDatabase();
    using plat::store::field;
    return db ? db->objects<VBTransmittingItem>().where(field("isUpload") == false).all().size()
              : 0;
}

// Also true before anything has been queued, so check that a transfer was added first.
bool BrowserUiFixture::transfersDone() {
    return transfers->list(0).transmitItems.empty() && transfers->list(1).transmitItems.empty();
}

}  // namespace browseruitest
