#pragma once

#include <string>

#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QPushButton;

// The about box: the application's icon and name, "版本号：V<version>_Build_<build>" from the
// build's values, and the maker's and copyright lines. "确定" closes the window. Main thread
// only.
class VBM5AboutViewController : public VBM5BaseViewController {
  public:
    VBM5AboutViewController();
    ~VBM5AboutViewController() override;

    void confirmOperation();

    // The product's display name.
    static std::string displayName();
    // "版本号：V<short version>_Build_<build number>".
    static std::string versionText(const std::string& shortVersion, const std::string& build);
    // The same with the values this program was built with.
    static std::string buildVersionText();

    QLabel* imageView = nullptr;
    QLabel* appNameLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* companyLabel = nullptr;
    QLabel* copyrightLabel = nullptr;
    QPushButton* confirmButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
};
