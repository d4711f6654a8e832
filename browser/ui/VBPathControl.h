#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

class QHBoxLayout;
class QToolButton;

// The path bar of a browser: one flat button per component of the shown path ("/drives/照片(盘
// 位1)/Photos" shows "drives", "照片(盘位1)", "Photos"), separated by "›". A click hands the
// shown path up to the clicked component to `onClick`. Main thread only.
class VBPathControl : public QWidget {
  public:
    explicit VBPathControl(QWidget* parent = nullptr);

    void setPath(const std::string& shownPath);
    const std::string& path() const { return path_; }
    // The component buttons, in order.
    const std::vector<QToolButton*>& items() const { return items_; }

    std::function<void(const std::string& clickedPath)> onClick;

  private:
    std::string path_;
    QHBoxLayout* layout_ = nullptr;
    std::vector<QToolButton*> items_;
    std::vector<QWidget*> parts_;
};
