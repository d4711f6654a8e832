#pragma once

#include <cstdint>

#include <QWidget>

#include "transfer/VBTaskProcessModel.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The delegate of a task row. A delegate that also derives from VBTaskProcessCellStopper
// answers the row's stop request; one that does not leaves the close control without effect.
class VBTaskProcessCellDelegate {
  public:
    virtual ~VBTaskProcessCellDelegate() = default;
};
class VBTaskProcessCellStopper : public VBTaskProcessCellDelegate {
  public:
    virtual void stopTaskProcessCellWithRow(int64_t row) = 0;
};

// One row of the task window (52 points high): "正在拷贝N个项目到"<folder>"", a progress bar
// from 0 to 100 and "<done>/<total>" as size texts, with a close control on the right.
// Main thread only.
class VBTaskProcessCell : public QWidget {
  public:
    static constexpr int kRowHeight = 52;

    explicit VBTaskProcessCell(QWidget* parent = nullptr);

    // Keeps the three and fills the row. The delegate is not owned and must outlive the row.
    void setupCellWithInfo(const VBTaskProcessBean& info, int64_t row,
                           VBTaskProcessCellDelegate* delegate);
    void closeClick();

    const VBTaskProcessBean& processBean() const { return bean_; }
    int64_t row() const { return row_; }

    QLabel* remindLabel = nullptr;
    QProgressBar* processIndicator = nullptr;
    QLabel* processLabel = nullptr;
    QPushButton* closeImageView = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutRow();
    QString remind_;
    VBTaskProcessBean bean_;
    int64_t row_ = 0;
    VBTaskProcessCellDelegate* delegate_ = nullptr;
};
