// A client with the real browser and transfer stack, for the kill test of re-uploads: my space
// (with a window that answers every question "是") over the transfer list rebuilt from the
// records under $HOME. It shows the box folder and, when the list holds no upload, drops the
// local file on it; otherwise it starts all uploads. It runs until the list is empty and no copy
// set aside is left on record. The parent kills it with SIGKILL at chosen moments and starts a
// fresh one.
//
//   browser_upload_child <host> <http port> <https port> <token> <serial> <local file>
//                        <box folder>
//
// Exit: 0 the re-upload completed; 3 it failed; 2 bad arguments or no end within 600 s.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "browser/VBM5MySpaceViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTransferNotifications.h"

namespace {

// A browser window without widgets that answers "是" to every question.
class YesWindow : public VBM5BrowserView {
  public:
    bool hud = false;
    void reloadViews() override {}
    void reloadGrid() override {}
    void reloadRow(size_t) override {}
    void setShownPath(const std::string&) override {}
    void setButtonEnabled(Button, bool) override {}
    std::string searchText() const override { return {}; }
    void setSearchText(const std::string&) override {}
    void selectListRows(const std::set<size_t>&) override {}
    void deselectAllListRows() override {}
    void selectGridItems(const std::set<size_t>&) override {}
    void deselectGridItems(const std::set<size_t>&) override {}
    void setGridItemNameEditable(size_t, bool) override {}
    void setListCellNameEditable(size_t, bool) override {}
    void editName(size_t, size_t) override {}
    void showHUD(const std::string&) override { hud = true; }
    void dismissHUD() override { hud = false; }
    void showInfoAlert(const std::string&, const std::string&, const std::string&) override {}
    bool runWarningAlert(const std::string&, const std::string&, const std::string&,
                         const std::string&) override {
        return true;
    }
    void setContextMenuAttached(bool) override {}
    void showGridView(bool) override {}
    void setViewMenuTicks(bool) override {}
    void setSortMenuTicks(int) override {}
    void beginUploadPanel(std::function<void(std::vector<std::string>)>) override {}
    void beginSheet(const VBBrowserSheet&, std::function<void(int, bool)> done) override {
        plat::mainQueue().async([done] { done(0, false); });
    }
    void showTaskWindow() override {}
    void closeTaskWindow() override {}
    void askSameNameChoice(std::function<void(int64_t)>) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        return 2;
    }
    const std::string host = argv[1];
    const std::string httpPort = argv[2];
    const std::string httpsPort = argv[3];
    const std::string token = argv[4];
    const std::string serial = argv[5];
    const std::string local = argv[6];
    const std::string folder = argv[7];

    plat::testing::VirtualClock::Options options;
    options.freshHome = false;  // $HOME, chosen by the parent, keeps the records between runs
    plat::testing::VirtualClock clock(options);
    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(token);
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, host));
    devices.waitForWrites();
    const std::string base = "http://" + host + ":" + httpPort + "/rest/";
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeM2MRelay);
    url.setHttpPort(httpPort);
    url.setHttpsPort(httpsPort);
    url.setUrl(base);
    VBRequestAgent::sharedAgent().setBaseUrl(base);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    auto run = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            clock.runUntil(done, 0.02);
            clock.advance(0.05);
        }
        return true;
    };

    auto shutdown = std::make_shared<plat::FakeSystemShutdown>();
    VBM5TransmitController transfers(shutdown);
    YesWindow window;
    VBM5MySpaceViewController my(window);
    my.viewDidLoad();
    // The disk list, and copies of uploads lost with the last run back under their names.
    if (!run([&] { return !window.hud && !my.dataSource().empty() && !my.upload().busy(); })) {
        return 2;
    }
    my.loadDataWithPathString(folder);
    if (!run(
            [&] { return !window.hud && !my.streamId() && my.currentFolderBoxPath() == folder; })) {
        return 2;
    }
    auto& rows = transfers.list(0).transmitItems;
    if (rows.empty()) {
        my.uploadWithURLs({local});
        run([&] { return !rows.empty(); });
    } else {
        plat::NotificationCenter::defaultCenter().post(
            vbnote::kAllStartOrPause, {}, {{"status", int64_t(0)}, {"condition", int64_t(0)}});
    }
    const bool ended = run([&] {
        if (!rows.empty() && rows.front()->status == VBTransmitStatusFailed) {
            return true;
        }
        return rows.empty() && my.upload().setAsideCopies().empty();
    });
    if (!ended) {
        return 2;
    }
    return rows.empty() ? 0 : 3;
}
