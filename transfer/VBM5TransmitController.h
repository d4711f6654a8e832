#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/TaskHandle.h"
#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBM5TransmitRow.h"
#include "transfer/VBTransferQueue.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"

namespace plat {
class SystemShutdown;
}

// The transfer list without its widgets: the four sections built from the stored records of
// the logged-in user and the current box, the list's notifications fed to the queue rules
// (VBTransferQueue), and what the rules ask for carried out: records written and deleted, rows
// shown and started, notifications posted, the busy indicator, the shut-down. It owns one
// VBM5TransmitRow per row of the in-progress lists and shows ("displays") a row whenever the
// list inserts or reloads it; a transfer starts only on the rules' StartTransfer (the list's
// own, or a row's through the starter the list gives it), never because a row was shown.
//
// "addTransmitTask" carries one VBTransferTask (under "param"); its record goes to the writer at
// once and the row is added 0.2 s later, in the order posted (a task dropped before its row is
// added, by a cancel of all or the list's end, takes its record with it). Adds that come due together (a burst of thousands of files) run in
// slices of a few milliseconds per turn of the main queue; adding a row costs no rebuild of the
// lists. A confirmed cancel of all transfers of a direction drops its tasks posted before and
// not yet added.
// Records and running totals go through the transfer records' writer (VBTransferRecordWriter),
// off the main thread, batched; a transfer whose record is not yet on disk starts once it is,
// with the record as written (not read back). The managers' progress reports
// ("updateUploadNotification", "updateDownloadNotification") go to the one row of their
// transfer, found by its direction and box path.
//
// A view observes it through setChangeHandler() (a section whose rows or sub-header changed)
// and setBusyHandler() (the busy indicator), and answers its questions through
// setConfirmHook(). Main thread only; the delays of the queue rules run on the main queue.
//
// Beyond the rules as they were first written (see VBTransferQueue for the queue's own), it
// keeps these sound:
//   - queue positions go on after the highest stored one, so a restart never reorders;
//   - records stored with status 0 (the program ended without a pause-all) come back paused
//     (status 3, lastStatus 2) and start on start-all or the start button;
//   - cancel-all, clear-completed and removals touch only the records of this user and box;
//     the folder "downloadFiles" is never deleted;
//   - a finished download's completed record names the file that was written.
class VBM5TransmitController {
  public:
    enum Section { kUploading = 0, kDownloading = 1, kUploaded = 2, kDownloaded = 3 };
    // How long after its "addTransmitTask" a task's row is added.
    static constexpr plat::Duration kAddDelay = std::chrono::milliseconds(200);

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
    bool allUploadPaused() const { return queue_.allPaused[0]; }
    bool allDownloadPaused() const { return queue_.allPaused[1]; }
    bool autoShutDown() const { return queue_.autoShutDown; }

    using ChangeHandler = std::function<void(int section)>;
    void setChangeHandler(ChangeHandler handler) { onChange_ = std::move(handler); }
    // The busy indicator: shown for `seconds` (over the outline view when `overOutline`, else
    // over the list's view), or taken away (seconds 0). The list takes it away itself when the
    // time is up.
    using BusyHandler = std::function<void(double seconds, bool overOutline)>;
    void setBusyHandler(BusyHandler handler) { onBusy_ = std::move(handler); }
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
    // "pauseToRestart": the busy indicator over the list's view for a second.
    void showHUDToView(const plat::Notification& n);

  private:
    void buildDataSource();
    // The row's model of a task posted.
    static VBM5TransmitModelPtr modelFor(const VBTransferTask& task);
    // The one way a transfer starts: with its record, once that is written.
    void startTransfer(const VBM5TransmitModelPtr& m);
    void startRecord(const VBTransmittingItem& record);
    // Its manager holds its record (the list was built again while it ran).
    bool runsNow(const VBM5TransmitModelPtr& m);
    void recordWritten(const VBTransmittingItem& record);
    void routeUpdate(const plat::Notification& n, bool upload);
    void forget(const VBM5TransmitModelPtr& model);
    std::string recordID(const VBM5TransmitModelPtr& m);
    // Asks the box, one after the other, how much of each paused or waiting upload its partial
    // holds, and shows that on the row (the stored count is only what the last pause saw).
    void askPartialSizes(std::deque<std::weak_ptr<VBM5TransmitModel>> pending);
    void display(const VBM5TransmitModelPtr& model);
    void changedSection(int section);
    void writeBack(bool uploads);
    // Feeds one event to the queue rules: the in-progress lists as they are, then the rows'
    // new order and statuses written back, then the actions carried out. `model` is the
    // event's row when it is in no list (a new row, or one that left its list).
    void feed(VBTransferQueue::EventKind kind, int dir, const VBM5TransmitModelPtr& model = {},
              bool flag = false);
    // An Add (the new row `model`), fed with only the rows the rule looks at.
    void feedAdd(const VBM5TransmitModelPtr& model);
    // Adds the tasks that are due, for at most kAddSlice, then yields to the event loop.
    void runDueAdds();
    // The models of an event's rows by their ids: a list sorted once it is made (an add looks
    // at two rows; no tree node per row).
    class RowModels {
      public:
        void reserve(size_t n) { items_.reserve(n); }
        void add(VBTransferQueue::RowId id, const VBM5TransmitModelPtr& m) {
            items_.emplace_back(id, m);
        }
        void sort();
        // The model of `id`, or null.
        const VBM5TransmitModelPtr* find(VBTransferQueue::RowId id) const;

      private:
        std::vector<std::pair<VBTransferQueue::RowId, VBM5TransmitModelPtr>> items_;
    };
    void perform(const VBTransferQueue::Action& a, const RowModels& models);
    void addCompleted(const VBM5TransmitModelPtr& m);
    void deleteRecordOf(const VBM5TransmitModelPtr& m);
    // The user and box the list's records belong to. After a first login the main window opens
    // before the box has named its serial number; the list then takes it at its first use, so
    // that records are found under the key they were stored with.
    const std::string& user();
    const std::string& serial();
    std::vector<VBM5TransmitModelPtr>& rows(int section) { return list(section).transmitItems; }
    static int sectionOf(const VBM5TransmitModelPtr& m) { return m->isUpload ? 0 : 1; }
    template <class F>
    void later(double seconds, F f);

    std::shared_ptr<VBM5TransmitDataSource> dataSource_;
    std::map<VBM5TransmitModel*, std::shared_ptr<VBM5TransmitRow>> rows_;
    // The row of each transfer in progress, by direction (true: upload) and encoded box path.
    std::map<std::pair<bool, std::string>, std::weak_ptr<VBM5TransmitRow>> byPath_;
    // Transfers the rules started before their records were written, by record key.
    std::map<std::string, std::weak_ptr<VBM5TransmitModel>> startWhenWritten_;
    // The queue's flags (pause-alls, shut-down, busy indicator); its lists are taken from the
    // sections at each event.
    VBTransferQueue::State queue_;
    // Tasks posted and not yet added, in the order they came, each with the time it is due.
    struct PendingAdd {
        plat::TimePoint due;
        VBM5TransmitModelPtr model;
        int64_t index = -1;  // its record's queue position, taken when the record is queued
        std::string itemID;  // its record's key
    };
    // Queues the record of a task posted (its position taken the first time).
    // `keyed`: the key and encoded path the sender worked out, if any (checked before use);
    // `madeAhead`: the add's model is the one made with them, so their record may be taken too.
    void queueRecord(PendingAdd& add, const VBTransferTask::Keyed* keyed = nullptr,
                     bool madeAhead = false);
    // What the writer calls for each record written, one for all of them.
    std::shared_ptr<const std::function<void(const VBTransmittingItem&)>> recordWritten_;
    // The row's model the sender made ahead for this task (VBTransferTask::Keyed), when it is
    // of the task's very upload, with the task's time stamp; null otherwise.
    static VBM5TransmitModelPtr takePrepared(const VBTransferTask& task);
    static constexpr auto kAddSlice = std::chrono::milliseconds(4);
    std::deque<PendingAdd> pendingAdds_;
    bool addsScheduled_ = false;
    int64_t uploadIndex_ = 0;
    int64_t downloadIndex_ = 0;
    std::string serial_;
    std::string user_;
    ChangeHandler onChange_;
    BusyHandler onBusy_;
    ConfirmHook confirm_;
    // The hook and the starter every row is given, one of each for all rows.
    std::shared_ptr<const ConfirmHook> rowConfirm_;
    std::shared_ptr<const VBM5TransmitRow::Starter> rowStarter_;
    std::shared_ptr<plat::SystemShutdown> shutdown_;
    std::vector<plat::ObserverToken> observers_;
    std::vector<plat::TaskHandle> timers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
