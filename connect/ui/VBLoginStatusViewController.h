#pragma once

#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The sheet over the login form while a login runs: the loading picture, "正在登录…", a
// greeting for the hour with the user's name, and a cancel button that the login enables
// ("loginCancelButton" {"enable"}) once its request exists. Cancel posts
// "cancelLoginRequestNotification" and closes the sheet (through `onClose`). Main thread.
class VBLoginStatusViewController : public VBM5BaseViewController {
  public:
    VBLoginStatusViewController();
    ~VBLoginStatusViewController() override;

    // The user text to greet; set before the sheet is shown.
    std::string userInfo;
    // Closes the sheet (set by the window that presents it).
    std::function<void()> onClose;

    // The greeting for a local hour 0..23.
    static std::string greetingForHour(int hour);
    // The greeting for the current local hour.
    static std::string getCurrentTimeString();

    void changeCancelButtonStatus(bool enable);
    void cancelButtonClick();

    QLabel* aniImageView = nullptr;
    QLabel* loginStatusTextField = nullptr;
    QLabel* userInfoTextField = nullptr;
    QPushButton* cancelButton = nullptr;
    QProgressBar* tmpProgressIndicator = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

  private:
    plat::ObserverToken cancelObserver_;
};
