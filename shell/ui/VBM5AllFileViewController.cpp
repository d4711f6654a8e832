/*
 * Runs a side bar of checkable buttons and the panes they switch between. A user's toggle calls
 * the button's action, which for the three panes leads to switchTo: it corrects the button states,
 * raises a pane, sets the context menus and posts "destOperationChanged". Buttons, icons and panes
 * are made on first access, so layout and switching can call the getters in any order. Notices are
 * a second way in, through handlers registered in viewDidLoad. Alerts and the delayed return to
 * login hold a weak pointer, since the controller may be gone when they run.
 */
#include "shell/ui/VBM5AllFileViewController.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Images.h"
#include "session/ui/KKProgressHUD.h"
#include "session/ui/VBAlertShowTool.h"
#include "shell/VBUserOperationUpload.h"
#include "shell/ui/VBM5AllFileWindowController.h"

namespace {

// Sets a side button's state without running its action: the action follows the user's
// toggles only.
void setOn(QPushButton* b, bool on) {
    // setChecked emits toggled, which would call the button's action again and lead back into
    // switchTo. The blocker holds the signal back until the function returns.
    const QSignalBlocker quiet(b);
    b->setChecked(on);
}

constexpr int kSideWidth = 150;
constexpr int kButtonHeight = 50;
constexpr int kFlagSize = 24;
constexpr int kFlagLeft = 12;
constexpr double kUsageUploadDelay = 5;
// Seconds between the user's answer to the rejected-token alert and the return to login; the
// progress message is up meanwhile.
constexpr double kTokenLeaveDelay = 5;

QString text(const char* chinese) {
    return QString::fromUtf8(chinese);
}

// The content's own view: lays its children out again whenever its size changes.
class ContentView : public QWidget {
  public:
    // Empty until the end of viewDidLoad, so a resize before then lays nothing out.
    std::function<void()> onResize;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResize) {
            onResize();
        }
    }
};

}  // namespace

VBM5AllFileViewController::VBM5AllFileViewController() = default;

VBM5AllFileViewController::~VBM5AllFileViewController() {
    // Observers and waiting tasks capture this, so both are ended before the members they use are
    // destroyed.
    observers_.clear();
    for (auto& t : pending_) {
        t.cancel();
    }
}

QWidget* VBM5AllFileViewController::loadView() {
    // viewDidLoad casts view() back to ContentView, so the view made here must be of that type.
    auto* v = new ContentView;
    v->setObjectName("VBM5AllFileViewController");
    v->resize(1000, 620);
    return v;
}

void VBM5AllFileViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    isTokenInvalid_ = false;
    // The order matters: the widgets exist before the first layout, and notices are observed only
    // after both, so a handler finds the side bar and the panes in place.
    setupSubViews();
    layoutSubViews();
    addNotifications();
    // The counters go out later; the upload's reply touches the database only.
    plat::mainQueue().after(kUsageUploadDelay, [] { VBUserOperationUpload::uploadIfDue(); });
    static_cast<ContentView*>(view())->onResize = [this] { layoutSubViews(); };
}

// --- the side bar ---

QPushButton* VBM5AllFileViewController::sideButton(QPushButton*& slot, const char* name,
                                                   const char* title,
                                                   void (VBM5AllFileViewController::*action)()) {
    // Made once and kept in the slot; later calls return the same button and ignore the other
    // arguments.
    if (!slot) {
        auto* b = new QPushButton(view());
        b->setObjectName(name);
        // Seven blanks before the title leave room for the icon.
        b->setText(QString("       %1").arg(text(title)));
        b->setAccessibleName(text(title));
        b->setCheckable(true);
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        QFont f = b->font();
        f.setPixelSize(14);
        b->setFont(f);
        b->setStyleSheet(
            "QPushButton { border: none; background: transparent; color: rgb(67, 68, 69); }"
            "QPushButton:checked { background: rgb(221, 226, 255); color: rgb(89, 89, 255); }");
        // The user's toggle (a click, or the accessibility action, which toggles a checkable
        // button without clicking it) has changed the state when the action runs.
        QObject::connect(b, &QPushButton::toggled, b, [this, action] { (this->*action)(); });
        slot = b;
    }
    return slot;
}

QLabel* VBM5AllFileViewController::flag(QLabel*& slot, const char* name, const char* picture) {
    // Made once per slot, as with sideButton. The icon's parent is the view, not the button, so it
    // has to be placed, raised and hidden on its own.
    if (!slot) {
        auto* l = new QLabel(view());
        l->setObjectName(name);
        l->setPixmap(plat::ui::namedImage(picture).scaled(kFlagSize, kFlagSize, Qt::KeepAspectRatio,
                                                          Qt::SmoothTransformation));
        l->setAlignment(Qt::AlignCenter);
        // Clicks on the icon reach the button under it.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        slot = l;
    }
    return slot;
}

QPushButton* VBM5AllFileViewController::mySapceButton() {
    return sideButton(mySapceButton_, "mySapceButton", "我的空间",
                      &VBM5AllFileViewController::showMySpace);
}
QPushButton* VBM5AllFileViewController::transmitButton() {
    return sideButton(transmitButton_, "transmitButton", "传输列表",
                      &VBM5AllFileViewController::showTransmitList);
}
QPushButton* VBM5AllFileViewController::shareSpaceButton() {
    return sideButton(shareSpaceButton_, "shareSpaceButton", "共享空间",
                      &VBM5AllFileViewController::showShareSpace);
}
QPushButton* VBM5AllFileViewController::autoSaveButton() {
    return sideButton(autoSaveButton_, "autoSaveButton", "自动备份",
                      &VBM5AllFileViewController::showAutoBackup);
}
// My space and share space share one picture.
QLabel* VBM5AllFileViewController::mySpaceFlag() {
    return flag(mySpaceFlag_, "mySpaceFlag", "share_che");
}
QLabel* VBM5AllFileViewController::transmitFlag() {
    return flag(transmitFlag_, "transmitFlag", "my_che");
}
QLabel* VBM5AllFileViewController::shareSpaceFlag() {
    return flag(shareSpaceFlag_, "shareSpaceFlag", "share_che");
}
QLabel* VBM5AllFileViewController::autoSaveFlag() {
    return flag(autoSaveFlag_, "autoSaveFlag", "backup_che");
}

// --- the views ---

const VBM5ContentPane& VBM5AllFileViewController::pane(std::unique_ptr<VBM5ContentPane>& slot,
                                                       VBM5ContentPane (*make)()) {
    // make runs once per slot. The pane sits behind a pointer that is not replaced afterwards, so
    // the returned reference stays valid as long as the controller lives.
    if (!slot) {
        slot = std::make_unique<VBM5ContentPane>(make());
    }
    return *slot;
}

const VBM5ContentPane& VBM5AllFileViewController::mySpaceVC() {
    return pane(mySpaceVC_, &VBM5ViewFactory::mySpace);
}
const VBM5ContentPane& VBM5AllFileViewController::transmitVC() {
    return pane(transmitVC_, &VBM5ViewFactory::transmitList);
}
const VBM5ContentPane& VBM5AllFileViewController::shareSpaceVC() {
    return pane(shareSpaceVC_, &VBM5ViewFactory::shareSpace);
}

std::shared_ptr<VBM5BaseWindowController> VBM5AllFileViewController::backupWindowController() {
    // windowWillClose empties this field, so the next call after a close makes a fresh controller.
    if (!backupWindowController_) {
        backupWindowController_ = VBM5ViewFactory::autoBackupWindow();
    }
    return backupWindowController_;
}

void VBM5AllFileViewController::setupSubViews() {
    QWidget* v = view();
    v->setAttribute(Qt::WA_StyledBackground, true);
    QPalette pal = v->palette();
    pal.setColor(QPalette::Window, QColor(240, 242, 255));
    v->setPalette(pal);
    v->setAutoFillBackground(true);

    // These calls are made for their effect: each getter creates its widget. The icons come after
    // the buttons and therefore start out above them.
    mySapceButton();
    transmitButton();
    autoSaveButton();
    shareSpaceButton();
    mySpaceFlag();
    transmitFlag();
    autoSaveFlag();
    shareSpaceFlag();
    // In this order, so that my space lies on top.
    for (const VBM5ContentPane* p : {&shareSpaceVC(), &transmitVC(), &mySpaceVC()}) {
        QWidget* child = p->controller->view();
        // setParent hides a widget, so each view has to be shown again after it.
        child->setParent(v);
        child->show();
    }
    // The starting state is set quietly, without running an action: my space is on and in front,
    // and share space is hidden. The transfer list is not hidden; it merely lies underneath.
    setOn(mySapceButton(), true);
    mySpaceVC().controller->view()->setHidden(false);
    shareSpaceVC().controller->view()->setHidden(true);
}

void VBM5AllFileViewController::layoutSubViews() {
    QWidget* v = view();
    const int w = v->width();
    const int h = v->height();
    mySapceButton()->setGeometry(0, 0, kSideWidth, kButtonHeight);
    transmitButton()->setGeometry(0, kButtonHeight, kSideWidth, kButtonHeight);
    shareSpaceButton()->setGeometry(0, 2 * kButtonHeight, kSideWidth, kButtonHeight);
    // Pinned to the bottom edge: at a height of 620 it starts at y = 570, while the other three
    // fill the first 150 pixels from the top.
    autoSaveButton()->setGeometry(0, h - kButtonHeight, kSideWidth, kButtonHeight);
    const std::pair<QLabel*, QPushButton*> flags[] = {{mySpaceFlag(), mySapceButton()},
                                                      {transmitFlag(), transmitButton()},
                                                      {shareSpaceFlag(), shareSpaceButton()},
                                                      {autoSaveFlag(), autoSaveButton()}};
    for (auto [f, b] : flags) {
        // QRect::center() rounds down: for the first button (y 0, height 50) it is 24, and 24 - 12
        // + 1 = 13. The 24-pixel icon then covers y 13 to 36, with 13 pixels free above and below.
        f->setGeometry(kFlagLeft, b->geometry().center().y() - kFlagSize / 2 + 1, kFlagSize,
                       kFlagSize);
        // Keeps the icon above its button and above a pane that was just raised.
        f->raise();
    }
    for (const VBM5ContentPane* p : {&mySpaceVC(), &transmitVC(), &shareSpaceVC()}) {
        // All three panes get the same rectangle, so stacking and hiding decide which one is seen.
        // A view 1000 wide leaves them 850; one narrower than the side bar leaves 0 instead of a
        // negative width.
        p->controller->view()->setGeometry(kSideWidth, 0, std::max(0, w - kSideWidth), h);
    }
}

void VBM5AllFileViewController::addNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    auto on = [&](const char* name, auto handler) {
        // The token is kept because the destructor ends the observation by dropping it.
        observers_.push_back(center.addObserver(name, std::move(handler)));
    };
    on("openFileLocation", [this](const plat::Notification&) { showMySpaceView(); });
    on("openBackupFolder", [this](const plat::Notification&) { showMySpaceView(); });
    on("changePasswordNotification", [this](const plat::Notification&) { changePassword(); });
    on("tokenInvailableNoti", [this](const plat::Notification&) { tokenInvailable(); });
    on("shareSpaceHideNotification", [this](const plat::Notification&) { shareSpaceHide(); });
    on(plat::ui::kWindowWillCloseNotification,
       [this](const plat::Notification& n) { windowWillClose(n); });
}

// --- switching ---

void VBM5AllFileViewController::bringToFront(const VBM5ContentPane& p) {
    // Changes only the stacking among siblings. A hidden view stays hidden, so callers set the
    // visibility themselves.
    p.controller->view()->raise();
}

// Sent with true when my space or share space comes to the front and with false for the transfer
// list.
void VBM5AllFileViewController::postDestOperationChanged(bool canBeDest) {
    plat::NotificationCenter::defaultCenter().post("destOperationChanged", {},
                                                   plat::Dict{{"canBeDest", canBeDest}});
}

// Expects that the toggle has already flipped the clicked button. With the transfer list in front,
// a click on my space turns that button on, so the other buttons are turned off quietly and the
// pane changes. A second click on my space turns it off; it is turned on again and the method
// returns without touching the panes or posting anything.
void VBM5AllFileViewController::switchTo(Pane which) {
    QPushButton* own = which == Pane::MySpace    ? mySapceButton()
                       : which == Pane::Transmit ? transmitButton()
                                                 : shareSpaceButton();
    if (!own->isChecked()) {
        // The click turned off the button of the view already in front.
        setOn(own, true);
        return;
    }
    for (QPushButton* b :
         {mySapceButton(), transmitButton(), autoSaveButton(), shareSpaceButton()}) {
        if (b != own) {
            setOn(b, false);
        }
    }
    const VBM5ContentPane& my = mySpaceVC();
    const VBM5ContentPane& share = shareSpaceVC();
    // Either pane may come without this hook, so each is tested before the call. No case passes
    // true for both, so at most one browser has its context menu enabled.
    auto menus = [&](bool myMenu, bool shareMenu) {
        if (my.setupMouseRightMenuShow) {
            my.setupMouseRightMenuShow(myMenu);
        }
        if (share.setupMouseRightMenuShow) {
            share.setupMouseRightMenuShow(shareMenu);
        }
    };
    // Each case raises its pane before layoutSubViews, which then puts the side bar's icons back
    // on top. The two browser cases also hide the other browser and show their own, since raising
    // alone would not reveal a hidden view.
    switch (which) {
        case Pane::MySpace:
            bringToFront(my);
            layoutSubViews();
            menus(true, false);
            share.controller->view()->setHidden(true);
            my.controller->view()->setHidden(false);
            postDestOperationChanged(true);
            break;
        case Pane::Transmit:
            // Both browsers stay as they are, under the list.
            bringToFront(transmitVC());
            layoutSubViews();
            menus(false, false);
            postDestOperationChanged(false);
            break;
        case Pane::ShareSpace:
            bringToFront(share);
            layoutSubViews();
            menus(false, true);
            share.controller->view()->setHidden(false);
            my.controller->view()->setHidden(true);
            postDestOperationChanged(true);
            break;
    }
}

void VBM5AllFileViewController::showMySpace() {
    switchTo(Pane::MySpace);
}

void VBM5AllFileViewController::showTransmitList() {
    switchTo(Pane::Transmit);
}

void VBM5AllFileViewController::showShareSpace() {
    switchTo(Pane::ShareSpace);
}

void VBM5AllFileViewController::showAutoBackup() {
    // This button never stays on.
    setOn(autoSaveButton(), false);
    // The backup opens in a window of its own; the pane in front and its button stay as they are.
    backupWindowController()->showWindow();
}

void VBM5AllFileViewController::showDeviceInfoWindow() {
    // The window controller is held weakly; once it is gone the request does nothing.
    if (auto wc = windowController()) {
        wc->orderFrontDeviceInfoWindow();
    }
}

// --- notices ---

void VBM5AllFileViewController::showMySpaceView() {
    // switchTo cannot do this job, because it expects a toggle first. With the transfer list in
    // front the my space button is off, and switchTo would only turn it on and return. Here the
    // pane and the buttons are set outright, which gives the same result whichever pane was in
    // front.
    const VBM5ContentPane& my = mySpaceVC();
    bringToFront(my);
    layoutSubViews();
    shareSpaceVC().controller->view()->setHidden(true);
    my.controller->view()->setHidden(false);
    setOn(mySapceButton(), true);
    setOn(transmitButton(), false);
    setOn(shareSpaceButton(), false);
    // The browsers' context menus are left to my space, which observes the same notices.
    postDestOperationChanged(true);
}

void VBM5AllFileViewController::changePassword() {
    // The alert may outlast this controller (a way back that started meanwhile).
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    if (weak.expired()) {
        return;  // let go of already: it waits to be freed
    }
    VBAlertShowTool::showRemindAlertWithMessage("提醒", "密码已修改，请用新密码重新登录", "确定",
                                                [this, weak] {
                                                    // The locked pointer keeps the controller alive
                                                    // while the return to login closes its window.
                                                    auto alive = weak.lock();
                                                    if (!alive) {
                                                        return;
                                                    }
                                                    if (auto wc = windowController()) {
                                                        wc->orderBackLoginWindow();
                                                    }
                                                });
}

void VBM5AllFileViewController::tokenInvailable() {
    // Repeated notices lead to a single alert: the flag is set before the alert is shown, and only
    // viewDidLoad clears it.
    if (isTokenInvalid_) {
        return;
    }
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    if (weak.expired()) {
        return;  // let go of already: it waits to be freed
    }
    isTokenInvalid_ = true;
    VBAlertShowTool::showRemindAlertWithMessage(
        "提醒", "设备离线，请重新登录", "确定", [this, weak] {
            if (weak.expired()) {
                return;
            }
            // Posted before the wait, so observers hear of it 5 seconds before the return to login
            // begins.
            plat::NotificationCenter::defaultCenter().post("prepareForAppExit");
            KKProgressHUD::showStatus("正在关闭...", view());
            // The handle goes into pending_ so that the destructor can cancel the task. The weak
            // pointer is locked again when the task runs, because the controller may have been let
            // go of during the wait.
            pending_.push_back(plat::mainQueue().after(kTokenLeaveDelay, [this, weak] {
                auto alive = weak.lock();
                if (!alive) {
                    return;
                }
                // Taken down before the window controller is looked up, so the message goes away
                // even when there is no window controller left.
                KKProgressHUD::dismiss();
                if (auto wc = windowController()) {
                    wc->orderBackLoginWindow();
                }
            }));
        });
}

void VBM5AllFileViewController::shareSpaceHide() {
    // The icon is a sibling of the button, not its child, so hiding the button alone would leave
    // the icon behind.
    shareSpaceButton()->setHidden(true);
    shareSpaceFlag()->setHidden(true);
}

void VBM5AllFileViewController::windowWillClose(const plat::Notification& note) {
    // The pointer form of any_cast gives null instead of throwing when the object holds another
    // type. The stored type must be exactly VBM5BaseWindowController*; a pointer to a derived
    // class does not match.
    auto* closing = std::any_cast<VBM5BaseWindowController*>(&note.object);
    // The closing of any window but the backup window leaves the field alone.
    if (!closing || !backupWindowController_ || *closing != backupWindowController_.get()) {
        return;
    }
    // The window is still closing: let go of its controller once that is done.
    plat::mainQueue().async([gone = std::move(backupWindowController_)] {});
}
