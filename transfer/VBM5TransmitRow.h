#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ScopedReading.h"
#include "platform/foundation/TaskHandle.h"
#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBTransferQueue.h"

// The behaviour of one row of the transfer list, without its widgets: it follows its model's
// transfer (the managers' update notifications, handed to it by the list controller, which
// knows the row of each transfer), feeds its buttons and the list's notifications to the queue
// rules (VBTransferQueue) and carries out what they ask of it, and keeps what the row view shows
// in display(). Its transfer starts only on the rules' StartTransfer (through the starter the
// list sets); showing the row never starts it. A view observes it through setDisplayHandler()
// and calls the button operations. Main thread only; delays run on the main queue.
//
// The row never writes the transfer record; the list controller does.
class VBM5TransmitRow : public std::enable_shared_from_this<VBM5TransmitRow> {
  public:
    // What the row's view shows.
    struct Display {
        bool finished = false;
        std::string title;
        std::string subTitle;    // progress text "done/total", or the size of a finished row
        std::string content;     // state or speed text; location of a finished row
        std::string subContent;  // time of a finished row
        std::string speedText;   // the fraction done, "%lf"
        std::string pauseImage;  // "stop" running, "start" paused, "t_transfer" waiting
        std::string iconName;
        double progress = 0;
        bool startEnabled = true;
        bool pauseEnabled = true;
    };

    static std::shared_ptr<VBM5TransmitRow> create();
    // About `count` more rows are about to be shown (a burst of adds): room for them to follow
    // the list's notifications is made at once. The room lasts while what it returns, or any
    // row, is held.
    static std::shared_ptr<void> expectListening(size_t count);
    ~VBM5TransmitRow();

    // The list's sections (element 0 the uploads in progress, 1 the downloads in progress).
    void setDataSource(std::shared_ptr<VBM5TransmitDataSource> dataSource);
    // Shows the model and follows its transfer when its manager runs it (never starts it).
    // Called for every display and reload of the row.
    void setItem(VBM5TransmitModelPtr item);
    const VBM5TransmitModelPtr& item() const { return item_; }
    const Display& display() const { return display_; }
    // One handler at a time; `owner` names who set it, so that a view leaving the row drops
    // only its own handler, never the one of the view that has taken the row since.
    void setDisplayHandler(std::function<void()> handler, const void* owner = nullptr) {
        onDisplay_ = std::move(handler);
        displayOwner_ = owner;
    }
    void clearDisplayHandler(const void* owner) {
        if (displayOwner_ == owner) {
            onDisplay_ = nullptr;
            displayOwner_ = nullptr;
        }
    }

    // Asks whether the removal is meant (message, informative text, buttons "是" / "否") and
    // calls back with the answer; unset: no answer, nothing happens.
    using ConfirmHook =
        std::function<void(const std::string& informative, std::function<void(bool)> answer)>;
    void setConfirmHook(ConfirmHook hook) {
        confirm_ = hook ? std::make_shared<const ConfirmHook>(std::move(hook)) : nullptr;
    }
    // The same, shared with other rows (a list gives all its rows one; no copy for each row).
    void setConfirmHook(std::shared_ptr<const ConfirmHook> hook) { confirm_ = std::move(hook); }
    // Starts (or resumes) a transfer of this row's list: the list controller's, which waits
    // for the record to be written. Unset: the stored record goes to its manager at once.
    using Starter = std::function<void(const VBM5TransmitModelPtr&)>;
    void setStarter(Starter starter) {
        starter_ = starter ? std::make_shared<const Starter>(std::move(starter)) : nullptr;
    }
    void setStarter(std::shared_ptr<const Starter> starter) { starter_ = std::move(starter); }

    // --- buttons ---
    void startClicked();
    void pauseClicked();
    void pauseClickedForAll(bool start);
    void stopClicked();  // asks through the confirm hook, then stopConfirmed()
    void stopConfirmed();

    // --- the list's and the session's notifications ---
    void startOrPauseTask(const plat::Notification& n);
    void changeToWait(const plat::Notification& n);
    void waitToResume(const plat::Notification& n);
    void resumeTransmitWithNetwork();
    void cancelTransmit(const plat::Notification& n);
    void formatWithPath(const std::string& diskPath);
    // "updateUploadNotification" / "updateDownloadNotification" of this row's transfer.
    void updateUpload(const plat::Notification& n);
    void updateDownload(const plat::Notification& n);

    // Shows the model's byte counts again (after the list learned what a partial holds).
    void refreshCounts();

    // While one lives on the thread, rows take the disk being formatted from it instead of
    // reading the setting for each row (a list showing many rows at once reads it once).
    class FormatDiskReading : public plat::ScopedReading<FormatDiskReading, std::string> {
      public:
        FormatDiskReading();
    };

    VBM5TransmitRow(const VBM5TransmitRow&) = delete;
    VBM5TransmitRow& operator=(const VBM5TransmitRow&) = delete;

  private:
    class Listeners;
    // Starts (or widens) this row's reactions to the list's notifications named in `names`
    // (Listeners' bits); stopListening() ends all of them.
    void listen(unsigned names);
    void stopListening();
    static std::string formatDiskSetting();
    VBM5TransmitRow() = default;
    // Feeds one of this row's events to the queue rules with its list as it is, writes the
    // statuses back and carries out the actions.
    void feed(VBTransferQueue::EventKind kind, bool flag = false);
    void perform(const VBTransferQueue::Action& a);
    std::vector<VBM5TransmitModelPtr>* list() const;
    void startRecordOf(const VBM5TransmitModelPtr& model);
    void attach();
    void layoutFinished();
    void layoutUnfinished();
    void setCounts();
    void showRunning();
    void showWaiting();
    void showPaused();
    void postControl(int64_t type);
    void postPauseCertain(bool forAll);
    void progress(const plat::Dict& info);
    void failed(const plat::Error& error);
    void cleanUpFailedUpload();
    // After a finished upload of a picture or a film: its thumbnail to the box and the cache.
    static void makeThumbnail(const VBUploadFileParam& param);
    void storeTrash(int64_t type);
    void changed();
    template <class F>
    void later(double seconds, F f);

    VBM5TransmitModelPtr item_;
    std::shared_ptr<VBM5TransmitDataSource> dataSource_;
    Display display_;
    VBTransmitTask transmitTask_;
    bool taskStarted_ = false;
    std::function<void()> onDisplay_;
    const void* displayOwner_ = nullptr;
    std::shared_ptr<const ConfirmHook> confirm_;  // null or set
    std::shared_ptr<const Starter> starter_;      // null or set
    std::shared_ptr<Listeners> listeners_;
    uint64_t listenTicket_ = 0;
    std::vector<plat::TaskHandle> timers_;
};
