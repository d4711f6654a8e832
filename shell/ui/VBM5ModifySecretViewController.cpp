/*
 * Builds a three-field password form and carries one change request from click to answer. A click
 * on 确定 runs the local checks first; the first that fails ends in a sheet and nothing is sent.
 * When they pass, the request takes the user name and the current password from the shared user
 * entity and only the new password from the form. requesting_ is set just before sending and
 * cleared by either callback, so it holds back further clicks in between. The callbacks hold the
 * controller weakly, yet the notification and the alerts go out even when it is gone.
 */
#include "shell/ui/VBM5ModifySecretViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBSessionHooks.h"
#include "session/VBUserEntity.h"
#include "session/ui/VBAlertShowTool.h"

namespace {

QString q(const char* s) {
    return QString::fromUtf8(s);
}

// Gives the field's text as UTF-8 bytes, the form in which the checks compare it with the stored
// password.
std::string text(const QLineEdit* field) {
    return field->text().toStdString();
}

// The platform's standard blue at 0.6 opacity.
constexpr const char* kBlue = "rgba(0, 122, 255, 153)";

}  // namespace

VBM5ModifySecretViewController::VBM5ModifySecretViewController() = default;
VBM5ModifySecretViewController::~VBM5ModifySecretViewController() = default;

// Only builds, names and connects the widgets; their texts and colours are set in viewDidLoad. All
// of them end up as children of v, so the public pointers are valid only as long as v lives.
QWidget* VBM5ModifySecretViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5ModifySecretViewController");
    v->resize(420, 260);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(36, 30, 36, 24);
    col->setSpacing(18);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(14);
    // label and field are references to pointers, so the lambda fills the controller's own members
    // while it builds row r.
    auto row = [&](int r, QLabel*& label, const char* labelName, QLineEdit*& field,
                   const char* fieldName) {
        label = new QLabel(v);
        label->setObjectName(labelName);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        field = new QLineEdit(v);
        field->setObjectName(fieldName);
        // Masks the characters on screen only; text() still returns what was typed.
        field->setEchoMode(QLineEdit::Password);
        field->setMinimumWidth(220);
        field->setMinimumHeight(28);
        grid->addWidget(label, r, 0);
        grid->addWidget(field, r, 1);
    };
    row(0, oldRemindLabel, "oldRemindLabel", oldPasswordField, "oldPasswordField");
    row(1, freshRemindLabel, "freshRemindLabel", freshPasswordFIeld, "freshPasswordFIeld");
    row(2, conformRemindLabel, "conformRemindLabel", confirmPasswordField, "confirmPasswordField");
    col->addLayout(grid);
    col->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(24);
    cancelButton = new QPushButton(v);
    cancelButton->setObjectName("cancelButton");
    confirmButton = new QPushButton(v);
    confirmButton->setObjectName("confirmButton");
    for (QPushButton* b : {cancelButton, confirmButton}) {
        b->setFixedSize(96, 30);
        b->setCursor(Qt::PointingHandCursor);
    }
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    buttons->addWidget(confirmButton);
    buttons->addStretch(1);
    col->addLayout(buttons);
    // With v as the context object the connections end when the view is destroyed. The lambdas
    // hold a bare this and rely on the controller living as long as its view.
    QObject::connect(confirmButton, &QPushButton::clicked, v, [this] { confirmOperation(); });
    QObject::connect(cancelButton, &QPushButton::clicked, v, [this] { cancelOperation(); });
    return v;
}

void VBM5ModifySecretViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    oldPasswordField->setPlaceholderText(q("请输入旧密码"));
    freshPasswordFIeld->setPlaceholderText(q("请输入新密码"));
    confirmPasswordField->setPlaceholderText(q("请再次输入新密码"));
    oldRemindLabel->setText(q("旧密码"));
    freshRemindLabel->setText(q("新密码"));
    conformRemindLabel->setText(q("确认密码"));
    confirmButton->setText(q("确定"));
    cancelButton->setText(q("取消"));
    // arg() replaces both places of %1, so background and border get the same colour.
    confirmButton->setStyleSheet(QString("QPushButton { color: white; background: %1; border: 1px "
                                         "solid %1; border-radius: 5px; }")
                                     .arg(kBlue));
    cancelButton->setStyleSheet(QString("QPushButton { color: %1; background: white; border: 1px "
                                        "solid %1; border-radius: 5px; }")
                                    .arg(kBlue));
    // Appended to whatever sheet the view already has. The object-name selector keeps the white
    // background from spreading to the child widgets.
    view()->setStyleSheet(view()->styleSheet() +
                          "QWidget#VBM5ModifySecretViewController { background: white; }");
}

// The order decides which message is seen. With stored and old password "abc1" and a new one "x",
// an empty confirmation gives 请再次输入新密码, a confirmation "y" gives 两次密码输入不一致, and "x" passes. The
// comparisons are exact, with no trimming.
std::optional<std::string> VBM5ModifySecretViewController::firstFailedCheck(
    const std::string& oldPassword, const std::string& storedPassword,
    const std::string& freshPassword, const std::string& confirmPassword) {
    if (oldPassword.empty()) {
        return "请输入旧密码";
    }
    // With an empty stored password anything typed ends here, since an empty old password has
    // already returned above.
    if (oldPassword != storedPassword) {
        return "旧密码错误";
    }
    if (freshPassword.empty()) {
        return "请输入新密码";
    }
    if (confirmPassword.empty()) {
        return "请再次输入新密码";
    }
    if (freshPassword != confirmPassword) {
        return "两次密码输入不一致";
    }
    return std::nullopt;
}

// Two codes ask for a different password; the rest share the general text, including the -1 that
// stands for a missing reply.
std::string VBM5ModifySecretViewController::failureText(int64_t code) {
    switch (code) {
        case VBResultCodeRiskyPassword:
            return "密码等级为风险密码，请重新设置";
        case VBResultCodeWeakPassword:
            return "密码等级为弱密码，请重新设置";
        default:
            return "修改密码失败，请重试";
    }
}

void VBM5ModifySecretViewController::confirmOperation() {
    const auto failed =
        firstFailedCheck(text(oldPasswordField), VBUserEntity::sharedEntity().password(),
                         text(freshPasswordFIeld), text(confirmPasswordField));
    if (failed) {
        plat::ui::Alert a;
        a.messageText = "提醒";
        a.informativeText = *failed;
        a.style = plat::ui::AlertStyle::Warning;
        a.buttons = {"确定"};
        // The sheet's answer is not needed: there is one button, and the fields stay as typed for
        // another try.
        plat::ui::beginSheet(a, view()->window(), [](int) {});
        return;
    }
    httpModifyPassword();
}

void VBM5ModifySecretViewController::cancelOperation() {
    closeWindow();
}

void VBM5ModifySecretViewController::closeWindow() {
    if (isViewLoaded()) {
        view()->window()->close();
    }
}

// Does not check the fields itself, so confirmOperation must have passed them first.
void VBM5ModifySecretViewController::httpModifyPassword() {
    if (requesting_) {
        return;  // one change at a time: a second click waits for the first answer
    }
    auto& user = VBUserEntity::sharedEntity();
    VBModifyAccountParam param;
    param.action = "change_account";
    param.urlVersion = "1.1";
    param.userName = user.userName();
    // Comes from the session and not from the old-password field; confirmOperation has just found
    // the two equal.
    param.password = user.password();
    // The same name as above, so the change touches the password alone.
    param.freshUserName = user.userName();
    param.freshPassword = text(freshPasswordFIeld);
    requesting_ = true;
    // The cast goes down from the type that shared_from_this() returns. The controller must
    // already be owned by a shared_ptr here.
    std::weak_ptr<VBM5ModifySecretViewController> weak =
        std::static_pointer_cast<VBM5ModifySecretViewController>(shared_from_this());
    VBHttpRequest::modifyAccountWithParam(
        param,
        [weak](std::shared_ptr<VBModifyAccountResult> reply) {
            // requesting_ is cleared before the code is looked at, so that a refused change can be
            // tried again.
            auto self = weak.lock();
            if (self) {
                self->requesting_ = false;
            }
            // A body that is no object is no answer; an object without "code" reads as 0.
            const int64_t code = reply ? reply->codeValue(0) : -1;
            // The notification does not depend on self: the password has changed even if this
            // window is already gone.
            if (code == VBResultCodeSuccess) {
                plat::log("修改密码成功");
                plat::NotificationCenter::defaultCenter().post("changePasswordNotification");
                if (self) {
                    self->closeWindow();
                }
                return;
            }
            plat::logf("修改密码失败---%lld", static_cast<long long>(code));
            VBAlertShowTool::showInfoAlertWithMessage("网络请求", failureText(code), "确定");
        },
        [weak](const plat::Error& error) {
            if (auto self = weak.lock()) {
                self->requesting_ = false;
            }
            // An error brings no reply code, so the alert uses the general text after the session
            // hooks have been told.
            VBSessionHooks::shared().requestFailed(error);
            VBAlertShowTool::showInfoAlertWithMessage("网络请求", "修改密码失败，请重试", "确定");
        });
}
