#include "shell/ui/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <ctime>
#include <random>

#include "connect/ui/VBIPLoginWindowController.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaImages.h"
#include "platform/store/Store.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBHttpRequest.h"
#include "session/VBUserEntity.h"
#include "session/VBUserOperationItem.h"
#include "shell/CrashReporter.h"
#include "shell/UncaughtExceptionHandler.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "transfer/VBTransmitTrash.h"

namespace {

constexpr double kAutoBackupDelay = 5;

QString tr(const char* chinese) {
    return QString::fromUtf8(chinese);
}

}  // namespace

AppDelegate::AppDelegate() {
    VBAppDelegateBridge::shared().delegate = this;
}

AppDelegate::~AppDelegate() {
    for (auto& t : pending_) {
        t.cancel();
    }
    observers_.clear();
    movedAsideObserver_.reset();
    if (VBAppDelegateBridge::shared().delegate == this) {
        VBAppDelegateBridge::shared().delegate = nullptr;
    }
    if (trayIcon_) {
        trayIcon_->hide();
        trayIcon_->setContextMenu(nullptr);
    }
    trayIcon_.reset();
    if (dockerMenu_) {
        dockerMenu_->clear();
    }
}

void AppDelegate::registerObserver(const char* name, plat::NotificationCenter::Observer fn) {
    observers_.push_back(
        plat::NotificationCenter::defaultCenter().addObserver(name, std::move(fn)));
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. The record of an uncaught exception, and our crash reports for fatal signals.
    installUncaughtExceptionHandler();
    CrashReporter::install();
    // The stand-ins sent when a picture's or a film's own thumbnail cannot be made.
    plat::media::setPlaceholderImage(plat::media::Placeholder::Picture, ":/images/pic.png");
    plat::media::setPlaceholderImage(plat::media::Placeholder::Film, ":/images/vid.png");

    // 2.
    isPriority_ = false;

    // 3. Work that was running when the program last ended is forgotten.
    auto& defaults = plat::UserDefaults::standard();
    defaults.setInteger("currentUpload", 0);
    defaults.synchronize();
    defaults.removeObject("format_disk");

    // 4.
    registerObserver("confirmBackupTimeChanged", [this](const auto&) { configNewBackupTime(); });
    registerObserver("kNotiReconnectAndLogin",
                     [this](const auto&) { startTRVPSearchDeviceForAutoLoginForReconnect(); });
    registerObserver("hasBeenLogin", [this](const auto& n) { windowChanged(n); });
    registerObserver("backToLogin", [this](const auto&) { showLoginWindow(); });
    registerObserver("reloginForTimeout", [this](const auto&) { reLogin(); });

    // 5. The default database. A file that cannot be opened is moved aside and made anew by
    // the store; the user is told.
    movedAsideObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        plat::store::kStoreFileMovedAsideNotification,
        [this](const plat::Notification& n) { databaseMovedAside(n); });
    plat::store::Configuration config = plat::store::Configuration::defaultConfiguration();
    config.path = plat::paths::join(plat::paths::documents(), "Corvina4Mac.realm");
    config.schemaVersion = 18;
    plat::store::Configuration::setDefaultConfiguration(config);

    // 6.
    mainWindow_ = makeLoginWindowController();
    fileMainWC_ = VBM5BaseWindowController::create<VBM5AllFileWindowController>();

    // 7.
    auto& store = VBDeviceRLMManager::defaultManager();
    store.setIsRem(false);
    store.setIsAutoLogin(false);

    // 8. The remembered login: the last stored login of the current box whose user is the
    // current user, when the box itself is still remembered.
    std::string sn = store.currentSn();
    std::string user = store.currentUser();
    std::optional<VBUserRLMObj> matched;
    if (!sn.empty() && !user.empty()) {
        auto device = store.deviceInfoWithSn(sn);
        for (const auto& rec : store.userInfosWithSn(sn)) {
            if (rec.userName == user && device && device->serialNum == rec.serialNum) {
                matched = rec;
            }
        }
    }

    // 9.
    if (matched && matched->isAutoLogin) {
        startTRVPSearchDeviceForAutoLogin();
    } else {
        currentWindowVC_ = mainWindow_;
        showWindow(currentWindowVC_);
    }

    // 10.
    registerObserver("clearTempBackupFolder", [this](const auto&) { deleteTempBackupFolder(); });
    registerObserver("addFileObserver", [this](const auto& n) { addObserverPath(n); });
    registerObserver("removeBackupTask", [this](const auto& n) { removeObserverForBackupPath(n); });
    registerObserver("notiIsLogin", [this](const auto&) { actionIsLogin(); });

    // 11.
    countApplicationStart();
}

void AppDelegate::countApplicationStart() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    auto items = db->objects<VBUserOperationItem>().all();
    if (!items.empty()) {
        VBUserOperationItem last = items.back();
        plat::Status st = db->write([&] {
            last.appOpenCount += 1;
            db->addOrUpdate(last);
        });
        if (!st) {
            plat::logf("realm error : %s", st.error().describe().c_str());
        }
        return;
    }
    std::time_t t = std::chrono::system_clock::to_time_t(plat::wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    long year = local.tm_year + 1900;
    long month = local.tm_mon + 1;
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, 4);
    long day = 10 + pick(rd);
    char date[64];
    std::snprintf(date, sizeof date, "%ld-%02ld-%02ld", month == 12 ? year + 1 : year,
                  month == 12 ? 1L : month + 1, day);
    VBUserOperationItem item;
    item.appOpenCount = 1;
    item.appShareSpaceCount = 0;
    item.uploadDate = date;
    plat::Status st = db->write([&] { db->addOrUpdate(item); });
    if (!st) {
        plat::logf("realm error : %s", st.error().describe().c_str());
    }
}

void AppDelegate::databaseMovedAside(const plat::Notification& note) {
    std::string path = note.userInfo.string("path");
    std::string movedTo = note.userInfo.string("movedTo");
    plat::logf("database %s could not be opened; moved to %s", path.c_str(), movedTo.c_str());
    // The notice may come from a store queue; the alert belongs to the main thread.
    pending_.push_back(plat::mainQueue().async([path, movedTo] {
        plat::ui::Alert alert;
        alert.style = plat::ui::AlertStyle::Warning;
        alert.messageText = "本地数据库无法打开，已重新创建";
        alert.informativeText = "原文件已保存为：" + movedTo;
        alert.buttons = {"确定"};
        plat::ui::runModal(alert);
    }));
}

// --- window switching ---

void AppDelegate::windowChanged(const plat::Notification& note) {
    if (auto* wc = note.userInfo.get<std::shared_ptr<VBM5BaseWindowController>>("windowVC")) {
        currentWindowVC_ = *wc;
    } else if (auto* main =
                   note.userInfo.get<std::shared_ptr<VBM5AllFileWindowController>>("windowVC")) {
        currentWindowVC_ = *main;
    } else {
        plat::log("hasBeenLogin without a window controller");
    }
    pending_.push_back(plat::mainQueue().after(kAutoBackupDelay, [this] { autoBackup(); }));
}

void AppDelegate::showLoginWindow() {
    fileMainWC_.reset();
    if (auto& stop = VBAppDelegateBridge::shared().stopDuziva) {
        stop();
    }
    currentWindowVC_ = makeLoginWindowController();
    orderFront(currentWindowVC_);
    removeMenuItemsAfterLogout();
}

void AppDelegate::actionIsLogin() {
    if (ignoreMenu_) {
        ignoreMenu_ = false;
        return;
    }
    addMenuItemsAfterLogin();
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (currentWindowVC_) {
        currentWindowVC_->showWindow();
    }
    return true;
}

// --- dock menu ---

QMenu* AppDelegate::dockerMenu() {
    if (!dockerMenu_) {
        dockerMenu_ = std::make_unique<QMenu>();
        dockerMenu_->setObjectName("dockerMenu");
        dockerMenu_->setTitle(QApplication::applicationDisplayName() + "2");
    }
    return dockerMenu_.get();
}

QAction* AppDelegate::item(std::unique_ptr<QAction>& slot, const char* title) {
    if (!slot) {
        slot = std::make_unique<QAction>(tr(title));
    }
    return slot.get();
}

QAction* AppDelegate::userNameItem() {
    return item(userNameItem_, "用户名");
}
QAction* AppDelegate::paramSetItem() {
    return item(paramSetItem_, "参数设置");
}
QAction* AppDelegate::switchUserItem() {
    return item(switchUserItem_, "切换账号");
}
QAction* AppDelegate::switchDeviceItem() {
    return item(switchDeviceItem_, "切换设备");
}
QAction* AppDelegate::deviceInfoItem() {
    return item(deviceInfoItem_, "设备信息");
}
QAction* AppDelegate::aboutInfoItem() {
    return item(aboutInfoItem_, "关于");
}

void AppDelegate::addMenuItemsAfterLogin() {
    userNameItem()->setText(QString::fromStdString(VBUserEntity::sharedEntity().userName()));
    QMenu* menu = dockerMenu();
    for (QAction* a : {userNameItem(), paramSetItem(), switchUserItem(), switchDeviceItem(),
                       deviceInfoItem(), aboutInfoItem()}) {
        // Each item is in the menu at most once.
        if (!menu->actions().contains(a)) {
            menu->addAction(a);
        }
    }
}

void AppDelegate::removeMenuItemsAfterLogout() {
    QMenu* menu = dockerMenu();
    if (menu->actions().isEmpty()) {
        return;
    }
    for (QAction* a : {userNameItem(), paramSetItem(), switchUserItem(), switchDeviceItem(),
                       deviceInfoItem(), aboutInfoItem()}) {
        menu->removeAction(a);
    }
}

void AppDelegate::installTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        plat::log("no system tray: the dock menu is not shown");
        return;
    }
    trayIcon_ = std::make_unique<QSystemTrayIcon>(QIcon(plat::ui::applicationIcon()));
    trayIcon_->setToolTip(QApplication::applicationDisplayName());
    trayIcon_->setContextMenu(dockerMenu());
    trayIcon_->show();
}

// --- the login layer's operations ---

void AppDelegate::startTRVPSearchDeviceForAutoLogin() {
    if (auto& f = VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLogin) {
        f();
        return;
    }
    plat::log("automatic login is not available; showing the login window");
    currentWindowVC_ = mainWindow_;
    showWindow(currentWindowVC_);
}

void AppDelegate::startTRVPSearchDeviceForAutoLoginForReconnect() {
    reconnect_ = true;
    ignoreMenu_ = true;
    if (auto& f = VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLoginForReconnect) {
        f();
        return;
    }
    startTRVPSearchDeviceForAutoLogin();
}

void AppDelegate::reLogin() {
    reconnect_ = true;
    ignoreMenu_ = true;
    if (auto& f = VBAppDelegateBridge::shared().reLogin) {
        f();
        return;
    }
    plat::log("re-login is not available");
}

// --- the backup layer's operations ---

void AppDelegate::autoBackup() {}
void AppDelegate::configNewBackupTime() {}
// After every successful login. The backup folders' watchers and their set-aside copies come
// with the backup layer; the interrupted uploads' clean-up is the transfer layer's.
void AppDelegate::deleteTempBackupFolder() {
    vbtransfer::handleTransmitTrash();
}
void AppDelegate::addObserverPath(const plat::Notification&) {}
void AppDelegate::removeObserverForBackupPath(const plat::Notification&) {}

void AppDelegate::userNotificationCenterDidDeliverNotification() {
    autoBackup();
}

// --- state ---

void AppDelegate::setFileMainWC(std::shared_ptr<VBM5BaseWindowController> wc) {
    fileMainWC_ = std::move(wc);
}

void AppDelegate::setCurrentWindowVC(std::shared_ptr<VBM5BaseWindowController> wc) {
    currentWindowVC_ = std::move(wc);
}

VBHttpRequest& AppDelegate::loginRequest() {
    if (!loginRequest_) {
        loginRequest_ = VBHttpRequest::request();
    }
    return *loginRequest_;
}

std::shared_ptr<VBM5BaseWindowController> AppDelegate::makeMainWindowController(
    const std::string& userName) {
    auto wc = VBM5BaseWindowController::create<VBM5AllFileWindowController>();
    wc->setUserName(userName);
    return wc;
}

std::shared_ptr<VBM5BaseWindowController> AppDelegate::makeLoginWindowController() {
    return VBM5BaseWindowController::create<VBIPLoginWindowController>();
}

void AppDelegate::showWindow(const std::shared_ptr<VBM5BaseWindowController>& wc) {
    if (wc) {
        wc->showWindow();
    }
}

void AppDelegate::orderFront(const std::shared_ptr<VBM5BaseWindowController>& wc) {
    if (wc) {
        wc->orderFront();
    }
}

void AppDelegate::orderOut(const std::shared_ptr<VBM5BaseWindowController>& wc) {
    if (wc) {
        wc->orderOut();
    }
}
