#pragma once

#include <optional>
#include <string>

#include "platform/ui/VBM5BaseViewController.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

// The basic settings: the local download folder ("浏览" chooses one, "确定" stores it under
// "downloadPathKey", "取消" stores nothing) and a launch-at-login check box that nothing reads.
// "浏览" is disabled, each time the view appears, while a download of the session's user and
// the current box is in the transfer list (queued, running, paused or failed). The window is
// only ordered out by its buttons, so a chosen folder survives until the window is closed.
// Main thread only.
class VBM5BasicSetViewController : public VBM5BaseViewController {
  public:
    VBM5BasicSetViewController();
    ~VBM5BasicSetViewController() override;

    void changeLocation();
    void confirmOperation();
    void cancelOperation();
    // Runs the check of "浏览" again (the window does it each time it is shown).
    void refreshBrowseButton();

    // The folder chosen with "浏览" and not yet stored.
    std::optional<std::string> tempPath;

    QLabel* startLabel = nullptr;
    QFrame* firstLine = nullptr;
    QFrame* secondLine = nullptr;
    QCheckBox* autoStartWhenPowerOn = nullptr;
    QLabel* downloadPathLabel = nullptr;
    QLabel* filePathLabel = nullptr;
    QLineEdit* locationField = nullptr;
    QPushButton* changeLocationButton = nullptr;
    QPushButton* confirmButton = nullptr;
    QPushButton* cancelButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
};
