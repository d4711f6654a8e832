/*
 * Runs the main window: a title bar with two menu buttons, the content controller, the child
 * windows opened from the menus, and the ways back to login. windowDidLoad registers the observers
 * and builds the bar and the menus; the getters call window() first so that these exist. Menu
 * items that leave the session pass through leaveAfterConfirmation, which asks only while work is
 * running, and end in orderBackLoginWindow. An offline notice takes its own path with a delayed
 * alert. Both paths post "backToLogin" and then close the window.
 */
#include "shell/ui/VBM5AllFileWindowController.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "session/VBStaticInfoManager.h"
#include "shell/VBRunningWork.h"
#include "shell/ui/AppDelegate.h"
#include "shell/ui/VBM5AllFileViewController.h"
#include "shell/ui/VBM5ViewFactory.h"

namespace {

constexpr double kLeaveDelay = 5;
constexpr double kOffLineSheetDelay = 5;
constexpr int kTitleBarHeight = 28;
constexpr int kBasicButtonWidth = 30;
constexpr int kSureAnswer = 0;  // "确定", the first button

QString text(const char* chinese) {
    return QString::fromUtf8(chinese);
}

void post(const char* name) {
    plat::NotificationCenter::defaultCenter().post(name);
}

// The window a sheet can show on: the window itself while it is shown, else none (the sheet
// is then application-modal).
QWidget* sheetWindow(QWidget* window) {
    return window && window->isVisible() ? window : nullptr;
}

}  // namespace

VBM5AllFileWindowController::VBM5AllFileWindowController() = default;

VBM5AllFileWindowController::~VBM5AllFileWindowController() {
    // The observers and the tasks in pending_ capture this, so they are ended before the members
    // go.
    observers_.clear();
    for (auto& t : pending_) {
        t.cancel();
    }
}

void VBM5AllFileWindowController::setUserName(const std::string& name) {
    userName_ = name;
    // Before the title bar exists the name is only stored; setupTitleBar shows it later.
    if (advanceButton_) {
        showUserName();
    }
}

void VBM5AllFileWindowController::showUserName() {
    const QString name = QString::fromStdString(userName_);
    advanceButton_->setText(name);
    advanceButton_->setAccessibleName(name);
    // As wide as the name drawn in the 20-point font.
    QFont wide = advanceButton_->font();
    wide.setPixelSize(20);
    // The button draws its text at 12 pixels, so measuring at 20 leaves spare room for the icon
    // beside it. A name 100 pixels wide at that size gives a fixed width of 104.
    advanceButton_->setFixedWidth(QFontMetrics(wide).horizontalAdvance(name) + 4);
}

// --- the checks shared with quitting ---

bool VBM5AllFileWindowController::hasRunningWork() {
    return VBRunningWork::hasRunningWork();
}

void VBM5AllFileWindowController::confirmLeave(QWidget* window, std::function<void()> onSure,
                                               std::function<void()> onCancel) {
    plat::ui::Alert alert;
    alert.style = plat::ui::AlertStyle::Warning;
    alert.messageText = "您当前有任务正在进行确定要退出吗";
    alert.informativeText = "退出后任务暂停但不取消";
    alert.buttons = {"确定", "取消"};
    // The handler takes both callbacks over by move, so it does not depend on this call's local
    // variables when the answer comes.
    plat::ui::beginSheet(alert, sheetWindow(window),
                         [onSure = std::move(onSure), onCancel = std::move(onCancel)](int button) {
                             // Any answer other than the first button counts as cancelling. Either
                             // callback may be empty, so the chosen one is tested before the call.
                             const auto& then = button == kSureAnswer ? onSure : onCancel;
                             if (then) {
                                 then();
                             }
                         });
}

// --- the window ---

QWidget* VBM5AllFileWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5AllFileWindowController");
    w->resize(1000, 660);
    w->setMinimumSize(800, 500);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(240, 242, 255));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Only the empty bar is made here; setupTitleBar fills it from windowDidLoad, which therefore
    // needs this field set.
    titleBarView_ = new QWidget(w);
    titleBarView_->setObjectName("titleBarView");
    titleBarView_->setFixedHeight(kTitleBarHeight);
    titleBarView_->setAutoFillBackground(true);
    QPalette bar = titleBarView_->palette();
    bar.setColor(QPalette::Window, QColor(250, 250, 252));
    titleBarView_->setPalette(bar);
    layout->addWidget(titleBarView_);
    return w;
}

void VBM5AllFileWindowController::windowDidLoad() {
    VBM5BaseWindowController::windowDidLoad();
    VBStaticInfoManager::sharedManager().checkAndUploadStaticInfo();
    isFeedbackOpen_ = false;
    auto& center = plat::NotificationCenter::defaultCenter();
    // The handlers capture this, so their tokens are kept in observers_ for the destructor to
    // drop.
    observers_.push_back(center.addObserver(
        "actionToLogout", [this](const plat::Notification&) { orderBackLoginWindow(); }));
    observers_.push_back(center.addObserver(
        "feedbackClose", [this](const plat::Notification&) { feedbackClosed(); }));
    observers_.push_back(center.addObserver(
        "kNotiNetworkOffline", [this](const plat::Notification&) { networkOffLine(); }));
    window()->setWindowTitle(QApplication::applicationDisplayName());
    // The content controller is made by this call to vc() unless something asked for it earlier.
    setContentViewController(vc());
    setupTitleBar();
    setupMenus();
    observers_.push_back(
        center.addObserver(plat::ui::kWindowWillCloseNotification,
                           [this](const plat::Notification& n) { windowWillClose(n); }));
}

void VBM5AllFileWindowController::setupTitleBar() {
    auto* bar = new QHBoxLayout(titleBarView_);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    // The stretch comes before the buttons and pushes both to the right end of the bar.
    bar->addStretch(1);

    advanceButton_ = new QPushButton(titleBarView_);
    advanceButton_->setObjectName("advanceButton");
    advanceButton_->setFlat(true);
    advanceButton_->setFocusPolicy(Qt::NoFocus);
    advanceButton_->setIcon(QIcon(plat::ui::namedImage("a_play")));
    advanceButton_->setIconSize(QSize(10, 10));
    // The picture right of the title.
    advanceButton_->setLayoutDirection(Qt::RightToLeft);
    QFont small = advanceButton_->font();
    small.setPixelSize(12);
    advanceButton_->setFont(small);
    advanceButton_->setStyleSheet("QPushButton { border: none; color: rgb(64, 64, 64); }");
    showUserName();
    advanceButton_->setFixedHeight(kTitleBarHeight);
    // The button is its own context object, so the connection ends with it.
    QObject::connect(advanceButton_, &QPushButton::clicked, advanceButton_,
                     [this] { advanceConfig(); });
    bar->addWidget(advanceButton_);

    basicButton_ = new QPushButton(titleBarView_);
    basicButton_->setObjectName("basicButton");
    basicButton_->setFlat(true);
    basicButton_->setFocusPolicy(Qt::NoFocus);
    basicButton_->setAccessibleName(text("菜单"));
    basicButton_->setIcon(QIcon(plat::ui::namedImage("b_play")));
    basicButton_->setIconSize(QSize(16, 16));
    basicButton_->setFont(small);
    basicButton_->setStyleSheet("QPushButton { border: none; }");
    basicButton_->setFixedSize(kBasicButtonWidth, kTitleBarHeight);
    QObject::connect(basicButton_, &QPushButton::clicked, basicButton_, [this] { basicConfig(); });
    bar->addWidget(basicButton_);
}

void VBM5AllFileWindowController::setupMenus() {
    // The menu is the context of the connection, so an action cannot fire after its menu is
    // destroyed. The title is passed ready-made, which lets the about item add its suffix:
    // "关于(A)".
    auto item = [](QMenu* menu, const char* name, const QString& title, auto action) {
        QAction* a = menu->addAction(title);
        a->setObjectName(name);
        QObject::connect(a, &QAction::triggered, menu, action);
        return a;
    };
    // The menu has no parent widget, so the unique_ptr is its only owner.
    advanceConfigMenu_ = std::make_unique<QMenu>();
    advanceConfigMenu_->setObjectName("advanceConfigMenu");
    QMenu* adv = advanceConfigMenu_.get();
    item(adv, "deviceInfoMenuItem", text("设备信息"), [this] { deviceInfoMenuItemAction(); });
    item(adv, "paramSetMenuItem", text("参数设置"), [this] { paramSetMenuItemAction(); });
    item(adv, "deviceChangeMenuItem", text("切换设备"), [this] { deviceChangeMenuItemAction(); });
    item(adv, "accountChangeMenuItem", text("切换账号"), [this] { accountChangeMenuItem(); });
    item(adv, "passWdChangeMenuItem", text("修改密码"), [this] { passWdChangeMenuItemAction(); });
    item(adv, "exitAdvanceMenuItem", text("退出"), [this] { exitAdvanceMenuItemAction(); });

    basicConfigMenu_ = std::make_unique<QMenu>();
    basicConfigMenu_->setObjectName("basicConfigMenu");
    QMenu* basic = basicConfigMenu_.get();
    item(basic, "opinionFeedback", text("意见反馈"), [this] { opinionFeedbackMenuItemAction(); });
    item(basic, "basicSetMenuItem", text("基本设置"), [this] { basicSetMenuItemAction(); });
    item(basic, "aboutMenuItem", QString("%1(A)").arg(text("关于")),
         [this] { aboutMenuItemAction(); });
    item(basic, "exitBasicMenuItem", text("退出"), [this] { exitBasicMenuItemAction(); });
}

QWidget* VBM5AllFileWindowController::titleBarView() {
    // Called for its effect: loading the window fills in the field returned below. The other
    // getters of the bar and the menus do the same.
    window();
    return titleBarView_;
}
QPushButton* VBM5AllFileWindowController::advanceButton() {
    window();
    return advanceButton_;
}
QPushButton* VBM5AllFileWindowController::basicButton() {
    window();
    return basicButton_;
}
QMenu* VBM5AllFileWindowController::advanceConfigMenu() {
    window();
    return advanceConfigMenu_.get();
}
QMenu* VBM5AllFileWindowController::basicConfigMenu() {
    window();
    return basicConfigMenu_.get();
}

std::shared_ptr<VBM5AllFileViewController> VBM5AllFileWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBM5AllFileViewController>();
        // shared_from_this needs a shared_ptr that already owns this object, so vc() must not be
        // called from the constructor. The content stores the pointer weakly, so the strong vc_ in
        // the other direction forms no cycle.
        vc_->setWindowController(
            std::static_pointer_cast<VBM5AllFileWindowController>(shared_from_this()));
    }
    return vc_;
}

// --- child windows ---

VBM5AllFileWindowController::ChildSlot& VBM5AllFileWindowController::child(ChildSlot& slot,
                                                                           ChildSlot (*make)()) {
    // A filled slot is returned as it is, so asking again for an open window reuses its
    // controller; make runs only for an empty slot.
    if (!slot) {
        slot = make();
    }
    return slot;
}

void VBM5AllFileWindowController::bringToFront(ChildSlot& slot, ChildSlot (*make)()) {
    // A copy: the window's showing may empty the slot.
    ChildSlot wc = child(slot, make);
    wc->showWindow();
}

std::shared_ptr<VBM5BaseWindowController>
VBM5AllFileWindowController::deviceInfoWindowController() {
    return child(deviceInfoWindowController_, &VBM5ViewFactory::deviceInfoWindow);
}
std::shared_ptr<VBM5BaseWindowController>
VBM5AllFileWindowController::modifySecretWindowController() {
    return child(modifySecretWindowController_, &VBM5ViewFactory::modifySecretWindow);
}
std::shared_ptr<VBM5BaseWindowController> VBM5AllFileWindowController::aboutWindowController() {
    return child(aboutWindowController_, &VBM5ViewFactory::aboutWindow);
}
std::shared_ptr<VBM5BaseWindowController> VBM5AllFileWindowController::basicSetWindowController() {
    return child(basicSetWindowController_, &VBM5ViewFactory::basicSetWindow);
}
std::shared_ptr<VBM5BaseWindowController> VBM5AllFileWindowController::paramSetWindowController() {
    return child(paramSetWindowController_, &VBM5ViewFactory::paramSetWindow);
}

VBM5AllFileWindowController::Children VBM5AllFileWindowController::existingChildren() const {
    // Plain pointers, null for each child that has not been made. Nothing is created here and no
    // lifetime is extended.
    return {deviceInfoWindowController_.get(), modifySecretWindowController_.get(),
            aboutWindowController_.get(),      basicSetWindowController_.get(),
            paramSetWindowController_.get(),   opinionFeedbackWC_.get()};
}

void VBM5AllFileWindowController::basicConfig() {
    QPushButton* b = basicButton();
    // The point (0, height) is the button's lower left corner, so the menu opens directly under
    // the title bar. popup returns at once; the chosen item arrives later through its action.
    basicConfigMenu()->popup(b->mapToGlobal(QPoint(0, b->height())));
}

void VBM5AllFileWindowController::advanceConfig() {
    QPushButton* b = advanceButton();
    advanceConfigMenu()->popup(b->mapToGlobal(QPoint(0, b->height())));
}

void VBM5AllFileWindowController::deviceInfoMenuItemAction() {
    orderFrontDeviceInfoWindow();
}

void VBM5AllFileWindowController::orderFrontDeviceInfoWindow() {
    bringToFront(deviceInfoWindowController_, &VBM5ViewFactory::deviceInfoWindow);
}

void VBM5AllFileWindowController::paramSetMenuItemAction() {
    bringToFront(paramSetWindowController_, &VBM5ViewFactory::paramSetWindow);
}

void VBM5AllFileWindowController::basicSetMenuItemAction() {
    bringToFront(basicSetWindowController_, &VBM5ViewFactory::basicSetWindow);
}

void VBM5AllFileWindowController::aboutMenuItemAction() {
    bringToFront(aboutWindowController_, &VBM5ViewFactory::aboutWindow);
}

void VBM5AllFileWindowController::opinionFeedbackMenuItemAction() {
    // Unlike the other children, a second request is ignored while the form is open instead of
    // showing it again. The flag falls with the "feedbackClose" notice, after which a request
    // makes a new controller that replaces the one in the field.
    if (isFeedbackOpen_) {
        return;
    }
    isFeedbackOpen_ = true;
    opinionFeedbackWC_ = VBM5ViewFactory::opinionFeedbackWindow();
    // The local copy keeps the controller alive through showWindow even if the field changes
    // meanwhile.
    ChildSlot wc = opinionFeedbackWC_;
    wc->showWindow();
}

void VBM5AllFileWindowController::feedbackClosed() {
    // Only the flag falls; the controller stays in its field until the next request replaces it.
    isFeedbackOpen_ = false;
}

void VBM5AllFileWindowController::exitBasicMenuItemAction() {
    // This "退出" ends the application through its delegate, while the item of the same title in the
    // other menu returns to login. Without a current delegate nothing happens.
    if (AppDelegate* app = AppDelegate::current()) {
        app->terminate();
    }
}

// --- leaving ---

void VBM5AllFileWindowController::leaveAfterConfirmation(std::function<void()> end) {
    // With nothing running, end is called at once: no question, no "prepareForAppExit" and no
    // delay.
    if (!hasRunningWork()) {
        end();
        return;
    }
    // The callers' end functions capture a bare this. Holding self in the sheet's handler and in
    // the delayed task keeps that pointer valid, so the task needs no entry in pending_: the
    // destructor cannot run while the task still holds self.
    auto self = shared_from_this();
    // No cancel action is given, so "取消" leaves the window and the running work as they are.
    confirmLeave(window(), [self, end = std::move(end)] {
        post("prepareForAppExit");
        // The delay holds this controller until it has run.
        plat::mainQueue().after(kLeaveDelay, [self, end] { end(); });
    });
}

void VBM5AllFileWindowController::deviceChangeMenuItemAction() {
    leaveAfterConfirmation([this] { orderBackLoginWindow(); });
}

void VBM5AllFileWindowController::accountChangeMenuItem() {
    leaveAfterConfirmation([this] { orderBackLoginWindow(); });
}

void VBM5AllFileWindowController::exitAdvanceMenuItemAction() {
    leaveAfterConfirmation([this] { orderBackLoginWindow(); });
}

void VBM5AllFileWindowController::passWdChangeMenuItemAction() {
    // Opening the password window follows the same rule as leaving: while work is running it
    // appears only after the confirmation, the "prepareForAppExit" notice and the 5-second wait.
    leaveAfterConfirmation([this] {
        bringToFront(modifySecretWindowController_, &VBM5ViewFactory::modifySecretWindow);
    });
}

void VBM5AllFileWindowController::closeChildWindows() {
    // Copies: each closing empties its field.
    for (ChildSlot wc : {deviceInfoWindowController_, modifySecretWindowController_,
                         aboutWindowController_, basicSetWindowController_, opinionFeedbackWC_}) {
        // A child that was not opened, or was already let go of, has an empty slot.
        if (wc) {
            wc->close();
        }
    }
}

void VBM5AllFileWindowController::orderBackLoginWindow() {
    // The delegate lets go of this controller while "backToLogin" is handled. A controller
    // already let go of (it waits to be freed) has nothing to leave.
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    // Posted while the windows are still open. self keeps this controller alive through the
    // closing below, even if an observer drops the last other reference.
    post("backToLogin");
    closeChildWindows();
    close();
}

void VBM5AllFileWindowController::networkOffLine() {
    // One sequence per window: a second notice while it runs starts none.
    if (offLine_) {
        return;
    }
    std::weak_ptr<VBM5BaseWindowController> weak = weak_from_this();
    if (weak.expired()) {
        return;  // let go of already: it waits to be freed
    }
    // Set before the notice goes out, so an offline notice posted by one of its observers returns
    // at the check above.
    offLine_ = true;
    post("prepareForAppExit");
    // The child windows close at once, while the main window stays until the alert is answered.
    closeChildWindows();
    // The waiting task holds only a weak pointer, so it does not keep a controller alive that is
    // let go of during the 5 seconds; in that case no alert is shown. The handle in pending_ lets
    // the destructor cancel the task.
    pending_.push_back(plat::mainQueue().after(kOffLineSheetDelay, [this, weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        plat::ui::Alert alert;
        alert.style = plat::ui::AlertStyle::Warning;
        alert.messageText = "设备离线，请重新登录";
        alert.buttons = {"确定"};
        // From here the handler holds the controller strongly until the answer comes. There is one
        // button, so the answer's value is ignored.
        plat::ui::beginSheet(alert, sheetWindow(window()), [self](int) {
            // The weak pointer has the base type, so the cast brings back the derived one; self
            // was locked from this same object, so the type is right.
            auto* wc = static_cast<VBM5AllFileWindowController*>(self.get());
            post("backToLogin");
            wc->close();
        });
    }));
}

void VBM5AllFileWindowController::windowWillClose(const plat::Notification& note) {
    // An object of another type gives a null pointer here, and a notice may also carry a null
    // controller; neither can match a slot.
    auto* closing = std::any_cast<VBM5BaseWindowController*>(&note.object);
    if (!closing || !*closing) {
        return;
    }
    for (ChildSlot* slot : {&basicSetWindowController_, &aboutWindowController_,
                            &modifySecretWindowController_, &deviceInfoWindowController_}) {
        // Compared by identity: the slot must hold the very controller that is closing. A
        // controller sits in one slot, so the search ends at the first match.
        if (*slot && slot->get() == *closing) {
            // The window is still closing: let go of its controller once that is done.
            plat::mainQueue().async([gone = std::move(*slot)] {});
            // With the slot empty, the next request for this window goes through child() and makes
            // a new controller.
            slot->reset();
            return;
        }
    }
}
