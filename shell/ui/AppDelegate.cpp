/*
 * Steers the application from launch to quit: it sets up handlers, database and windows, then
 * follows notifications that switch windows, fill the menus and start backups. currentWindowVC_ is
 * the shared state behind reopening, the close rule and the quit question. Quitting runs through
 * terminate(), which may put the end off and be called again by a timer once isPriority_ is set.
 * Delayed work goes through later(), so the destructor can cancel what still waits. Login and
 * route functions are looked up in VBAppDelegateBridge when needed and may be unset.
 */
#include "shell/ui/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <ctime>
#include <typeinfo>

#include "backup/VBBackupAppDelegate.h"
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
#include "shell/VBUserOperationUpload.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "shell/ui/VBM5ViewFactory.h"

namespace {

// Seconds between the "hasBeenLogin" notice and the automatic backup.
constexpr double kAutoBackupDelay = 5;
// Between "prepareForAppExit" (or the route's stop) and the end, and between the route's stop
// and the end.
constexpr double kQuitDelay = 5;

// The literals are UTF-8 and are shown as they stand; no translation is looked up.
QString tr(const char* chinese) {
    return QString::fromUtf8(chinese);
}

}  // namespace

// Sees every close of a window before the window does: the user's close of the window in front
// asks to quit when there is no tray to bring it back.
class AppDelegate::CloseWatcher : public QObject {
  public:
    explicit CloseWatcher(AppDelegate* owner) : owner_(owner) {}

  protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Close && obj->isWidgetType() &&
            owner_->windowInFrontClosing(obj)) {
            // Close events start out accepted, so without ignore() Qt would go on to close the
            // window although the event never reached it.
            event->ignore();
            return true;
        }
        return QObject::eventFilter(obj, event);
    }

  private:
    // Not owned. The delegate owns this watcher and removes it from the application before
    // destroying it.
    AppDelegate* owner_;
};

// Makes this object the one current() finds; the destructor takes it out again.
AppDelegate::AppDelegate() {
    VBAppDelegateBridge::shared().delegate = this;
}

// Runs `work` on the main queue after `seconds`, or as soon as the queue gets to it for zero or
// less. The handle stays in pending_ until the work starts, which lets the destructor cancel it;
// that matters because most callers capture `this`.
void AppDelegate::later(double seconds, std::function<void()> work) {
    std::lock_guard lock(pendingMutex_);
    const uint64_t id = ++nextPending_;
    auto run = [this, id, work = std::move(work)] {
        {
            // The lock covers the erase alone. The work may call later() itself, as the delayed
            // quit steps do, and would otherwise wait for a lock its own thread holds.
            std::lock_guard lock(pendingMutex_);
            pending_.erase(id);
        }
        work();
    };
    // The work cannot run before it is held: it takes the lock first.
    pending_[id] = seconds > 0 ? plat::mainQueue().after(seconds, std::move(run))
                               : plat::mainQueue().async(std::move(run));
}

size_t AppDelegate::pendingWork() const {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

// Null when no delegate is registered or the registered one is of another type.
AppDelegate* AppDelegate::current() {
    return dynamic_cast<AppDelegate*>(VBAppDelegateBridge::shared().delegate);
}

// Takes things down in dependency order: waiting work first, then the event filter and the
// observers, whose callbacks use this object, and the tray and menus last.
AppDelegate::~AppDelegate() {
    std::map<uint64_t, plat::TaskHandle> pending;
    {
        // Swapped out so that cancel() runs without the lock, which a task that is just starting
        // needs to erase its entry. Such a task then finds nothing to erase, which does no harm.
        std::lock_guard lock(pendingMutex_);
        pending.swap(pending_);
    }
    for (auto& [id, t] : pending) {
        t.cancel();
    }
    if (closeWatcher_ && qApp) {
        qApp->removeEventFilter(closeWatcher_.get());
    }
    closeWatcher_.reset();
    dockWindowsClosing_.reset();
    observers_.clear();
    movedAsideObserver_.reset();
    // Another delegate may have registered since; its entry must stay.
    if (VBAppDelegateBridge::shared().delegate == this) {
        VBAppDelegateBridge::shared().delegate = nullptr;
    }
    if (trayIcon_) {
        trayIcon_->hide();
        // QSystemTrayIcon does not own its context menu, so the two are parted before trayMenu_ is
        // destroyed.
        trayIcon_->setContextMenu(nullptr);
    }
    trayIcon_.reset();
    trayMenu_.reset();
    if (dockerMenu_) {
        // The dock actions have no parent and belong to this object's own pointers, so clear()
        // takes them out without deleting them.
        dockerMenu_->clear();
    }
}

// The returned registration is kept in observers_ until the destructor clears it.
void AppDelegate::registerObserver(const char* name, plat::NotificationCenter::Observer fn) {
    observers_.push_back(
        plat::NotificationCenter::defaultCenter().addObserver(name, std::move(fn)));
}

// The order of the steps counts. The moved-aside observer and the database configuration come
// before countApplicationStart() opens the default database, and both window controllers exist
// before the login decision, which may show one of them.
void AppDelegate::applicationDidFinishLaunching() {
    // 1. The record of an uncaught exception, and our crash reports for fatal signals.
    installUncaughtExceptionHandler();
    CrashReporter::install();
    // The stand-ins sent when a picture's or a film's own thumbnail cannot be made.
    plat::media::setPlaceholderImage(plat::media::Placeholder::Picture, ":/images/pic.png");
    plat::media::setPlaceholderImage(plat::media::Placeholder::Film, ":/images/vid.png");

    // 2.
    isPriority_ = false;
    // Closing the last window never ends the program by itself: the quit rule decides.
    if (qApp) {
        QApplication::setQuitOnLastWindowClosed(false);
        closeWatcher_ = std::make_unique<CloseWatcher>(this);
        // Set on the application object, the filter also sees the events of windows made later.
        qApp->installEventFilter(closeWatcher_.get());
    }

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
    // The daily backup reminder set before the program last ended goes on.
    backupOperations().restoreReminder();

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
            // There is no break, so a later match replaces an earlier one: with stored logins for
            // users A, B, A on this box and A current, the third is taken.
            if (rec.userName == user && device && device->serialNum == rec.serialNum) {
                matched = rec;
            }
        }
    }

    // 9.
    if (matched && matched->isAutoLogin) {
        // No window is chosen on this branch. The call hands over to the bridge's function or,
        // when there is none, shows mainWindow_ itself.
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

// Adds this launch to the last usage record, the same one VBUserOperationUpload::uploadIfDue()
// reads, or creates the first record. A database error is logged and the launch goes uncounted;
// starting the program does not depend on it.
void AppDelegate::countApplicationStart() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    auto items = db->objects<VBUserOperationItem>().all();
    if (!items.empty()) {
        // A copy is raised and written back, so a stored count of 4 becomes 5 while the upload day
        // stays as it was.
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
    VBUserOperationItem item;
    // This launch counts itself, hence 1 and not 0.
    item.appOpenCount = 1;
    item.appShareSpaceCount = 0;
    // The first upload: the 10th to 14th of next month.
    item.uploadDate = VBUserOperationUpload::nextUploadDate(plat::wallNow());
    plat::Status st = db->write([&] { db->addOrUpdate(item); });
    if (!st) {
        plat::logf("realm error : %s", st.error().describe().c_str());
    }
}

// Logs at once on whichever thread posted the notice. The alert goes through later(), so it is
// dropped if the delegate is destroyed first.
void AppDelegate::databaseMovedAside(const plat::Notification& note) {
    std::string path = note.userInfo.string("path");
    std::string movedTo = note.userInfo.string("movedTo");
    plat::logf("database %s could not be opened; moved to %s", path.c_str(), movedTo.c_str());
    // The notice may come from a store queue; the alert belongs to the main thread.
    later(0, [path, movedTo] {
        plat::ui::Alert alert;
        alert.style = plat::ui::AlertStyle::Warning;
        alert.messageText = "本地数据库无法打开，已重新创建";
        alert.informativeText = "原文件已保存为：" + movedTo;
        alert.buttons = {"确定"};
        plat::ui::runModal(alert);
    });
}

// --- window switching ---

void AppDelegate::windowChanged(const plat::Notification& note) {
    // A shared pointer to the base class and one to the file window are different types to get(),
    // so each is tried in turn.
    if (auto* wc = note.userInfo.get<std::shared_ptr<VBM5BaseWindowController>>("windowVC")) {
        currentWindowVC_ = *wc;
    } else if (auto* main =
                   note.userInfo.get<std::shared_ptr<VBM5AllFileWindowController>>("windowVC")) {
        currentWindowVC_ = *main;
    } else {
        plat::log("hasBeenLogin without a window controller");
    }
    // Scheduled even when the notice carried no window; currentWindowVC_ then keeps its earlier
    // value.
    later(kAutoBackupDelay, [this] { autoBackup(); });
}

// Used on "backToLogin". Drops the file window's controller, stops the route if the bridge can,
// and builds a fresh login controller instead of showing mainWindow_ again. The account items
// leave the menu last.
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
    // Reconnecting and logging in again set ignoreMenu_, so the next "notiIsLogin" is swallowed
    // once and leaves the menu as it is. The one after that updates it as usual.
    if (ignoreMenu_) {
        ignoreMenu_ = false;
        return;
    }
    addMenuItemsAfterLogin();
}

// Also serves a click on the tray icon and a second start of the program. Without a current window
// nothing is shown.
bool AppDelegate::applicationShouldHandleReopen() {
    if (currentWindowVC_) {
        currentWindowVC_->showWindow();
    }
    return true;
}

// --- dock menu ---

QMenu* AppDelegate::dockerMenu() {
    // Made empty on first use and then kept; the items come with the login. trayMenu() reads its
    // actions even where no dock shows it.
    if (!dockerMenu_) {
        dockerMenu_ = std::make_unique<QMenu>();
        dockerMenu_->setObjectName("dockerMenu");
        dockerMenu_->setTitle(QApplication::applicationDisplayName() + "2");
    }
    return dockerMenu_.get();
}

// Creates the action in `slot` on the first call and returns the same one afterwards, so a later
// `title` has no effect. The action is also the context of its connection, which therefore ends
// with it.
QAction* AppDelegate::item(std::unique_ptr<QAction>& slot, const char* title,
                           void (AppDelegate::*action)()) {
    if (!slot) {
        slot = std::make_unique<QAction>(tr(title));
        QObject::connect(slot.get(), &QAction::triggered, slot.get(),
                         [this, action] { (this->*action)(); });
    }
    return slot.get();
}

// The title here lasts until addMenuItemsAfterLogin() puts the user's name in its place.
QAction* AppDelegate::userNameItem() {
    return item(userNameItem_, "用户名", &AppDelegate::menuUserName);
}
QAction* AppDelegate::paramSetItem() {
    return item(paramSetItem_, "参数设置", &AppDelegate::menuParamSet);
}
QAction* AppDelegate::switchUserItem() {
    return item(switchUserItem_, "切换账号", &AppDelegate::menuSwitchUser);
}
QAction* AppDelegate::switchDeviceItem() {
    return item(switchDeviceItem_, "切换设备", &AppDelegate::menuSwitchDevice);
}
QAction* AppDelegate::deviceInfoItem() {
    return item(deviceInfoItem_, "设备信息", &AppDelegate::menuDeviceInfo);
}
QAction* AppDelegate::aboutInfoItem() {
    return item(aboutInfoItem_, "关于", &AppDelegate::menuAboutInfo);
}
QAction* AppDelegate::quitItem() {
    if (!quitItem_) {
        quitItem_ = std::make_unique<QAction>(tr("退出"));
        quitItem_->setObjectName("quitItem");
        // Not built with item(), which takes a method without parameters, while terminate() has
        // one for who is asking.
        QObject::connect(quitItem_.get(), &QAction::triggered, quitItem_.get(),
                         [this] { terminate(); });
    }
    return quitItem_.get();
}

QMenu* AppDelegate::trayMenu() {
    if (!trayMenu_) {
        trayMenu_ = std::make_unique<QMenu>();
        trayMenu_->setObjectName("trayMenu");
        // The dock items as they are now, then 退出.
        auto rebuild = [this] {
            // Deletes the separator, which the menu owns, but not the dock actions or 退出, which
            // this object owns. Rebuilding can therefore add the same actions again.
            trayMenu_->clear();
            trayMenu_->addActions(dockerMenu()->actions());
            if (!dockerMenu()->actions().isEmpty()) {
                trayMenu_->addSeparator();
            }
            trayMenu_->addAction(quitItem());
        };
        // Login and logout change the dock menu at other times, so the tray copy is brought up to
        // date each time it is about to open.
        QObject::connect(trayMenu_.get(), &QMenu::aboutToShow, trayMenu_.get(), rebuild);
        // Run once by hand so that the menu is not empty before it is first opened.
        rebuild();
    }
    return trayMenu_.get();
}

void AppDelegate::addMenuItemsAfterLogin() {
    // Set at each call, outside the check below, so a change of account shows the new name even
    // when the item is already in the menu.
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
        // removeAction() does not delete, so the same actions return at the next login.
        menu->removeAction(a);
    }
}

void AppDelegate::installTrayIcon() {
    // On this path trayIcon_ stays null, hasDockMenu() answers false, and windowInFrontClosing()
    // turns a close into a quit request.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        plat::log("no system tray: the dock menu is not shown; closing the window quits");
        return;
    }
    trayIcon_ = std::make_unique<QSystemTrayIcon>(QIcon(plat::ui::applicationIcon()));
    trayIcon_->setToolTip(QApplication::applicationDisplayName());
    trayIcon_->setContextMenu(trayMenu());
    QObject::connect(
        trayIcon_.get(), &QSystemTrayIcon::activated, trayIcon_.get(),
        [this](QSystemTrayIcon::ActivationReason why) {
            // A single or double click brings the window forward. Other activations are left
            // alone, among them the request for the context menu, which Qt opens itself.
            if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
                applicationShouldHandleReopen();
            }
        });
    trayIcon_->show();
}

bool AppDelegate::hasDockMenu() const {
    // An icon that exists but is hidden counts as no tray, since it could not bring the window
    // back either.
    return trayIcon_ && trayIcon_->isVisible();
}

// True tells the watcher to swallow the close. That applies to the window of currentWindowVC_
// alone: the about window opened from the menu, for example, fails the comparison and closes
// normally.
bool AppDelegate::windowInFrontClosing(QObject* window) {
    // Once the process ends, Qt's quit closes every window first: none may ask again (asking
    // would cancel the quit and start it over, for ever).
    if (endingProcess_ || hasDockMenu() || !currentWindowVC_ ||
        !currentWindowVC_->isWindowLoaded() || currentWindowVC_->window() != window ||
        currentWindowVC_->isClosingByProgram()) {
        return false;
    }
    // Without a tray nothing could bring the window back: closing it asks to quit, and the
    // window stays while the quit rule waits. Held with the delegate's other work, so it is
    // cancelled should the delegate go first.
    later(0, [this] { terminate(); });
    return true;
}

// --- quitting ---

bool AppDelegate::loginWindowInFront() const {
    // Exactly the login window's controller, not a subclass.
    return currentWindowVC_ && typeid(*currentWindowVC_) == typeid(VBIPLoginWindowController);
}

// Now lets terminate() end the process. Cancel means not yet: a timer will ask again, the question
// is still open, or the user declined. Once decided at second 0, a route alone stops at 0 and the
// program ends at 5; work alone is paused at 0 and the end is at 5; with both, work is paused at
// 0, the route stops at 5 and the end is at 10.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(QuitRequest who) {
    // isPriority_ means the end is already decided. The delayed terminate() passes here, and so
    // does any other request made during the wait, which then ends the program at once.
    if (isPriority_ || loginWindowInFront()) {
        return TerminateReply::Now;
    }
    auto& bridge = VBAppDelegateBridge::shared();
    // An unset bridge function counts as no route.
    const bool route = bridge.hasM2MRoute && bridge.hasM2MRoute();
    const bool work = VBM5AllFileWindowController::hasRunningWork();
    // Looks the function up when it runs, not when the quit is decided, because with running work
    // that is 5 seconds later.
    auto stopRoute = [] {
        if (auto& stop = VBAppDelegateBridge::shared().stopDuziva) {
            stop();
        }
    };
    if (!route && !work) {
        return TerminateReply::Now;
    }
    if (!work) {
        // b: the route stops at once, the program ends 5 seconds later.
        stopRoute();
        // Must be set before the delayed terminate() runs, or that call would go through the whole
        // decision again.
        isPriority_ = true;
        later(kQuitDelay, [this] { terminate(); });
        return TerminateReply::Cancel;
    }
    // a and c: work is paused first; with a route, the route stops 5 seconds later and the
    // program ends 5 seconds after that.
    auto decided = [this, route, stopRoute] {
        if (isPriority_) {
            return;  // decided meanwhile (a second request, or the session ended)
        }
        plat::NotificationCenter::defaultCenter().post("prepareForAppExit");
        isPriority_ = true;
        if (route) {
            later(kQuitDelay, [this, stopRoute] {
                stopRoute();
                later(kQuitDelay, [this] { terminate(); });
            });
        } else {
            later(kQuitDelay, [this] { terminate(); });
        }
    };
    // A system request skips the question but not the pause: work still gets its 5 seconds, and
    // the scheduled terminate() ends the program.
    if (who == QuitRequest::System) {
        decided();
        return TerminateReply::Cancel;
    }
    if (quitConfirmationOpen_) {
        // The question is on screen already: one is enough.
        return TerminateReply::Cancel;
    }
    // Set before the call: if an answer came before confirmLeave() returned, setting it afterwards
    // would leave it true for good and later user requests would go unanswered.
    quitConfirmationOpen_ = true;
    // May be null when no window has been loaded; the question is then asked for the whole
    // application.
    QWidget* window = currentWindowVC_ && currentWindowVC_->isWindowLoaded()
                          ? currentWindowVC_->window()
                          : nullptr;
    VBM5AllFileWindowController::confirmLeave(
        window,
        [this, decided] {
            quitConfirmationOpen_ = false;
            decided();
        },
        [this] { quitConfirmationOpen_ = false; });
    // 取消 leaves everything as it was; the next request asks again.
    if (!window || !window->isVisible()) {
        plat::log("quit confirmation: no window in front, asking application-modal");
    }
    return TerminateReply::Cancel;
}

// Runs right before the process ends, also on the ways out that had no separate route stop, such
// as quitting from the login window. After a delayed route stop it is the second call to
// stopDuziva in the same quit.
void AppDelegate::applicationWillTerminate() {
    if (auto& stop = VBAppDelegateBridge::shared().stopDuziva) {
        stop();
    }
}

// The common way out for 退出, signals, a second start with "--quit", a closed window without a
// tray, and the delayed quit steps. Anything but Now does nothing here.
void AppDelegate::terminate(QuitRequest who) {
    if (applicationShouldTerminate(who) == TerminateReply::Now) {
        applicationWillTerminate();
        endProcess();
    }
}

void AppDelegate::endProcess() {
    // Set before the quit, because Qt closes the windows on the way out and windowInFrontClosing()
    // must let them go.
    endingProcess_ = true;
    // When set, processEnd_ takes the place of Qt's quit.
    if (processEnd_) {
        processEnd_();
        return;
    }
    QCoreApplication::quit();
}

// --- dock items' actions ---

void AppDelegate::openDockWindow(std::shared_ptr<VBM5BaseWindowController> wc) {
    if (!dockWindowsClosing_.active()) {
        dockWindowsClosing_ = plat::NotificationCenter::defaultCenter().addObserver(
            plat::ui::kWindowWillCloseNotification,
            [this](const plat::Notification& n) { dockWindowWillClose(n); });
    }
    dockWindows_.push_back(wc);
    wc->showWindow();
}

void AppDelegate::dockWindowWillClose(const plat::Notification& note) {
    // The cast needs exactly this pointer type; a notice sent with any other kind of object gives
    // null and is ignored.
    auto* closing = std::any_cast<VBM5BaseWindowController*>(&note.object);
    if (!closing) {
        return;
    }
    for (auto it = dockWindows_.begin(); it != dockWindows_.end(); ++it) {
        // Windows not opened through openDockWindow() are not in the list, so their closing
        // changes nothing here.
        if (it->get() == *closing) {
            // The window is still closing: let go of its controller once that is done.
            plat::mainQueue().async([gone = std::move(*it)] {});
            dockWindows_.erase(it);
            return;
        }
    }
}

void AppDelegate::menuParamSet() {
    openDockWindow(VBM5ViewFactory::paramSetWindow());
}

void AppDelegate::menuDeviceInfo() {
    openDockWindow(VBM5ViewFactory::deviceInfoWindow());
}

void AppDelegate::menuAboutInfo() {
    openDockWindow(VBM5ViewFactory::aboutWindow());
}

void AppDelegate::menuSwitchUser() {
    switchRule();
}

void AppDelegate::menuSwitchDevice() {
    switchRule();
}

// Changing account and changing device follow the same rule, and both end in "actionToLogout".
// Idle, it is posted at once. With running work the user is asked first, then work is told to stop
// and the logout follows 5 seconds later. isPriority_ stays untouched because the program goes on
// running.
void AppDelegate::switchRule() {
    auto logout = [] { plat::NotificationCenter::defaultCenter().post("actionToLogout"); };
    if (!VBM5AllFileWindowController::hasRunningWork()) {
        logout();
        return;
    }
    QWidget* window = currentWindowVC_ && currentWindowVC_->isWindowLoaded()
                          ? currentWindowVC_->window()
                          : nullptr;
    VBM5AllFileWindowController::confirmLeave(window, [this, logout] {
        plat::NotificationCenter::defaultCenter().post("prepareForAppExit");
        later(kQuitDelay, logout);
    });
}

// --- the login layer's operations ---

void AppDelegate::startTRVPSearchDeviceForAutoLogin() {
    if (auto& f = VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLogin) {
        f();
        return;
    }
    plat::log("automatic login is not available; showing the login window");
    // The fallback shows the login window made at launch, so the user can still log in by hand.
    currentWindowVC_ = mainWindow_;
    showWindow(currentWindowVC_);
}

void AppDelegate::startTRVPSearchDeviceForAutoLoginForReconnect() {
    reconnect_ = true;
    // Set before the login starts, because that login's "notiIsLogin" is the one to be swallowed.
    ignoreMenu_ = true;
    if (auto& f = VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLoginForReconnect) {
        f();
        return;
    }
    // Without a reconnect function the plain automatic login is tried, which in turn falls back to
    // the login window.
    startTRVPSearchDeviceForAutoLogin();
}

// Unlike reconnecting, this has no fallback: without a bridge function the request is just logged.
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

VBBackupAppDelegate& AppDelegate::backupOperations() {
    if (!backup_) {
        backup_ = std::make_unique<VBBackupAppDelegate>();
    }
    return *backup_;
}

void AppDelegate::autoBackup() {
    backupOperations().autoBackup();
}
void AppDelegate::configNewBackupTime() {
    backupOperations().configNewBackupTime();
}
// After every successful login: the backup folders' watchers, the clean-up of interrupted
// uploads, and a full backup run that was under way goes on.
void AppDelegate::deleteTempBackupFolder() {
    backupOperations().deleteTempBackupFolder();
}
void AppDelegate::addObserverPath(const plat::Notification& note) {
    backupOperations().addObserverPath(note);
}
void AppDelegate::removeObserverForBackupPath(const plat::Notification& note) {
    backupOperations().removeObserverForBackupPath(note);
}

// A delivered reminder starts the same automatic backup as the timer set in windowChanged().
void AppDelegate::userNotificationCenterDidDeliverNotification() {
    autoBackup();
}

// --- state ---

void AppDelegate::setFileMainWC(std::shared_ptr<VBM5BaseWindowController> wc) {
    fileMainWC_ = std::move(wc);
}

// Changes the pointer and shows nothing. Reopening, the close rule and the quit question follow
// the new controller from here on.
void AppDelegate::setCurrentWindowVC(std::shared_ptr<VBM5BaseWindowController> wc) {
    currentWindowVC_ = std::move(wc);
}

// Made on first use; later calls get the same object.
VBHttpRequest& AppDelegate::loginRequest() {
    if (!loginRequest_) {
        loginRequest_ = VBHttpRequest::request();
    }
    return *loginRequest_;
}

// The user name is set before the controller is handed out, so it is there before the window can
// be shown. Nothing is stored here; the caller decides where the controller goes.
std::shared_ptr<VBM5BaseWindowController> AppDelegate::makeMainWindowController(
    const std::string& userName) {
    auto wc = VBM5BaseWindowController::create<VBM5AllFileWindowController>();
    wc->setUserName(userName);
    return wc;
}

// loginWindowInFront() compares the exact type, so a subclass created here would no longer let the
// program quit without the work check.
std::shared_ptr<VBM5BaseWindowController> AppDelegate::makeLoginWindowController() {
    return VBM5BaseWindowController::create<VBIPLoginWindowController>();
}

// Like orderFront() and orderOut() below, accepts a null controller and then does nothing, so
// callers need not check.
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
