/*
 * Keeps the four lists of the transfer window (uploads and downloads under way, uploads and
 * downloads completed) in step with the stored records, the rows shown and the two transfer
 * managers. Most requests arrive as notifications and become events: feed() and feedAdd() copy row
 * states into queue_, let VBTransferQueue::handle() decide, write the result back to the models
 * and pass the returned actions to perform(). Database changes go through the record writer, so
 * they keep the order in which they were queued. A new task's record is queued before its row
 * joins the list, and a transfer whose record is still unwritten waits for recordWritten().
 */
#include "transfer/VBM5TransmitController.h"

#include <algorithm>
#include <stdexcept>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadManager.h"

namespace {

using plat::store::field;

constexpr const char* kNoTransfers = "没有正在传输的任务";
constexpr const char* kNoCompleted = "没有已完成的任务";

// Shared by buildDataSource(), addCompleted() and stopCertainTransmit(), so a completed list reads
// the same however it came to its size; an empty list takes kNoCompleted instead of a caption with
// 0.
std::string transferredCaption(size_t n) {
    return "已传输" + std::to_string(n) + "个文件";
}

plat::NotificationCenter& center() {
    return plat::NotificationCenter::defaultCenter();
}

VBTransferRecordWriter& writer() {
    return VBTransferRecordWriter::shared();
}

}  // namespace

// Runs f on the main queue after the delay, unless the controller has gone by then. The weak
// pointer to alive_ stops counting once the member is destroyed, so f may capture `this`. The
// handle is kept so that the destructor can cancel what still waits.
template <class F>
void VBM5TransmitController::later(double seconds, F f) {
    std::weak_ptr<bool> alive = alive_;
    timers_.push_back(plat::mainQueue().after(seconds, [alive, f] {
        if (alive.lock()) {
            f();
        }
    }));
    // Handles of timers that have fired are not taken out one by one. The vector is bounded
    // instead: a 65th entry pushes out the oldest, so at most 64 remain after each call.
    if (timers_.size() > 64) {
        timers_.erase(timers_.begin());
    }
}

// The observers are registered before buildDataSource(), because the Restored events at its end
// can start transfers and post notifications at once. autoShutDown is reset before those events
// too, so the rules see it off. Without a shutdown object from the caller, the system's current
// one is used.
VBM5TransmitController::VBM5TransmitController(std::shared_ptr<plat::SystemShutdown> shutdown)
    : shutdown_(std::move(shutdown)) {
    if (!shutdown_) {
        shutdown_ = plat::SystemShutdown::current();
    }
    using Handler = void (VBM5TransmitController::*)(const plat::Notification&);
    // The observers capture a bare `this`, which holds only because the destructor clears
    // observers_. A handler added some other way would need the alive_ guard that later() uses.
    auto on = [this](const char* name, Handler h) {
        observers_.push_back(
            center().addObserver(name, [this, h](const plat::Notification& n) { (this->*h)(n); }));
    };
    on(vbnote::kItemTransmitFinish, &VBM5TransmitController::itemTransmitCompleted);
    on(vbnote::kAddTransmitTask, &VBM5TransmitController::fetchTransmitTask);
    on(vbnote::kClearAllRecords, &VBM5TransmitController::clearDataBaseForCompleted);
    on(vbnote::kCancelAllTransmit, &VBM5TransmitController::cancelCertainTypeTasks);
    on(vbnote::kStopCertainTask, &VBM5TransmitController::stopCertainTransmit);
    on(vbnote::kPauseCertainTask, &VBM5TransmitController::pauseCertainTask);
    on(vbnote::kShiftUpPriority, &VBM5TransmitController::moveUpPriority);
    on(vbnote::kIsAutoShutDown, &VBM5TransmitController::controlToShutDown);
    on(vbnote::kAllStartOrPause, &VBM5TransmitController::allPauseOrResume);
    on(vbnote::kPauseToRestart, &VBM5TransmitController::showHUDToView);
    // Each progress report goes to the one row of its transfer.
    observers_.push_back(center().addObserver(
        kUpdateUploadNotification, [this](const plat::Notification& n) { routeUpdate(n, true); }));
    observers_.push_back(
        center().addObserver(kUpdateDownloadNotification,
                             [this](const plat::Notification& n) { routeUpdate(n, false); }));
    queue_.autoShutDown = false;
    buildDataSource();
}

VBM5TransmitController::~VBM5TransmitController() {
    *alive_ = false;
    // Tasks not yet added leave nothing behind: their records, written early, go.
    for (const auto& p : pendingAdds_) {
        // itemID was filled in by queueRecord() when the task was posted, so the record can be
        // named here without working out its key again.
        writer().remove(p.itemID);
    }
    for (auto& t : timers_) {
        t.cancel();
    }
    // The observers go before the rows, so that a progress report is not routed into rows_ or
    // byPath_ while the rows are being destroyed.
    observers_.clear();
    rows_.clear();
}

// The hook is copied once into a shared object that the rows point to. Rows already made get it
// here, rows made later get it in display(). An empty hook becomes a null pointer for the rows,
// and cancelCertainTypeTasks() then does nothing, as it has no way to ask.
void VBM5TransmitController::setConfirmHook(ConfirmHook hook) {
    confirm_ = std::move(hook);
    rowConfirm_ = confirm_ ? std::make_shared<const ConfirmHook>(confirm_) : nullptr;
    for (auto& [model, row] : rows_) {
        row->setConfirmHook(rowConfirm_);
    }
}

// Rows are keyed by the model's address. Null means the model has not been displayed, or has been
// forgotten; recordWritten() and perform() use that to tell whether a transfer still has a row.
std::shared_ptr<VBM5TransmitRow> VBM5TransmitController::rowFor(
    const VBM5TransmitModelPtr& model) const {
    auto it = rows_.find(model.get());
    return it == rows_.end() ? nullptr : it->second;
}

void VBM5TransmitController::changedSection(int section) {
    if (onChange_) {
        onChange_(section);
    }
}

// Makes the row on the first call for a model and reuses it afterwards, so displaying a model
// again only refreshes it. The path entry is set before setItem(), so a report sent while the row
// is being set up already finds it. When two models share direction and path, the one displayed
// last gets the reports.
void VBM5TransmitController::display(const VBM5TransmitModelPtr& model) {
    auto& slot = rows_[model.get()];
    if (!slot) {
        slot = VBM5TransmitRow::create();
        slot->setDataSource(dataSource_);
        slot->setConfirmHook(rowConfirm_);
        if (!rowStarter_) {
            std::weak_ptr<bool> alive = alive_;
            // One starter serves the rows of the whole list and is built on first need. It is
            // guarded by alive_ because a row held elsewhere could call it after the controller
            // has gone.
            rowStarter_ = std::make_shared<const VBM5TransmitRow::Starter>(
                [this, alive](const VBM5TransmitModelPtr& m) {
                    if (alive.lock()) {
                        startTransfer(m);
                    }
                });
        }
        slot->setStarter(rowStarter_);
    }
    // A copy: showing the row may end it (a row under a disk being formatted stops at once and
    // leaves the list), and it must live until it is shown.
    const std::shared_ptr<VBM5TransmitRow> row = slot;
    // A burst's paths mostly come in order (a selection of a folder's files): tried at the end
    // first, which costs one comparison when they do not.
    byPath_.insert_or_assign(byPath_.end(), {model->isUpload, model->path()}, row);
    row->setItem(model);
}

// Undoes display(). The path entry is erased only if it still leads to this model's row: when the
// same file was added again, the newer row has taken the entry over and must go on getting its
// reports. That comparison needs rows_, so the row itself is erased last. A start still waiting
// for its record is dropped as well.
void VBM5TransmitController::forget(const VBM5TransmitModelPtr& model) {
    if (!model) {
        return;
    }
    auto it = byPath_.find({model->isUpload, model->path()});
    if (it != byPath_.end() && it->second.lock() == rowFor(model)) {
        byPath_.erase(it);
    }
    startWhenWritten_.erase(recordID(model));
    rows_.erase(model.get());
}

// Finds the row by direction and path, so a report costs one look-up however long the list is. A
// report without a matching entry is ignored, and an entry whose row has gone is removed when a
// report meets it.
void VBM5TransmitController::routeUpdate(const plat::Notification& n, bool upload) {
    auto it = byPath_.find({upload, n.userInfo.string("path")});
    if (it == byPath_.end()) {
        return;
    }
    // The strong reference keeps the row alive through the update, even if the update leads to
    // forget() and the row leaves rows_.
    auto row = it->second.lock();
    if (!row) {
        byPath_.erase(it);
        return;
    }
    if (upload) {
        row->updateUpload(n);
    } else {
        row->updateDownload(n);
    }
}

// The primary key of the stored record, derived from user, device, path and direction.
// queueRecord() derives it from the same four values, which is what lets starts, updates and
// removals find the record later.
std::string VBM5TransmitController::recordID(const VBM5TransmitModelPtr& m) {
    return VBTransmittingItem::itemIDFor(user(), serial(), m->path(), m->isUpload);
}

// True while the manager of this direction holds this very record as its unfinished item.
// perform() asks this before a flagged start, so that a transfer already under way is not started
// a second time.
bool VBM5TransmitController::runsNow(const VBM5TransmitModelPtr& m) {
    const auto& current = m->isUpload ? VBUploadManager::defaultUploadManager().item()
                                      : VBDownloadManager::defaultDownloadManager().item();
    return current && current->itemID == recordID(m) && !current->isFinish;
}

// Starts from the stored record, not from the model. If the writer still holds the record, the
// model is noted and recordWritten() makes the start; if it is on disk, it is read and started
// now. With no database or no record, the start is logged and dropped, and the model's status
// stays as it was.
void VBM5TransmitController::startTransfer(const VBM5TransmitModelPtr& m) {
    if (!m || m->isFinish) {
        return;
    }
    const std::string id = recordID(m);
    if (writer().pendingRecord(id)) {
        // Not a byte goes before the record is on disk: it starts once written.
        startWhenWritten_[id] = m;
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    auto record = db ? db->objectForPrimaryKey<VBTransmittingItem>(id) : std::nullopt;
    if (!record) {
        plat::log("transfer list: no stored record for " + m->path());
        return;
    }
    startRecord(*record);
}

void VBM5TransmitController::startRecord(const VBTransmittingItem& record) {
    if (record.isUpload) {
        VBUploadManager::defaultUploadManager().startUploadWithItem(record);
    } else {
        VBDownloadManager::defaultDownloadManager().startDownloadWithItem(record);
    }
}

// Called by the writer once a record queued by queueRecord() is stored. Most records have no start
// waiting and end at the first check. The waiting entry is removed before the start, so one
// request leads to at most one start, and the weak pointer lets a removed model drop out by
// itself.
void VBM5TransmitController::recordWritten(const VBTransmittingItem& record) {
    auto it = startWhenWritten_.find(record.itemID);
    if (it == startWhenWritten_.end()) {
        return;
    }
    auto m = it->second.lock();
    startWhenWritten_.erase(it);
    // Still meant to run: not paused, pushed back or removed while its record was written.
    if (m && !m->isFinish && m->status == VBTransmitStatusRunning && rowFor(m)) {
        startRecord(record);
    }
}

// --- building the list ---

void VBM5TransmitController::buildDataSource() {
    // Records the writer still holds (a list of the same user built again) are read back
    // whole; the wait is for what was queued, normally nothing.
    writer().flush();
    // User and device are fixed for the list at this point. The queries below, recordID() and the
    // completed records all use these two values, so they must be set before the first query.
    user_ = VBUserEntity::sharedEntity().userName();
    serial_ = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    dataSource_ = std::make_shared<VBM5TransmitDataSource>();
    // The position in this array is the section number used throughout: 0 uploading, 1
    // downloading, 2 uploaded, 3 downloaded. The completed section of a direction is its running
    // section plus 2, so the order must not change.
    const char* names[] = {"正在上传", "正在下载", "已完成上传", "已完成下载"};
    for (const char* name : names) {
        auto header = std::make_shared<VBM5TransmitHeaderModel>();
        header->headerName = name;
        header->subModels.push_back(std::make_shared<VBM5TransmitSubHeaderModel>());
        dataSource_->push_back(header);
    }
    auto db = vbtransfer::defaultDatabase();
    int64_t uploadBytes = 0;
    int64_t downloadBytes = 0;
    bool anyRecord = false;
    for (int section : {0, 1}) {
        const bool uploads = section == 0;
        auto& sub = list(section);
        sub.subHeaderName = kNoTransfers;
        std::vector<VBTransmittingItem> records;
        if (db) {
            records = db->objects<VBTransmittingItem>()
                          .where(field("isUpload") == uploads && field("userName") == user() &&
                                 field("serialNum") == serial())
                          .sorted("currentIndex")
                          .all();
        }
        // Becomes one more than the largest stored index, so that tasks added later sort behind
        // the restored ones. Stored indexes -1, 0 and 4 give 5; no records, or only negative
        // indexes below -1, give 0.
        int64_t next = 0;
        bool running = false;
        for (const auto& r : records) {
            anyRecord = true;
            next = std::max(next, r.currentIndex + 1);
            auto m = std::make_shared<VBM5TransmitModel>();
            m->isUpload = uploads;
            m->status = r.status;
            m->lastStatus = r.lastStatus;
            if (m->status == VBTransmitStatusNew) {
                // The program ended without a pause-all: the row comes back paused.
                m->status = VBTransmitStatusPaused;
                m->lastStatus = VBTransmitStatusWaiting;
            }
            // The list is still empty only for the first record, so this touches the head of the
            // downloads alone: two downloads stored as waiting come back as paused, then waiting.
            // Uploads keep their stored state, and lastStatus is not changed here.
            if (!uploads && sub.transmitItems.empty() && m->status == VBTransmitStatusWaiting) {
                m->status = VBTransmitStatusPaused;
            }
            // The flag is reset for each direction. Two uploads stored as running come back as
            // running, then waiting, while a running download beside them is unaffected.
            if (m->status == VBTransmitStatusRunning) {
                if (running) {
                    m->status = VBTransmitStatusWaiting;  // one runs per direction
                    m->lastStatus = VBTransmitStatusWaiting;
                }
                running = true;
            }
            m->docName = r.docName;
            m->bytesTransmitted = r.bytesTransmitted;
            m->bytesTotal = r.bytesTotal;
            m->isFinish = false;
            m->fileName = r.fileName;
            m->fileSize = static_cast<double>(r.fileSize);
            m->fileTime = r.fileTime;
            m->fileLocation = r.fileLocation;
            m->isCancelled = r.isCancelled;
            m->isFalseWait = r.isfalseWait;
            if (uploads) {
                auto& p = m->uploadParam;
                p.path = r.path;
                p.append = r.append;
                p.mtime = r.mtime;
                p.enable_md5 = r.enable_md5;
                p.temp_suffix = r.temp_suffix;
                p.localPath = r.localPath;
                p.originPath = r.originPath;
                p.offset = r.offset;
                m->localSize = m->totalLength();
                uploadBytes += m->localSize;
            } else {
                auto& p = m->downloadParam;
                p.path = r.path;
                p.offset = r.offset;
                p.relativePath = r.relativePath;
                p.fileSize = r.fileSize;
                downloadBytes += r.fileSize;
                // What is on disk, not what was last stored: a program that was killed stored
                // nothing of what it wrote since.
                if (auto target = vbtransfer::downloadTarget(
                        VBUserEntity::sharedEntity().downloadPath(), r.relativePath)) {
                    // If no target can be worked out from the download folder and the relative
                    // path, the stored count set above stands.
                    m->bytesTransmitted = vbtransfer::downloadedBytes(*target, r.fileSize);
                }
            }
            sub.transmitItems.push_back(m);
        }
        (uploads ? uploadIndex_ : downloadIndex_) = next;
        sub.status = sub.transmitItems.empty()
                         ? VBTransmitSectionEmpty
                         : (uploads ? VBTransmitSectionUploading : VBTransmitSectionDownloading);
    }
    for (int section : {2, 3}) {
        auto& sub = list(section);
        std::vector<VBM5FileObject> done;
        if (db) {
            done = db->objects<VBM5FileObject>()
                       .where(field("isUpload") == (section == 2) && field("userName") == user() &&
                              field("deviceSerialNum") == serial())
                       .all();
        }
        for (const auto& f : done) {
            // A completed row carries no transfer parameters, only name, size, time and location.
            // That is why stopCertainTransmit() matches finished rows by fileLocation and not by
            // path. These rows are not passed to display() either, so no progress report reaches
            // them.
            auto m = std::make_shared<VBM5TransmitModel>();
            m->isUpload = f.isUpload;
            m->isFinish = true;
            m->status = VBTransmitStatusFinished;
            m->fileName = f.fileName.value_or("");
            m->docName = m->fileName;
            m->fileSize = f.fileSize;
            m->fileTime = f.fileTime;
            m->fileLocation = f.fileLocation.value_or("");
            sub.transmitItems.push_back(m);
        }
        sub.status = done.empty() ? VBTransmitSectionCompletedEmpty : VBTransmitSectionCompleted;
        sub.subHeaderName = done.empty() ? kNoCompleted : transferredCaption(done.size());
    }
    // The totals are computed afresh from the records. When neither direction has a record, the
    // stored totals are left alone and not set to 0.
    if (anyRecord) {
        writer().setTotal("uploadTotalSizeKey", uploadBytes);
        writer().setTotal("downloadTotalSize", downloadBytes);
    }
    VBM5TransmitRow::FormatDiskReading formatDisk;
    for (int section : {0, 1}) {
        for (const auto& m : rows(section)) {
            display(m);
        }
    }
    // Showing a row starts nothing; the rules start the running row of each list.
    feed(VBTransferQueue::EventKind::Restored, 0);
    feed(VBTransferQueue::EventKind::Restored, 1);
    // Weak pointers, so that waiting for the box's answers does not keep a removed row's model
    // alive.
    std::deque<std::weak_ptr<VBM5TransmitModel>> uploads;
    for (const auto& m : rows(0)) {
        uploads.push_back(m);
    }
    askPartialSizes(std::move(uploads));
}

// Asks the box how much of each upload it already holds, so that rows not running show a true
// count. Each call takes entries off the front until one needs asking, sends that question and
// hands the remaining queue to the answer's callback, which calls this method again. The chain
// ends when the queue is empty or a request fails in transport.
void VBM5TransmitController::askPartialSizes(std::deque<std::weak_ptr<VBM5TransmitModel>> pending) {
    // One question at a time, so that a long list does not send the box a burst.
    VBM5TransmitModelPtr m;
    while (!m && !pending.empty()) {
        m = pending.front().lock();
        pending.pop_front();
        if (m && (m->isFinish || m->status == VBTransmitStatusRunning)) {
            m.reset();  // a running row learns it from its transfer
        }
    }
    if (!m) {
        return;
    }
    VBFileMetaParam q;
    q.action = "get_info";
    q.urlVersion = "1.0";
    q.path = vbtransfer::partialPath(m->uploadParam.originPath, m->uploadParam.temp_suffix);
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<VBM5TransmitModel> weak = m;
    // Holds its own copy of the queue as it is after the current entry was taken out, so every
    // round is shorter than the one before and the chain must end.
    auto next = [this, alive, pending] {
        if (alive.lock()) {
            askPartialSizes(pending);
        }
    };
    VBHttpRequest::fileMetaWithParam(
        q,
        [this, alive, weak, next](std::shared_ptr<VBFileMetaResult> r) {
            auto m = weak.lock();
            if (!alive.lock()) {
                return;
            }
            // A missing reply, a code other than 0 or an absent size all count as 0. That leaves
            // the row's count as it is, but the chain still goes on to the next row.
            const int64_t size = r && r->codeValue(0) == 0 && r->size ? r->size->toInt64() : 0;
            // The row may have finished or begun to run while the question was out, so its state
            // is checked again. A size beyond the file is not shown either: for a file of 1000
            // bytes, a partial of 400 sets the count to 400, while one of 1200 is ignored.
            if (m && size > 0 && !m->isFinish && m->status != VBTransmitStatusRunning &&
                size <= m->totalLength()) {
                m->bytesTransmitted = size;
                if (auto row = rowFor(m)) {
                    row->refreshCounts();
                }
            }
            next();
        },
        [](const plat::Error& e) {
            // The box is not reached: the rest would fail alike. Their transfers learn it when
            // they start.
            plat::log("get_info of a partial upload: " + e.describe());
        });
}

// --- the queue rules ---

namespace {

// The model's address serves as its id, which is unique only as long as the model lives. RowModels
// holds strong pointers while an event and its actions are worked through, so an id cannot pass to
// another model in that time.
VBTransferQueue::RowId idOf(const VBM5TransmitModelPtr& m) {
    return reinterpret_cast<VBTransferQueue::RowId>(m.get());
}

double nowSeconds() {
    return std::chrono::duration<double>(plat::now().time_since_epoch()).count();
}

}  // namespace

// The short way for an Add event, so that a burst onto a long list does not copy the list for
// every task. With failed, failed, running and 5000 waiting rows, the rule gets the first three
// and appends the new one as the fourth. It depends on the rule keeping the rows it was given in
// their order, because the results are matched by position below.
void VBM5TransmitController::feedAdd(const VBM5TransmitModelPtr& model) {
    const int dir = sectionOf(model);
    auto& items = rows(dir);
    // The rows the rule looks at (the head up to the first row that has not failed): the rest
    // of the lists is neither read nor copied.
    RowModels models;
    // Enough for the common case: a head that has not failed, and the new row.
    models.reserve(2);
    for (auto& l : queue_.lists) {
        l.clear();
    }
    auto& scope = queue_.lists[static_cast<size_t>(dir)];
    for (const auto& m : items) {
        scope.push_back({idOf(m), m->status, m->lastStatus, m->isFalseWait});
        models.add(idOf(m), m);
        if (m->status != VBTransmitStatusFailed) {
            break;
        }
    }
    // Positions below this number are rows of the list; a position from here on is the new row. It
    // must be read before handle() grows the scope.
    const size_t seen = scope.size();
    models.add(idOf(model), model);
    models.sort();
    VBTransferQueue::Event e;
    e.kind = VBTransferQueue::EventKind::Add;
    e.dir = dir;
    e.row = idOf(model);
    e.now = nowSeconds();
    const auto actions = VBTransferQueue::handle(queue_, e);
    // The rule appended the new row after the rows it saw; it goes to the end of the whole list.
    for (size_t i = 0; i < scope.size(); ++i) {
        const auto& r = scope[i];
        const auto& m = i < seen ? items[i] : model;
        m->status = r.status;
        m->lastStatus = r.lastStatus;
        m->isFalseWait = r.isFalseWait;
    }
    // The row joins the list before the actions run, since they can post notifications whose
    // handlers read the list or feed another event.
    items.push_back(model);
    for (const auto& a : actions) {
        perform(a, models);
    }
}

// Runs one event through the rules in full: both lists are copied into queue_, the rules reorder,
// change or drop entries, and the lists are rebuilt from what is left. A row the rules drop thus
// leaves its list here, but models still holds it for the actions that follow, such as deleting
// its record.
void VBM5TransmitController::feed(VBTransferQueue::EventKind kind, int dir,
                                  const VBM5TransmitModelPtr& model, bool flag) {
    RowModels models;
    models.reserve(rows(0).size() + rows(1).size() + 1);
    for (int d : {0, 1}) {
        auto& rowsOf = queue_.lists[static_cast<size_t>(d)];
        rowsOf.clear();
        for (const auto& m : rows(d)) {
            models.add(idOf(m), m);
            rowsOf.push_back({idOf(m), m->status, m->lastStatus, m->isFalseWait});
        }
    }
    if (model) {
        // The event's row may have left the lists already, as when its end is reported after a
        // removal. It is added on its own so that the actions can still find it.
        models.add(idOf(model), model);
    }
    models.sort();
    VBTransferQueue::Event e;
    e.kind = kind;
    e.dir = dir;
    e.row = model ? idOf(model) : 0;
    e.flag = flag;
    e.now = nowSeconds();
    const auto actions = VBTransferQueue::handle(queue_, e);
    // The rows' new order and statuses first: the actions (and the rows they reach through
    // notifications) see the list as the rules left it.
    for (int d : {0, 1}) {
        auto& items = rows(d);
        items.clear();
        for (const auto& r : queue_.lists[static_cast<size_t>(d)]) {
            const auto* found = models.find(r.id);
            if (!found) {
                throw std::out_of_range("transfer list: a row the rules never saw");
            }
            const auto& m = *found;
            m->status = r.status;
            m->lastStatus = r.lastStatus;
            m->isFalseWait = r.isFalseWait;
            items.push_back(m);
        }
    }
    // Both actions and models are locals. An action may lead to another feed(), which rewrites
    // queue_ and the lists, without disturbing this loop.
    for (const auto& a : actions) {
        perform(a, models);
    }
}

void VBM5TransmitController::RowModels::sort() {
    // Ids are the models' addresses: one id, one model, so equal ids are the same entry.
    std::sort(items_.begin(), items_.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
}

// A binary search, so sort() must have run after the last add(); on unsorted entries a present row
// could be missed, and feed() would throw. Null means the id is not among the rows of this event.
const VBM5TransmitModelPtr* VBM5TransmitController::RowModels::find(
    VBTransferQueue::RowId id) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), id,
                               [](const auto& x, VBTransferQueue::RowId v) { return x.first < v; });
    return it != items_.end() && it->first == id ? &it->second : nullptr;
}

// Carries out one decision of the rules. An action about a whole list names no known row, which
// leaves m null; the list is then given by a.dir, with 0 for uploads and 1 for downloads.
void VBM5TransmitController::perform(const VBTransferQueue::Action& a, const RowModels& models) {
    using A = VBTransferQueue::ActionKind;
    VBM5TransmitModelPtr m;
    if (const auto* found = models.find(a.row)) {
        m = *found;
    }
    switch (a.kind) {
        case A::Display:
            display(m);
            break;
        case A::StartTransfer:
            if (a.flag && m && runsNow(m)) {
                break;  // the row shown follows it
            }
            startTransfer(m);
            break;
        case A::StoreHeadPosition: {
            const auto* head = models.find(a.other);
            if (!m || !head) {
                break;
            }
            // In the writer's order: the head's record is there even when it was queued just
            // before.
            writer().write([headID = recordID(*head), id = recordID(m)](plat::store::Database& db) {
                const auto record = db.objectForPrimaryKey<VBTransmittingItem>(headID);
                const int64_t index = (record ? record->currentIndex : 0) - 1;
                if (auto r = db.objectForPrimaryKey<VBTransmittingItem>(id)) {
                    r->currentIndex = index;
                    db.addOrUpdate(*r);
                }
            });
            break;
        }
        case A::DeleteRecord:
            deleteRecordOf(m);
            break;
        case A::AddCompleted:
            addCompleted(m);
            break;
        case A::Forget:
            forget(m);
            break;
        case A::SectionActive:
            list(a.dir).status =
                a.dir == 0 ? VBTransmitSectionUploading : VBTransmitSectionDownloading;
            break;
        case A::SectionEmpty:
            list(a.dir).status = VBTransmitSectionEmpty;
            break;
        case A::Changed:
            changedSection(a.dir);
            break;
        case A::ListEmptied:
            // Both directions reset their stored totals, but only the uploads announce that all
            // are finished.
            if (a.dir == 0) {
                writer().setTotal("uploadTotalSizeKey", 0);
                writer().setTotal("currentUpload", 0);
                center().post(vbnote::kAllUploadFinished);
            } else {
                writer().setTotal("downloadTotalSize", 0);
            }
            break;
        case A::CancelCleanUp: {
            const bool uploads = a.dir == 0;
            // Waiting starts of this direction go first, together with those whose model has gone,
            // so that no record reported as written can start a cancelled transfer. After that,
            // the direction's records of this user and device are removed.
            for (auto it = startWhenWritten_.begin(); it != startWhenWritten_.end();) {
                auto pm = it->second.lock();
                it = !pm || pm->isUpload == uploads ? startWhenWritten_.erase(it) : std::next(it);
            }
            writer().removeAll(uploads, user(), serial());
            if (uploads) {
                writer().setTotal("uploadTotalSizeKey", 0);
                writer().setTotal("currentUpload", 0);
            } else {
                writer().setTotal("downloadTotalSize", 0);
            }
            break;
        }
        case A::WriteBackLater:
            // The action belongs to the caller's list and is gone when the timer fires, so its
            // values are copied into the capture. FeedLater below does the same.
            later(a.seconds, [this, uploads = a.dir == 0] { writeBack(uploads); });
            break;
        case A::ShowBusy:
            if (onBusy_) {
                onBusy_(a.seconds, a.flag);
            }
            break;
        case A::DismissBusy:
            if (onBusy_) {
                onBusy_(0, false);
            }
            break;
        case A::FeedLater:
            later(a.seconds, [this, kind = a.event, dir = a.dir] { feed(kind, dir); });
            break;
        case A::PowerOff:
            // The system's answer comes later; a refusal is only written to the console.
            shutdown_->powerOff([](const plat::Status& st) {
                if (st) {
                    plat::log("shut-down: the system is powering off");
                } else {
                    plat::log("shut-down refused: " + st.error().describe());
                }
            });
            break;
        case A::PostWaitToResume:
            center().post(vbnote::kWaitToResume, {}, {{"item", m}});
            break;
        case A::PostChangeToWait:
            center().post(vbnote::kTaskChangeToWait, {}, {{"item", m}});
            if (m && !rowFor(m)) {
                // No row follows this transfer to pause it.
                center().post(
                    m->isUpload ? kControlUploadNotification : kControlDownloadNotification, {},
                    {{"type", int64_t(VBTransferControlPause)}, {"path", m->path()}});
            }
            break;
        default:
            plat::log(std::string("transfer list: a row's action at the list: ") +
                      VBTransferQueue::name(a.kind));
            break;
    }
}

// An empty name is not kept as an answer: it is read again at each call until the session has one.
// Once set, it stays the same for this list, even if the session's user changes. serial() works in
// the same way.
const std::string& VBM5TransmitController::user() {
    if (user_.empty()) {
        user_ = VBUserEntity::sharedEntity().userName();
    }
    return user_;
}

const std::string& VBM5TransmitController::serial() {
    if (serial_.empty()) {
        serial_ = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    }
    return serial_;
}

// The waiting start is dropped before the record, so that a start cannot follow for a row whose
// record is being removed.
void VBM5TransmitController::deleteRecordOf(const VBM5TransmitModelPtr& m) {
    if (!m) {
        return;
    }
    const std::string id = recordID(m);
    startWhenWritten_.erase(id);
    writer().remove(id);
}

// Stores a completed entry and puts the same model at the top of the completed list. The entry is
// built here, with user and device, and captured by value, so the queued write needs nothing from
// the controller. The caption counts the list after the insertion.
void VBM5TransmitController::addCompleted(const VBM5TransmitModelPtr& m) {
    if (!m) {
        return;
    }
    VBM5FileObject done;
    done.isUpload = m->isUpload;
    done.fileName = m->fileName;
    done.fileSize = m->fileSize;
    done.fileTime = m->fileTime;
    done.fileLocation = m->fileLocation;
    done.userName = user();
    done.deviceSerialNum = serial();
    writer().write([done](plat::store::Database& db) mutable { db.add(done); });
    auto& completed = list(sectionOf(m) + 2);
    completed.transmitItems.insert(completed.transmitItems.begin(), m);
    completed.status = VBTransmitSectionCompleted;
    completed.subHeaderName = transferredCaption(completed.transmitItems.size());
}

// --- adding ---

void VBM5TransmitController::fetchTransmitTask(const plat::Notification& n) {
    const auto* task = VBTransferTask::in(n);
    if (!task) {
        plat::log("addTransmitTask without a transfer task");
        return;
    }
    // A burst (thousands of files dropped at once) comes due at once: the adds run in slices,
    // in the order they came, and the window paints and takes input between the slices. The
    // record goes to the writer now, so that it is written while the row waits for its turn.
    const plat::TimePoint due = plat::now() + kAddDelay;
    VBM5TransmitModelPtr m = takePrepared(*task);
    // Must be read before the next line moves the model away. It tells queueRecord() whether a
    // record made ahead may belong to this model.
    const bool madeAhead = m != nullptr;
    // Index -1 and an empty id mark an entry without a record; queueRecord() fills in both.
    pendingAdds_.push_back({due, madeAhead ? std::move(m) : modelFor(*task), -1, {}});
    queueRecord(pendingAdds_.back(), task->keyed.get(), madeAhead);
    // One timer serves the whole queue. Tasks posted while it waits only join the queue, and
    // runDueAdds() arms the next turn itself if some are left.
    if (!addsScheduled_) {
        addsScheduled_ = true;
        later(std::chrono::duration<double>(kAddDelay).count(), [this] { runDueAdds(); });
    }
}

// Gives back the model the sender made ahead, or null when it does not match this upload: other
// direction, other plain or encoded path, or parameters that differ in more than the stamp. The
// model is taken out of the task, so if the same task is posted twice, the second one gets a model
// of its own.
VBM5TransmitModelPtr VBM5TransmitController::takePrepared(const VBTransferTask& task) {
    const VBTransferTask::Keyed* keyed = task.keyed.get();
    const VBUploadFileParam* up = task.uploadParam();
    if (!keyed || !up || !keyed->model || keyed->plainPath != up->path ||
        !keyed->model->isUpload || keyed->model->uploadParam.path != keyed->encodedPath ||
        !vbtransfer::sameUploadButStamp(keyed->model->uploadParam, *up)) {
        return nullptr;
    }
    // Made ahead from this very upload: only its time stamp and its size are the task's own.
    auto m = std::exchange(keyed->model, nullptr);
    m->uploadParam.mtime = up->mtime;
    m->uploadParam.temp_suffix = up->temp_suffix;
    m->localSize = task.localSize;
    return m;
}

// Adds the tasks that are due, oldest first, until the time slice is used up, then arranges the
// next turn. The flag is cleared at the start and set again only if tasks remain, so there is at
// most one turn pending.
void VBM5TransmitController::runDueAdds() {
    addsScheduled_ = false;
    const auto start = std::chrono::steady_clock::now();
    VBM5TransmitRow::FormatDiskReading formatDisk;
    const auto room = VBM5TransmitRow::expectListening(pendingAdds_.size());
    while (!pendingAdds_.empty() && pendingAdds_.front().due <= plat::now()) {
        VBM5TransmitModelPtr m = std::move(pendingAdds_.front().model);
        pendingAdds_.pop_front();
        // A download counts towards the total when its row is added and not when it is posted, so
        // one cancelled while it waited has not been counted.
        if (!m->isUpload) {
            writer().addToTotal("downloadTotalSize", m->downloadParam.fileSize);
        }
        feedAdd(m);
        // Checked after the add, so even a slow one makes progress: every turn with a due task
        // adds at least one.
        if (std::chrono::steady_clock::now() - start >= kAddSlice) {
            break;
        }
    }
    if (pendingAdds_.empty()) {
        return;
    }
    addsScheduled_ = true;
    const auto wait = pendingAdds_.front().due - plat::now();
    // More tasks are due already, and only the slice ran out. A new turn on the main queue lets
    // whatever is queued there run first, where looping on would hold it up.
    if (wait <= plat::Duration::zero()) {
        std::weak_ptr<bool> alive = alive_;
        plat::mainQueue().async([this, alive] {
            if (alive.lock()) {
                runDueAdds();
            }
        });
        return;
    }
    later(std::chrono::duration<double>(wait).count(), [this] { runDueAdds(); });
}

// The encoded path made ahead is used only if it was made from this very path; otherwise the path
// is encoded here.
VBM5TransmitModelPtr VBM5TransmitController::modelFor(const VBTransferTask& task) {
    const std::string& plain = task.path();
    return vbtransfer::modelOf(task, task.uploadParam() && task.keyed &&
                                             task.keyed->plainPath == plain
                                         ? task.keyed->encodedPath
                                         : VBStringEncodeTool::stringEncode(plain));
}

namespace {
// The record the sender made ahead with the row's model, when it is of the owner the list's
// records now take; null otherwise.
std::shared_ptr<VBTransmittingItem> takeRecord(const VBTransferTask::Keyed& keyed,
                                               const VBM5TransmitModel& m) {
    // A record made ahead for another user or device would be stored under the wrong owner, so it
    // is refused and queueRecord() builds a new one from the model. One that is accepted is taken
    // out of the task, so it is not queued twice.
    if (!keyed.record || !VBTransmittingItem::isCurrentOwner(keyed.userName, keyed.serial)) {
        return nullptr;
    }
    auto record = std::exchange(keyed.record, nullptr);
    // Made from this very model before it took the task's time stamp.
    record->mtime = m.uploadParam.mtime;
    record->temp_suffix = m.uploadParam.temp_suffix;
    return record;
}
}  // namespace

// Gives the pending task its record and queues it for writing. It runs when the task is posted,
// and again from cancelCertainTypeTasks() for a task that outlives a cancel; that second call
// passes no prepared data, so the record is built anew from the model.
void VBM5TransmitController::queueRecord(PendingAdd& add, const VBTransferTask::Keyed* keyed,
                                         bool madeAhead) {
    const VBM5TransmitModel& m = *add.model;
    std::shared_ptr<VBTransmittingItem> record =
        madeAhead && keyed ? takeRecord(*keyed, m) : nullptr;
    if (!record) {
        record = std::make_shared<VBTransmittingItem>();
        vbtransfer::fillRecord(*record, m);
        // The id made ahead is taken only when path, user and device are the ones in the record.
        // Otherwise it is derived again, because a wrong key would hide the record from recordID()
        // look-ups.
        if (keyed && record->isUpload && keyed->encodedPath == record->path &&
            keyed->userName == record->userName && keyed->serial == record->serialNum) {
            record->itemID = keyed->itemID;
        } else {
            record->itemID = VBTransmittingItem::itemIDFor(record->userName, record->serialNum,
                                                           record->path, record->isUpload);
        }
    }
    // The place in the order is handed out once. With uploadIndex_ at 5, the task gets 5 and the
    // counter goes to 6; if its record is queued again after a cancel, it keeps 5 and its place
    // among the others.
    if (add.index < 0) {
        add.index = (add.model->isUpload ? uploadIndex_ : downloadIndex_)++;
    }
    record->currentIndex = add.index;
    add.itemID = record->itemID;
    if (!recordWritten_) {
        std::weak_ptr<bool> alive = alive_;
        recordWritten_ = std::make_shared<const VBTransferRecordWriter::Written>(
            [this, alive](const VBTransmittingItem& stored) {
                if (alive.lock()) {
                    recordWritten(stored);
                }
            });
    }
    writer().add(std::move(record), recordWritten_);
}

// --- ends, moves, pauses, removals ---

void VBM5TransmitController::itemTransmitCompleted(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    if (!p || !*p) {
        return;
    }
    VBM5TransmitModelPtr m = *p;
    // The status is read when the timer fires and not when the notification came. Anything but
    // finished is fed as a failure. The capture holds the model strongly, so it is there even if
    // its row has gone meanwhile.
    later(0.15, [this, m] {
        feed(m->status == VBTransmitStatusFinished ? VBTransferQueue::EventKind::Finished
                                                   : VBTransferQueue::EventKind::Failed,
             sectionOf(m), m);
    });
}

void VBM5TransmitController::moveUpPriority(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    if (!p || !*p) {
        return;
    }
    feed(VBTransferQueue::EventKind::MoveUp, sectionOf(*p), *p);
}

void VBM5TransmitController::pauseCertainTask(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    const bool uploads = n.userInfo.string("isUpload") == "YES";
    // The row is optional here: without an item the event still goes to the rules, with the
    // direction taken from the "isUpload" text and not from a model. Any text but "YES" means
    // downloads.
    feed(VBTransferQueue::EventKind::PauseCertain, uploads ? 0 : 1, p ? *p : nullptr,
         n.userInfo.boolean("forAll").value_or(false));
}

void VBM5TransmitController::showHUDToView(const plat::Notification&) {
    feed(VBTransferQueue::EventKind::Restart, 0);
}

// An unfinished transfer is removed by the queue rules, since others may have to move up. A
// finished one concerns no queue, so its list and its stored entries are changed directly here.
void VBM5TransmitController::stopCertainTransmit(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    if (!p || !*p) {
        return;
    }
    VBM5TransmitModelPtr m = *p;
    if (!m->isFinish) {
        feed(VBTransferQueue::EventKind::Remove, sectionOf(m), m);
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    const int section = m->isUpload ? 2 : 3;
    std::vector<VBM5FileObject> records;
    if (db) {
        records = db->objects<VBM5FileObject>()
                      .where(field("isUpload") == m->isUpload &&
                             field("fileLocation") == m->fileLocation &&
                             field("userName") == user() && field("deviceSerialNum") == serial())
                      .all();
    }
    auto& sub = list(section);
    // Every row with the location of the stored entry goes, so a file transferred more than once
    // disappears as a whole. If no entry is stored, the list keeps its rows.
    if (!records.empty()) {
        const std::string location = records.back().fileLocation.value_or("");
        std::erase_if(sub.transmitItems,
                      [&](const VBM5TransmitModelPtr& r) { return r->fileLocation == location; });
    }
    sub.status =
        sub.transmitItems.empty() ? VBTransmitSectionCompletedEmpty : VBTransmitSectionCompleted;
    sub.subHeaderName =
        sub.transmitItems.empty() ? kNoCompleted : transferredCaption(sub.transmitItems.size());
    changedSection(section);
    if (!records.empty()) {
        writer().write([records](plat::store::Database& db) {
            for (const auto& r : records) {
                db.remove(r);
            }
        });
    }
}

void VBM5TransmitController::cancelCertainTypeTasks(const plat::Notification& n) {
    // Status 0 means uploads; any other value, or none, means downloads. Without a confirm hook
    // the request ends here and nothing is cancelled.
    const bool uploads = n.userInfo.integer("status").value_or(1) == 0;
    if (!confirm_) {
        return;
    }
    plat::Dict info = n.userInfo;
    std::weak_ptr<bool> alive = alive_;
    confirm_(uploads ? "是否取消所有上传任务？" : "是否取消所有下载任务？",
             [this, alive, uploads, info](bool ok) {
                 if (!ok || !alive.lock()) {
                     return;
                 }
                 center().post(vbnote::kConfirmCancelAllTransmit, {}, info);
                 // Tasks posted until now and not yet added go with the rest.
                 const plat::TimePoint postedBy = plat::now() + kAddDelay;
                 // A task's due time is its posting time plus kAddDelay, so comparing it with the
                 // time of the answer plus kAddDelay compares the moments of posting. For an
                 // answer at second 10, a task posted at 9.9 is dropped, and one posted at 10.1,
                 // during the 0.3 s wait, is kept.
                 later(0.3, [this, uploads, postedBy] {
                     // Done before the CancelAll event, so that the loop after it finds only tasks
                     // that are to survive and writes no record for a cancelled one.
                     std::erase_if(pendingAdds_, [&](const PendingAdd& p) {
                         return p.due <= postedBy && p.model->isUpload == uploads;
                     });
                     feed(VBTransferQueue::EventKind::CancelAll, uploads ? 0 : 1);
                     // The records of the tasks posted since, which the cancel's clean-up has
                     // just removed with the rest, are written again: their rows still come.
                     for (auto& p : pendingAdds_) {
                         if (p.model->isUpload == uploads) {
                             queueRecord(p);
                         }
                     }
                 });
             });
}

void VBM5TransmitController::clearDataBaseForCompleted(const plat::Notification& n) {
    const bool uploads = n.userInfo.boolean("isUpload").value_or(false);
    // User and device are captured by value, so the write uses the owner at the time of the
    // request. The list is emptied below without waiting for it.
    writer().write([uploads, userName = user(), serialNum = serial()](plat::store::Database& db) {
        auto mine = db.objects<VBM5FileObject>()
                        .where(field("isUpload") == uploads && field("userName") == userName &&
                               field("deviceSerialNum") == serialNum)
                        .all();
        for (const auto& r : mine) {
            db.remove(r);
        }
    });
    const int section = uploads ? 2 : 3;
    auto& sub = list(section);
    sub.transmitItems.clear();
    sub.status = VBTransmitSectionCompletedEmpty;
    sub.subHeaderName = kNoCompleted;
    changedSection(section);
}

// --- pause all, start all ---

void VBM5TransmitController::allPauseOrResume(const plat::Notification& n) {
    const int64_t which = n.userInfo.integer("status").value_or(-1);
    const int64_t condition = n.userInfo.integer("condition").value_or(-1);
    // Both values must be exactly 0 or 1: "status" picks the list, "condition" 1 pauses and 0
    // resumes. A missing value reads as -1, and the request is ignored.
    if ((which != 0 && which != 1) || (condition != 0 && condition != 1)) {
        return;
    }
    feed(condition == 1 ? VBTransferQueue::EventKind::PauseAll
                        : VBTransferQueue::EventKind::ResumeAll,
         static_cast<int>(which));
}

// Stores the state of a whole list in its records, for the next buildDataSource() to read.
// perform() calls it with a delay on WriteBackLater, so it saves the rows as they are when the
// timer fires.
void VBM5TransmitController::writeBack(bool uploads) {
    // One batch of the writer for the whole list.
    for (const auto& m : rows(uploads ? 0 : 1)) {
        // The model is copied into the capture, so the update stores its state as of this call
        // even if the transfer moves on before it is applied.
        writer().update(recordID(m), [m = *m, uploads](VBTransmittingItem& r) {
            r.lastStatus = m.lastStatus;
            r.status = m.status;
            r.docName = m.docName;
            r.bytesTransmitted = m.bytesTransmitted;
            r.bytesTotal = m.bytesTotal;
            r.isFinish = m.isFinish;
            r.fileName = m.fileName;
            // For a download, the stored fileSize stays untouched: buildDataSource() reads it back
            // as the size to fetch and counts it into the download total.
            if (uploads) {
                r.fileSize = static_cast<int64_t>(m.fileSize);
            }
            r.fileTime = m.fileTime;
            r.fileLocation = m.fileLocation;
            r.isCancelled = m.isCancelled;
            r.isfalseWait = m.isFalseWait;
        });
    }
}

// --- shut-down ---

void VBM5TransmitController::controlToShutDown(const plat::Notification& n) {
    // Only passes the switch on to the rules, which keep it in queue_ and answer with PowerOff
    // when it is time. A notification without the value counts as off.
    feed(VBTransferQueue::EventKind::AutoShutDown, 0, {}, n.userInfo.boolean("is").value_or(false));
}
