#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "transfer/VBM5TransmitModel.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

// The strip under a section title (60 points high). For a list in progress with rows: the
// batch progress, the shut-down check box, "全部取消" and the "全部暂停"/"全部开始" toggle; for a
// completed list with rows: the caption and "清除所有记录"; for an empty list: the caption.
// Its controls post the queue's notifications; it also lowers the batch totals in the user
// defaults when a row is removed (through VBTransferRecordWriter, like every running total), turns "prepareForAppExit" into a pause all and
// "resumeNetwork" into a start all of its list, and shows the batch progress (uploads from
// "updateUploadAll", downloads on a 0.5-second timer).
//
// Unlike a plain reload, a configuration shows the check box and the toggle as the queue's
// shut-down wish and pause-all flag stand (setQueueState()), so the screen never disagrees
// with what the queue will do. Main thread only.
class VBM5TransmitSubHeader : public QWidget {
  public:
    static constexpr int kHeight = 60;

    explicit VBM5TransmitSubHeader(QWidget* parent = nullptr);
    ~VBM5TransmitSubHeader() override;

    // The queue's flags for the next configuration.
    void setQueueState(bool allPaused, bool autoShutDown);
    // Keeps the node and configures the strip by its status.
    void setSubItem(std::shared_ptr<VBM5TransmitSubHeaderModel> item);
    const std::shared_ptr<VBM5TransmitSubHeaderModel>& subItem() const { return item_; }

    void allPauseClicked();  // after the toggle changed its state
    void allCancelClicked();
    void clearAllRecordsAction();
    void checkToShutDown();
    void downloadProgressStep();
    double currentProgress() const { return currentProgress_; }

    QLabel* iconView = nullptr;
    QLabel* titleField = nullptr;
    QLabel* progressField = nullptr;
    QProgressBar* progressIndicator = nullptr;
    QCheckBox* autoShutDownAfterTransmit = nullptr;
    QPushButton* allCancel = nullptr;
    QPushButton* allPause = nullptr;
    QPushButton* clearAllRecords = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    int64_t status() const { return item_ ? item_->status : 2; }
    void setToggle(bool startAll);
    void appWillTerminate();
    void certainTaskDelete(const plat::Notification& n);
    void changePauseToRestart(const plat::Notification& n);
    void resumeBackupWithNetwork();
    void uploadAllUploadProgress(const plat::Notification& n);
    void showProgress(double fraction);
    void layoutStrip();

    std::shared_ptr<VBM5TransmitSubHeaderModel> item_;
    std::vector<VBM5TransmitModelPtr> tempItems_;
    std::vector<plat::ObserverToken> observers_;
    std::optional<plat::Timer> timer_;
    int64_t totalSize_ = 0;
    double currentProgress_ = 0;
    std::string filePath_;
    bool queuePaused_ = false;
    bool queueShutDown_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
