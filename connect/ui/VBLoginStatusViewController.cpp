/*
 * Builds the panel shown during a login and keeps its texts and its cancel button up to date. The
 * base class hooks do the work in turn: loadView makes the widgets with no texts, viewDidLoad puts
 * in the fixed texts and starts listening for "loginCancelButton", and viewWillAppear adds the
 * greeting, which needs userInfo to be set by then. Control leaves through cancelButtonClick,
 * which posts the cancel and then calls onClose.
 */
#include "connect/ui/VBLoginStatusViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Images.h"

VBLoginStatusViewController::VBLoginStatusViewController() = default;
VBLoginStatusViewController::~VBLoginStatusViewController() = default;

// Both ends of each range count: 12 still gives "上午好" and 13 the first "下午好". Whatever matches no
// range, which for a clock hour means 0 to 7, falls through to "早上好".
std::string VBLoginStatusViewController::greetingForHour(int hour) {
    if (hour >= 8 && hour <= 12) {
        return "上午好";
    }
    if (hour >= 13 && hour <= 17) {
        return "下午好";
    }
    if (hour >= 18 && hour <= 23) {
        return "晚上好";
    }
    return "早上好";
}

// Takes the wall clock through local time, so the greeting follows the machine's time zone: at
// 18:05 local, tm_hour is 18 and the result is "晚上好".
std::string VBLoginStatusViewController::getCurrentTimeString() {
    const std::time_t t = std::chrono::system_clock::to_time_t(plat::wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    return greetingForHour(local.tm_hour);
}

QWidget* VBLoginStatusViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBLoginStatusViewController");
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(30, 30, 30, 24);
    col->setSpacing(12);
    aniImageView = new QLabel(v);
    aniImageView->setObjectName("aniImageView");
    aniImageView->setAlignment(Qt::AlignCenter);
    loginStatusTextField = new QLabel(v);
    loginStatusTextField->setObjectName("loginStatusTextField");
    loginStatusTextField->setAlignment(Qt::AlignCenter);
    QFont big = loginStatusTextField->font();
    big.setPointSize(big.pointSize() + 3);
    loginStatusTextField->setFont(big);
    userInfoTextField = new QLabel(v);
    userInfoTextField->setObjectName("userInfoTextField");
    userInfoTextField->setAlignment(Qt::AlignCenter);
    tmpProgressIndicator = new QProgressBar(v);
    tmpProgressIndicator->setObjectName("tmpProgressIndicator");
    tmpProgressIndicator->setTextVisible(false);
    tmpProgressIndicator->setFixedHeight(6);
    cancelButton = new QPushButton(v);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setMinimumWidth(100);
    col->addStretch(1);
    col->addWidget(aniImageView);
    col->addWidget(loginStatusTextField);
    col->addWidget(userInfoTextField);
    col->addWidget(tmpProgressIndicator);
    col->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancelButton);
    row->addStretch(1);
    col->addLayout(row);
    // The view is the connection's context object, so the connection goes when the view is
    // deleted.
    QObject::connect(cancelButton, &QPushButton::clicked, v, [this] { cancelButtonClick(); });
    return v;
}

void VBLoginStatusViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    aniImageView->setPixmap(plat::ui::namedImage("loading"));
    loginStatusTextField->setText(QString::fromUtf8("正在登录…"));
    cancelButton->setText(QString::fromUtf8("取消"));
    cancelObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        "loginCancelButton", [this](const plat::Notification& n) {
            // A notification without a boolean "enable" counts as false and disables the button.
            changeCancelButtonStatus(n.userInfo.boolean("enable").value_or(false));
        });
}

// The greeting is worked out here and not in viewDidLoad, so it fits the hour of showing. With
// userInfo "admin" at 14:00 the label reads "下午好  admin".
void VBLoginStatusViewController::viewWillAppear() {
    userInfoTextField->setText(
        QString::fromUtf8((getCurrentTimeString() + "  " + userInfo).c_str()));
    // Equal minimum and maximum put a QProgressBar into its busy mode, which needs no progress
    // value.
    tmpProgressIndicator->setRange(0, 0);  // spinning while shown
}

void VBLoginStatusViewController::changeCancelButtonStatus(bool enable) {
    plat::logf("cancel button before: %d", cancelButton && cancelButton->isEnabled() ? 1 : 0);
    // The button is null until loadView has run.
    if (cancelButton) {
        cancelButton->setEnabled(enable);
    }
    plat::logf("cancel button after: %d", enable ? 1 : 0);
}

// onClose comes last, so no member is used after the owner has taken the sheet away. Without an
// onClose the cancel is still posted.
void VBLoginStatusViewController::cancelButtonClick() {
    plat::NotificationCenter::defaultCenter().post("cancelLoginRequestNotification");
    if (onClose) {
        onClose();
    }
}
