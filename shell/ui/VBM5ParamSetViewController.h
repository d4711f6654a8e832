#pragma once

#include <optional>

#include "platform/ui/VBM5BaseViewController.h"
#include "session/VBUserRLMObj.h"

class QCheckBox;
class QLabel;

// The login settings: "记住密码" and "自动登录" of the remembered login of the current user on
// the current box. The boxes keep each other consistent (auto login implies remember) and every
// click is stored at once. Without such a login record both boxes are unticked and disabled,
// and nothing is stored (the record's key needs a user and a box). Unticking "记住密码" also
// clears the remembered password from the record; ticking it again for the session's own login
// remembers the session's password. Main thread only.
class VBM5ParamSetViewController : public VBM5BaseViewController {
  public:
    VBM5ParamSetViewController();
    ~VBM5ParamSetViewController() override;

    void rememberClicked();
    void autoLoginClicked();
    void updateDataBaseWithRemember(bool remember, bool autoLogin);

    std::optional<VBUserRLMObj> currentUser;

    QLabel* loginSetLabel = nullptr;
    QCheckBox* rememberButton = nullptr;
    QCheckBox* autoLoginButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
};
