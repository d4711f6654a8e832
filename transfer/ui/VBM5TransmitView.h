#pragma once

#include <memory>

#include <QWidget>

#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBM5TransmitRow.h"

class QLabel;
class QProgressBar;
class QPushButton;

// One row of the transfer list (60 points high): the file kind's picture, the name, the
// progress or size, the state, speed or location, the time of a finished transfer, and the
// buttons move to the top, pause / resume, remove and open. The behaviour is the row's
// (VBM5TransmitRow); this view shows its display and hands it the clicks. The list reuses one
// view for many rows: setRow() rebinds it. Main thread only.
class VBM5TransmitView : public QWidget {
  public:
    static constexpr int kHeight = 60;

    explicit VBM5TransmitView(QWidget* parent = nullptr);
    ~VBM5TransmitView() override;

    // Shows this row (and follows its changes) until the next setRow().
    void setRow(std::shared_ptr<VBM5TransmitRow> row);
    const std::shared_ptr<VBM5TransmitRow>& row() const { return row_; }
    const VBM5TransmitModelPtr& item() const;

    void startClicked();
    void pauseClicked();
    void stopClicked();
    // A finished row: shows the downloaded file's folder, or asks the box whether the uploaded
    // file is still there (then "openFileLocation"); else "文件不存在或已被删除".
    void openClicked();

    QLabel* iconView = nullptr;
    QLabel* titleField = nullptr;
    QLabel* subTitleField = nullptr;
    QProgressBar* progressIndicator = nullptr;
    QLabel* speedField = nullptr;
    QPushButton* startButton = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* openButton = nullptr;
    QLabel* contentField = nullptr;
    QLabel* subContentField = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();
    void layoutRow();
    void showMissingFile();

    std::shared_ptr<VBM5TransmitRow> row_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QString title_;
    bool laidOutFinished_ = false;
};
