#pragma once

#include <optional>
#include <string>

#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The password window's content: the old password, the new one and its confirmation. 确定
// checks the fields in a fixed order (the first failure is shown as a sheet and stops), then
// asks the box to change the password of the session's user ("change_account"); 0 posts
// "changePasswordNotification" and closes the window, any other answer keeps it open with the
// fields as typed. The new password is sent only in the request's body; it is never written to
// a console line or a stored record here. Main thread only.
class VBM5ModifySecretViewController : public VBM5BaseViewController {
  public:
    VBM5ModifySecretViewController();
    ~VBM5ModifySecretViewController() override;

    void confirmOperation();
    void cancelOperation();
    void httpModifyPassword();

    // The text of the first local check that fails, none when all pass.
    static std::optional<std::string> firstFailedCheck(const std::string& oldPassword,
                                                       const std::string& storedPassword,
                                                       const std::string& freshPassword,
                                                       const std::string& confirmPassword);
    // The alert text for a reply code other than 0.
    static std::string failureText(int64_t code);

    // Whether a request is under way.
    bool requesting() const { return requesting_; }

    QLineEdit* oldPasswordField = nullptr;
    QLineEdit* freshPasswordFIeld = nullptr;
    QLineEdit* confirmPasswordField = nullptr;
    QLabel* oldRemindLabel = nullptr;
    QLabel* freshRemindLabel = nullptr;
    QLabel* conformRemindLabel = nullptr;
    QPushButton* confirmButton = nullptr;
    QPushButton* cancelButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void closeWindow();
    bool requesting_ = false;
};
