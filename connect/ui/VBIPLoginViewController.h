#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "connect/VBLoginChain.h"
#include "connect/VBQRCodeDataModel.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBUserRLMObj.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class VBLoginStatusViewController;
class VBLocalScanViewController;

// The login window's content: the form (device, user and password fields with the lists of
// remembered boxes and of the chosen box's logins, the two check boxes, QR import, the LAN scan
// window) and its login, which runs VBLoginChain in window mode with the status sheet over the
// form. The form always works on the device store's current serial number. Main thread only.
class VBIPLoginViewController : public VBM5BaseViewController {
  public:
    VBIPLoginViewController();
    ~VBIPLoginViewController() override;

    // The login's services (the application's by default); set before the first login.
    void setServices(VBLoginServices services);
    // Opens the main window for the user after a login; by default through the application
    // delegate (a main window controller, "hasBeenLogin", the login window ordered out).
    std::function<void(const std::string& userName)> showMainWindowHook;

    // --- the form ---
    void loadData();
    void updateLoginButtonEnable();
    void loginButtonClick();
    void rememberButtonClick();
    void autoLoginButtonClick();
    void qrCodeButtonClick();
    void localScanButtonClick();
    // "PostDeviceInfoNoti".
    void getDeviceInfo(const plat::Notification& note);
    void showAllFileWindowWithUserName(const std::string& userName);
    // The first serial number of a stored box / user name of a login beginning with `typed`.
    std::string completedDevice(const std::string& typed) const;
    std::string completedUser(const std::string& typed) const;

    bool isRem = false;
    bool isAutoLogin = false;
    std::vector<VBDeviceRLMObj> deviceInfoList;
    std::vector<VBUserRLMObj> userInfoList;

    QComboBox* ipComboBox = nullptr;
    QComboBox* userComboBox = nullptr;
    QLineEdit* passwordTextField = nullptr;
    QCheckBox* rememberButton = nullptr;
    QCheckBox* autoLoginButton = nullptr;
    QPushButton* loginButton = nullptr;
    QPushButton* qrCodeButton = nullptr;
    QPushButton* localScanButton = nullptr;

    // The status sheet of the running attempt (null while none), and the LAN scan window.
    std::shared_ptr<VBLoginStatusViewController> loginStatusViewController;
    std::shared_ptr<VBLocalScanViewController> localScanViewController;
    VBLoginChain* chain() { return chain_.get(); }

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

  private:
    void deviceEditingEnded();
    void userEditingEnded();
    void deviceSelected(int index);
    void userSelected(int index);
    void returnIn(QWidget* field);
    void fillA(const VBUserRLMObj& r);
    void fillB(const VBUserRLMObj& r);
    void clearLogin();
    void chooseBox(const std::string& serial, bool fillFirstLogin);
    void reloadUsers(const std::string& serial);
    void presentSheet(const std::string& user);
    void closeSheet();
    void handleQRText(const std::string& text);
    void complete(QComboBox* box, const QString& typed, bool device);

    VBQRCodeDataModel model_;
    VBLoginServices services_;
    bool servicesSet_ = false;
    std::unique_ptr<VBLoginChain> chain_;
    QPointer<QWidget> sheet_;  // a child of the view: gone with it
    bool completing_ = false;
    // Set once a login has opened the main window, until the window shows again: the fields
    // then lose the focus because the window goes, which is no edit or choice of the user's and
    // must not undo the route the login took.
    bool handedOver_ = false;
    plat::ObserverToken cancelObserver_;
    plat::ObserverToken deviceInfoObserver_;
};
