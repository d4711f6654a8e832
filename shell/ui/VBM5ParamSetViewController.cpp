/*
 * Shows two checkboxes, remember password and automatic login, for the current user on the current
 * device, and writes each change straight to the device store. loadView builds the controls, and
 * viewDidLoad then fills them from the stored record, so it must run second. Each click handler
 * first brings the other box into line, then passes both flags to updateDataBaseWithRemember. That
 * method works from currentUser, the copy taken at load, and updates the copy along with the
 * store.
 */
#include "shell/ui/VBM5ParamSetViewController.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/foundation/Log.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBUserEntity.h"

VBM5ParamSetViewController::VBM5ParamSetViewController() = default;
VBM5ParamSetViewController::~VBM5ParamSetViewController() = default;

QWidget* VBM5ParamSetViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5ParamSetViewController");
    v->resize(360, 180);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(40, 28, 40, 28);
    col->setSpacing(14);
    loginSetLabel = new QLabel(v);
    loginSetLabel->setObjectName("loginSetLabel");
    QFont f = loginSetLabel->font();
    f.setPixelSize(15);
    f.setBold(true);
    loginSetLabel->setFont(f);
    col->addWidget(loginSetLabel);
    rememberButton = new QCheckBox(v);
    rememberButton->setObjectName("rememberButton");
    autoLoginButton = new QCheckBox(v);
    autoLoginButton->setObjectName("autoLoginButton");
    col->addWidget(rememberButton);
    col->addWidget(autoLoginButton);
    col->addStretch(1);
    // clicked fires on user clicks but not on setChecked, so filling the boxes in viewDidLoad or
    // changing one from the other's handler triggers no further write. With v as context, the
    // connections end when the view is destroyed.
    QObject::connect(rememberButton, &QCheckBox::clicked, v, [this] { rememberClicked(); });
    QObject::connect(autoLoginButton, &QCheckBox::clicked, v, [this] { autoLoginClicked(); });
    return v;
}

void VBM5ParamSetViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    loginSetLabel->setText(QString::fromUtf8("登录设置"));
    rememberButton->setText(QString::fromUtf8("记住密码"));
    autoLoginButton->setText(QString::fromUtf8("自动登录"));
    auto& store = VBDeviceRLMManager::defaultManager();
    const auto device = store.deviceInfoWithSn(store.currentSn());
    const std::string user = store.currentUser();
    // Stays empty when there is no device, no user name or no matching record; both boxes are then
    // unchecked and disabled.
    currentUser.reset();
    if (device && !user.empty()) {
        for (auto& u : store.userInfosWithSn(device->serialNum)) {
            if (u.userName == user && u.serialNum == device->serialNum) {
                currentUser = u;
                break;
            }
        }
    }
    rememberButton->setChecked(currentUser && currentUser->isRem);
    autoLoginButton->setChecked(currentUser && currentUser->isAutoLogin);
    rememberButton->setEnabled(currentUser.has_value());
    autoLoginButton->setEnabled(currentUser.has_value());
}

void VBM5ParamSetViewController::rememberClicked() {
    if (rememberButton->checkState() == Qt::PartiallyChecked) {
        return;
    }
    if (rememberButton->isChecked()) {
        plat::log("记住密码");
        updateDataBaseWithRemember(true, false);
    } else {
        plat::log("取消记住密码，同时取消自动登录");
        // Automatic login needs a remembered password, so the handlers pass only the pairs (true,
        // false), (false, false) and (true, true).
        autoLoginButton->setChecked(false);
        updateDataBaseWithRemember(false, false);
    }
}

void VBM5ParamSetViewController::autoLoginClicked() {
    if (autoLoginButton->checkState() == Qt::PartiallyChecked) {
        return;
    }
    if (autoLoginButton->isChecked()) {
        plat::log("启动自动登录，同时记住密码");
        rememberButton->setChecked(true);
        updateDataBaseWithRemember(true, true);
    } else {
        plat::log("取消自动登录");
        // Remember stays on here: from (true, true), this click leads to (true, false).
        updateDataBaseWithRemember(true, false);
    }
}

void VBM5ParamSetViewController::updateDataBaseWithRemember(bool remember, bool autoLogin) {
    if (!currentUser || currentUser->userName.empty() || currentUser->serialNum.empty()) {
        return;  // no login to store these for: no record under an empty key
    }
    // A password that is no longer to be remembered is not kept either; remembering it again
    // takes the session's password when this is the session's own login.
    std::string password;
    if (remember) {
        password = currentUser->password;
        auto& session = VBUserEntity::sharedEntity();
        if (password.empty() && session.userName() == currentUser->userName &&
            VBDeviceRLMManager::defaultManager().currentSn() == currentUser->serialNum) {
            password = session.password();
        }
    }
    // The first argument joins user name and serial number, so user "ann" on device "S1" gets
    // "annS1".
    VBUserRLMObj record(currentUser->userName + currentUser->serialNum, currentUser->userName,
                        password, currentUser->serialNum, remember, autoLogin);
    // Keeps the copy equal to what is stored, since the next click takes its password from here.
    // After remember is turned off the copy's password is empty, which is what sends a later
    // turn-on to the session.
    currentUser->isRem = remember;
    currentUser->isAutoLogin = autoLogin;
    currentUser->password = record.password;
    VBDeviceRLMManager::defaultManager().addOrUpdateUserInfo(record);
}
