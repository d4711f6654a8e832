#pragma once

#include <string>

#include <QWidget>

class QLabel;

// One box found on the LAN, as a tile of the scan window's carousel: the model's picture (lit
// blue when activated, orange when it needs activation), the description, the name and
// "已激活" / "未激活". Display only. Main thread.
class VBM5DeviceView : public QWidget {
  public:
    explicit VBM5DeviceView(QWidget* parent = nullptr);
    // `needsActivation` is the found record's isActive (YES: not activated yet).
    void setDescString(const std::string& desc, const std::string& name, bool needsActivation);
    // The picture of a description (the first model it contains), or "" when none.
    static std::string imageNameFor(const std::string& desc, bool needsActivation);

    std::string viewSn;
    std::string nameString;
    std::string imageName;  // the picture shown
    QLabel* imageView = nullptr;
    QLabel* descLabel = nullptr;
    QLabel* nameLabel = nullptr;
    QLabel* activeLabel = nullptr;
};
