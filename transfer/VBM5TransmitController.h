#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"
#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBM5TransmitRow.h"

namespace plat {
class SystemShutdown;
}

// The transfer list without its widgets: the four sections built from the stored records of
// the logged-in user and the current box, and the queue rules that decide which transfer runs,
// in which order, and what happens when one ends, is paused, moved up, removed or cancelled.
// It owns one VBM5TransmitRow per row of the in-progress lists and shows ("displays") a row,
// which may start its transfer, whenever the list inserts or reloads it.
//
// A view observes it through setChangeHandler() (a section whose rows or sub-header changed)
// and answers its questions through setConfirmHook(). Main thread only; the delays of the queue
// rules run on the main queue.
//
// Beyond the rules as they were first written, it keeps these sound:
//   - queue positions go on after the highest stored one, so a restart never reorders;
//   - records stored with status 0 (the program ended without a pause-all) come back paused
//     (status 3, lastStatus 2) and start on start-all or the start button;
//   - cancel-all, clear-completed and removals touch only the records of this user and box;
//     the folder "downloadFiles" is never deleted;
//   - a finished download's completed record names the file that was written;
//   - a move up pushes back every other running row of its list, so one transfer per
//     direction runs;
//   - the shut-down runs once, 5 s after both lists emptied, and only if by then the box is
//     still ticked and both lists are still empty.
class VBM5TransmitController {
  public:
    enum Section { kUploading = 0, kDownloading = 1, kUploaded = 2, kDownloaded = 3 };

    explicit VBM5TransmitController(std::shared_ptr<plat::SystemShutdown> shutdown = nullptr);
    ~VBM5TransmitController();
    VBM5TransmitController(const VBM5TransmitController&) = delete;
    VBM5TransmitController& operator=(const VBM5TransmitController&) = delete;

    const std::shared_ptr<VBM5TransmitDataSource>& dataSource() const { return dataSource_; }
    VBM5TransmitSubHeaderModel& list(int section) { return (*dataSource_)[section]->list(); }
    // The row of an in-progress model (null for completed models).
    std::shared_ptr<VBM5TransmitRow> rowFor(const VBM5TransmitModelPtr& model) const;

    int64_t uploadIndex() const { return uploadIndex_; }
    int64_t downloadIndex() const { return downloadIndex_; }
    bool allUploadPaused() const { return allUploadPaused_; }
    bool allDownloadPaused() const { return allDownloadPaused_; }
    bool autoShutDown() const { return autoShutDown_; }

    using ChangeHandler = std::function<void(int section)>;
    void setChangeHandler(ChangeHandler handler) { onChange_ = std::move(handler); }
    // Questions to the user (cancel all, a row's removal): the informative text, and the answer.
    using ConfirmHook = VBM5TransmitRow::ConfirmHook;
    void setConfirmHook(ConfirmHook hook);

    // --- handlers of the list's notifications (registered by the constructor) ---
    void fetchTransmitTask(const plat::Notification& n);
    void itemTransmitCompleted(const plat::Notification& n);
    void moveUpPriority(const plat::Notification& n);
    void pauseCertainTask(const plat::Notification& n);
    void stopCertainTransmit(const plat::Notification& n);
    void cancelCertainTypeTasks(const plat::Notification& n);
    void clearDataBaseForCompleted(const plat::Notification& n);
    void allPauseOrResume(const plat::Notification& n);
    void controlToShutDown(const plat::Notification& n);
    void checkToAutoShutDown();

  private:
    void buildDataSource();
    void display(const VBM5TransmitModelPtr& model);
    void changedSection(int section);
    void startNext(int section);
    void writeBack(bool uploads);
    void setHeadIndex(const VBM5TransmitModelPtr& model, int section);
    std::vector<VBM5TransmitModelPtr>& rows(int section) { return list(section).transmitItems; }
    static int sectionOf(const VBM5TransmitModelPtr& m) { return m->isUpload ? 0 : 1; }
    template <class F>
    void later(double seconds, F f);

    std::shared_ptr<VBM5TransmitDataSource> dataSource_;
    std::map<VBM5TransmitModel*, std::shared_ptr<VBM5TransmitRow>> rows_;
    bool allUploadPaused_ = false;
    bool allDownloadPaused_ = false;
    bool autoShutDown_ = false;
    bool shutdownPending_ = false;
    int64_t uploadIndex_ = 0;
    int64_t downloadIndex_ = 0;
    std::string serial_;
    std::string user_;
    ChangeHandler onChange_;
    ConfirmHook confirm_;
    std::shared_ptr<plat::SystemShutdown> shutdown_;
    std::vector<plat::ObserverToken> observers_;
    std::vector<plat::TaskHandle> timers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
