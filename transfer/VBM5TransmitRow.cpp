/*
 * Turns one transfer model into what a list row shows, and turns clicks, notifications and
 * transfer reports into events for the queue rules. setItem() lays the row out as finished or in
 * progress; an in-progress row then listens through one shared hub, Listeners, which calls the
 * rows back. Events go through feed(), which hands the rules a snapshot of the row's list, writes
 * the resulting statuses into the shared models and then lets perform() carry out the actions.
 * Progress, results and errors of the transfer arrive in updateUpload() and updateDownload(),
 * which fill in the completed fields and post the finish, or report a loss or failure to the
 * rules. The size and speed helpers of the models stand at the end.
 */
#include "transfer/VBM5TransmitRow.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/ImageCache.h"
#include "platform/media/MediaImages.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBDeviceResults.h"
#include "session/VBFileOperation.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBUserEntity.h"
#include "transfer/VBThumbnailRequest.h"
#include "transfer/VBTicketList.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadManager.h"

namespace {

plat::NotificationCenter& center() {
    return plat::NotificationCenter::defaultCenter();
}

// The part after the last slash: "/a/b.txt" gives "b.txt", a path without a slash comes back
// whole, and one that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t nowSeconds() {
    return static_cast<int64_t>(plat::wallSecondsSince1970());
}

// The icon name by the type number of the file name; documents (type 1) are split further by their
// subtype. An index outside the six subtypes falls back to "unk", and an unlisted type gives an
// empty name.
std::string iconOfType(const std::string& name) {
    switch (VBDetailTypeTool::fileTypeWithFileName(name)) {
        case 0:
            return "pic-";
        case 1: {
            static const char* sub[] = {"wor", "pdf", "ppt", "tex", "exc", "unk"};
            auto s = VBDetailTypeTool::documentSubTypeWithFileName(name);
            return s < 6 ? sub[s] : "unk";
        }
        case 2:
            return "vid";
        case 3:
            return "mus";
        case 4:
            return "zip-";
        case 5:
            return "unk";
        default:
            return {};
    }
}

// The icon of a file by its name. The type goes by the extension alone, so for a plain name
// (no folder in it) the icon is worked out once per extension and then looked up: a burst of
// thousands of rows mostly has a handful of extensions.
const std::string& iconFor(const std::string& name) {
    // Both are per thread, so no lock is needed. A reference into the map stays valid as the map
    // grows, but one to `uncached` is overwritten by the next call that takes that way, so callers
    // must copy the result, as setItem() does.
    thread_local std::unordered_map<std::string, std::string> byExtension;
    thread_local std::string uncached;
    constexpr size_t kMaxExtensions = 256;
    // A dot in a folder name must not pass for the start of an extension: for "a.b/c" the text
    // after the last dot would be "b/c" and would fill the map with useless keys.
    if (name.find('/') != std::string::npos) {
        uncached = iconOfType(name);
        return uncached;
    }
    const size_t dot = name.find_last_of('.');
    // A name without a dot is filed under the empty extension, so such names share one entry as
    // well.
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : extension) {
        // Folds ASCII capitals so that "JPG" and "jpg" share one entry; other bytes are left as
        // they are.
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    if (auto it = byExtension.find(extension); it != byExtension.end()) {
        return it->second;
    }
    // Once 256 extensions are known, new ones are worked out each time, so odd names cannot make
    // the map grow without bound.
    if (byExtension.size() >= kMaxExtensions) {
        uncached = iconOfType(name);
        return uncached;
    }
    return byExtension.emplace(std::move(extension), iconOfType(name)).first->second;
}

// "done/total" of a row's counts. A row with nothing sent yet (every row of a new burst) shows
// the zero of the total's unit, which is made once per unit and then put before the total.
std::string countsText(int64_t done, int64_t total) {
    const VBFileOperation op;
    // Only a count of zero has a fixed text per unit; any other count is formatted in full.
    if (done != 0) {
        return op.progressStrWithTransmitted(done, total);
    }
    std::string text = op.fileShowSizeFromInt64Size(total);
    // The unit: the letters that end the total's text.
    size_t unitAt = text.size();
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Walks back over the trailing letters. If the total reads "12.00KB", the walk stops after the
    // last 0 and the unit is "KB"; a text without letters at its end gives an empty unit, which is
    // a key like any other.
    while (unitAt > 0 && letter(text[unitAt - 1])) {
        --unitAt;
    }
    thread_local std::unordered_map<std::string, std::string> zeroOfUnit;
    const std::string unit = text.substr(unitAt);
    auto it = zeroOfUnit.find(unit);
    if (it == zeroOfUnit.end()) {
        std::string zero = op.progressStrWithTransmitted(0, total);
        // The text can be split only if it ends in exactly the total's text with something before
        // it. This check keeps the shortcut right even if the formatter picks a different form for
        // some total.
        if (zero.size() <= text.size() ||
            zero.compare(zero.size() - text.size(), text.size(), text) != 0) {
            return zero;  // not "zero/total": nothing to keep
        }
        // Cuts the total off, so that only the part before it is kept: "0.00KB/12.00KB" leaves
        // "0.00KB/", which the next total in KB can reuse.
        zero.resize(zero.size() - text.size());  // "0B/", "0.00KB/", ...
        it = zeroOfUnit.emplace(unit, std::move(zero)).first;
    }
    return it->second + text;
}

}  // namespace

// --- the list's notifications ---

// The list's notifications rows in progress react to. One observer per name serves all rows of
// the center, so that showing a row registers nothing. A post reaches the rows that listened to
// its name when it began, in the order they began to listen, and never a row after it stopped;
// the notifications about one transfer ("item") go straight to the rows showing it, the only
// ones that react to them. Rows hold it; it goes with the last of them.
class VBM5TransmitRow::Listeners : public std::enable_shared_from_this<Listeners> {
  public:
    // Each name is one bit, so the names a row listens to fit in one mask that add() extends with
    // | and deliver() tests with &.
    enum Name : unsigned {
        ChangeToWait = 1,
        ResumeNetwork = 2,
        DiskFormatStart = 4,
        WaitToResume = 8,
        CancelAll = 16,
        StartOrPauseAll = 32,
    };

    // The one of the current center, made when a row first listens to it.
    static std::shared_ptr<Listeners> current() {
        // The mutex guards the weak pointer below, so two rows that listen at the same moment end
        // up with the same hub. The pointer is weak so that the static itself does not keep the
        // hub alive.
        static std::mutex mutex;
        static std::weak_ptr<Listeners> shared;
        plat::NotificationCenter& c = center();
        std::lock_guard<std::mutex> lock(mutex);
        auto l = shared.lock();
        // A hub is bound to the center it was made for. When the default center is another one, a
        // new hub is made for it, while rows that already listen keep the old one through their
        // own hold.
        if (!l || l->center_ != &c) {
            // The hub must be owned by a shared_ptr before observeAll() runs, since that takes
            // weak_from_this(); calling it from the constructor would capture an empty pointer and
            // no post would be delivered.
            l = std::shared_ptr<Listeners>(new Listeners(c));
            l->observeAll();
            shared = l;
        }
        return l;
    }

    // About `count` more rows are about to listen: room for them is made at once, not by
    // growing step by step.
    void expect(size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.reserve(count);
    }

    // Adds `names` to the row's entry `ticket`, or makes a new entry (0, or gone); returns it.
    uint64_t add(uint64_t ticket, VBM5TransmitRow& row, unsigned names) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* entry = ticket == 0 ? nullptr : rows_.find(ticket);
        // The model's address is stored with the entry when the entry is made, not when names are
        // added later. A row that gets another model therefore has to stop listening first, as
        // layoutUnfinished() does, or "item" posts would be looked up under the old model.
        if (!entry) {
            // The newest ticket goes last: no search among thousands of rows.
            ticket = rows_.add(row.weak_from_this(), row.item_.get(), names);
        } else {
            entry->names |= names;
        }
        return ticket;
    }

    void remove(uint64_t ticket) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.remove(ticket);
    }

  private:
    explicit Listeners(plat::NotificationCenter& c) : center_(&c) {}

    void observeAll() {
        // The observers hold the hub weakly; a strong capture would form a cycle through tokens_,
        // and the hub would outlive its last row.
        std::weak_ptr<Listeners> weak = weak_from_this();
        auto on = [&](const char* name, Name bit,
                      void (*react)(VBM5TransmitRow&, const plat::Notification&)) {
            tokens_.push_back(
                center_->addObserver(name, [weak, bit, react](const plat::Notification& n) {
                    if (auto self = weak.lock()) {
                        self->deliver(bit, n, react);
                    }
                }));
        };
        on(vbnote::kTaskChangeToWait, ChangeToWait,
           [](VBM5TransmitRow& r, const plat::Notification& n) { r.changeToWait(n); });
        on(vbnote::kResumeNetwork, ResumeNetwork,
           [](VBM5TransmitRow& r, const plat::Notification&) { r.resumeTransmitWithNetwork(); });
        on(vbnote::kDiskFormatStart, DiskFormatStart,
           [](VBM5TransmitRow& r, const plat::Notification& n) {
               r.formatWithPath(n.userInfo.string("path"));
           });
        on(vbnote::kWaitToResume, WaitToResume,
           [](VBM5TransmitRow& r, const plat::Notification& n) { r.waitToResume(n); });
        on(vbnote::kConfirmCancelAllTransmit, CancelAll,
           [](VBM5TransmitRow& r, const plat::Notification& n) { r.cancelTransmit(n); });
        on(vbnote::kAllStartOrPause, StartOrPauseAll,
           [](VBM5TransmitRow& r, const plat::Notification& n) { r.startOrPauseTask(n); });
    }

    // The rows are called without the lock held: a reaction may post, add or stop rows.
    void deliver(Name bit, const plat::Notification& n,
                 void (*react)(VBM5TransmitRow&, const plat::Notification&)) {
        std::vector<uint64_t> tickets;  // of one transfer's rows; else all rows, walked in turn
        uint64_t limit = 0;
        bool oneItem = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tickets rise as entries are made, so the last one at this moment marks the end of
            // the walk: a row that starts to listen during a reaction gets a higher ticket and is
            // not called for this post.
            limit = rows_.lastTicket();
            if (bit == ChangeToWait || bit == WaitToResume) {
                oneItem = true;
                // These two names concern a single transfer. Without a model in the post there is
                // no row to call, so it ends here rather than falling back to a walk over all
                // rows.
                auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
                if (!p || !*p) {
                    return;
                }
                // Copies the tickets, because the table may change between the calls below, when
                // the lock is not held.
                rows_.ticketsOf(p->get(), tickets);
            }
        }
        size_t nextIndex = 0;
        size_t hint = 0;
        uint64_t last = 0;
        for (;;) {
            // Declared outside the locked block on purpose. If this turns out to be the last hold
            // on the row, its destructor runs when the pointer goes, and that calls remove(),
            // which takes mutex_; inside the block it would lock the same mutex twice.
            std::shared_ptr<VBM5TransmitRow> row;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const Table::Entry* entry = nullptr;
                if (oneItem) {
                    // Each ticket is looked up again right before its call, so a row that an
                    // earlier reaction stopped is passed over, as is one that does not listen to
                    // this name.
                    while (nextIndex < tickets.size() && !entry) {
                        entry = rows_.find(tickets[nextIndex++]);
                        if (entry && (entry->ticket > limit || !(entry->names & bit))) {
                            entry = nullptr;
                        }
                    }
                } else {
                    entry = rows_.next(last, limit, bit, hint);
                }
                if (!entry) {
                    return;
                }
                // The ticket is kept rather than the entry pointer, since the table may change
                // once the lock is released; the walk goes on from the ticket.
                last = entry->ticket;
                // Taking a strong hold keeps the row alive through its reaction, even if that
                // reaction makes the list drop it. A row already gone gives null and is skipped.
                row = entry->row.lock();
            }
            if (row) {
                react(*row, n);
            }
        }
    }

    using Table = VBTicketList<VBM5TransmitRow>;

    // Compared by address in current(), to see whether the default center is still the one this
    // hub observes.
    plat::NotificationCenter* center_;
    // Guards rows_ and is never held while a row's reaction runs.
    std::mutex mutex_;
    Table rows_;
    std::vector<plat::ObserverToken> tokens_;
};

// The caller must keep the returned pointer until its first row listens. The hub is otherwise held
// by its rows alone, so with no row yet it would go at once, and the reserved room with it.
std::shared_ptr<void> VBM5TransmitRow::expectListening(size_t count) {
    auto listeners = Listeners::current();
    listeners->expect(count);
    return listeners;
}

// The first call takes the hub and makes an entry; later calls add names to the same entry through
// the ticket, so the row keeps its place in the order of delivery.
void VBM5TransmitRow::listen(unsigned names) {
    if (!listeners_) {
        listeners_ = Listeners::current();
    }
    listenTicket_ = listeners_->add(listenTicket_, *this, names);
}

// May be called repeatedly: ticket 0 means not listening. The hub itself stays held, so listening
// again later needs no new one.
void VBM5TransmitRow::stopListening() {
    if (listeners_ && listenTicket_ != 0) {
        listeners_->remove(listenTicket_);
    }
    listenTicket_ = 0;
}

// Reads the setting once. While such an object is current, formatDiskSetting() answers from it,
// which spares a look into the user defaults for each row laid out in a burst. An unset value
// counts as empty.
VBM5TransmitRow::FormatDiskReading::FormatDiskReading()
    : ScopedReading(plat::UserDefaults::standard().string("format_disk").value_or("")) {}

std::string VBM5TransmitRow::formatDiskSetting() {
    const std::string* read = FormatDiskReading::current();
    return read ? *read : plat::UserDefaults::standard().string("format_disk").value_or("");
}

// Rows must be owned by a shared_ptr from the start, because the delays, feed() and the hub take
// weak or shared pointers to the row from itself.
std::shared_ptr<VBM5TransmitRow> VBM5TransmitRow::create() {
    return std::shared_ptr<VBM5TransmitRow>(new VBM5TransmitRow());
}

// Takes the entry out of the hub, so that no expired rows pile up there, and cancels delays still
// to come.
VBM5TransmitRow::~VBM5TransmitRow() {
    stopListening();
    for (auto& t : timers_) {
        t.cancel();
    }
}

// Runs `f` on the row after the delay, on the main queue. The timer holds the row weakly, so a row
// dropped meanwhile is not kept alive and its delay does nothing. `f` gets the row as an argument
// and should not capture it strongly.
template <class F>
void VBM5TransmitRow::later(double seconds, F f) {
    std::weak_ptr<VBM5TransmitRow> weak = weak_from_this();
    timers_.push_back(plat::mainQueue().after(seconds, [weak, f] {
        if (auto self = weak.lock()) {
            f(*self);
            self->changed();  // the view shows what the delay changed (buttons enabled again)
        }
    }));
    if (timers_.size() > 32) {
        timers_.erase(timers_.begin());  // old delays have run long ago; keep the list short
    }
}

void VBM5TransmitRow::changed() {
    if (onDisplay_) {
        onDisplay_();
    }
}

void VBM5TransmitRow::setDataSource(std::shared_ptr<VBM5TransmitDataSource> dataSource) {
    dataSource_ = std::move(dataSource);
}

// The in-progress list that belongs to the row's direction, section 0 for uploads and 1 for
// downloads. Null when the row has no data source or model, or the section is not built; the
// pointer leads into the shared data source, so it must not be kept across changes to that.
std::vector<VBM5TransmitModelPtr>* VBM5TransmitRow::list() const {
    if (!dataSource_ || !item_ || dataSource_->size() < 2) {
        return nullptr;
    }
    auto& header = (*dataSource_)[item_->isUpload ? 0 : 1];
    if (!header || header->subModels.empty()) {
        return nullptr;
    }
    return &header->list().transmitItems;
}

// --- layout ---

void VBM5TransmitRow::setItem(VBM5TransmitModelPtr item) {
    // The model must not be null: its name and finish flag are read right away.
    item_ = std::move(item);
    // Starts from a blank display, so that texts and disabled buttons of a model shown before do
    // not carry over.
    display_ = Display();
    display_.iconName = iconFor(item_->docName);
    if (item_->isFinish) {
        // A finished row has nothing left to pause, cancel or resume, so it leaves the hub.
        stopListening();
        layoutFinished();
        changed();
        return;
    }
    layoutUnfinished();
    changed();
}

void VBM5TransmitRow::layoutFinished() {
    display_.finished = true;
    // The name set at completion wins; the document name stands in when there is none.
    display_.title = item_->fileName.empty() ? item_->docName : item_->fileName;
    display_.subTitle = "大小：" + VBFileOperation().fileShowSizeFromInt64Size(
                                       static_cast<int64_t>(item_->fileSize));
    char when[64] = {0};
    const time_t t = static_cast<time_t>(item_->fileTime);
    struct tm local {};
    localtime_r(&t, &local);
    // On the 24-hour clock: a 12-hour hour without a morning or afternoon mark would show
    // 01:00 and 13:00 alike, so the unambiguous form is the sound one for the user.
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M", &local);
    display_.subContent = std::string("时间：") + when;
    std::string location = item_->fileLocation;
    if (item_->isUpload) {
        // The box path with the disk's label in place of its folder.
        std::string label;
        std::string rest = location;
        bool onDisk = false;
        for (const auto& disk : VBM5DeviceEntity::sharedEntity().diskList()) {
            const std::string diskPath = disk.disk_path.value_or("");
            // An empty disk path would match any location, so it is skipped; rfind with position 0
            // tests for a prefix without searching further.
            if (diskPath.empty() || location.rfind(diskPath, 0) != 0) {
                continue;
            }
            // With the disk path "/mnt/a", type "disk_a" and nickname "Films", the location
            // "/mnt/a/x.txt" leaves "/x.txt" here, gets the label "Films(盘位1)" and is shown as
            // "/drives/Films(盘位1)/x.txt".
            rest = location.substr(diskPath.size());
            onDisk = true;
            const std::string type = disk.disk_type.value_or("");
            const std::string nick = disk.disk_nickname.value_or("");
            const std::string name = disk.disk_name.value_or("");
            // The literal text "NULL" counts as no nickname, just like an empty one.
            const bool hasNick = !nick.empty() && nick != "NULL";
            if (type == "disk_a" || type == "disk_b") {
                const std::string slot = type == "disk_a" ? "1" : "2";
                // For these two slots the disk's own name is not shown; it only decides between
                // the longer label "硬盘1(盘位1)" and the bare "盘位1". The removable drives below do
                // show their name.
                label = hasNick         ? nick + "(盘位" + slot + ")"
                        : !name.empty() ? "硬盘" + slot + "(盘位" + slot + ")"
                                        : "盘位" + slot;
            } else if (type == "udisk_a" || type == "udisk_b" || type == "sd") {
                const std::string kind = type == "udisk_a"   ? "USB"
                                         : type == "udisk_b" ? "USB-C"
                                                             : "SD";
                label = hasNick         ? nick + "(" + kind + ")"
                        : !name.empty() ? name + "(" + kind + ")"
                                        : kind;
            }
            break;
        }
        // A path on no listed disk is shown as it is.
        if (onDisk) {
            location = "/drives/" + label + rest;
        }
    }
    display_.content = "位置：" + location;
}

void VBM5TransmitRow::layoutUnfinished() {
    // Drops the old entry so that the listen() below makes a new one, filed under the model the
    // row has now.
    stopListening();
    const std::string formatDisk = formatDiskSetting();
    if (!formatDisk.empty()) {
        // A row laid out while the setting names a disk was not there to hear the post about the
        // format, so the path is applied here by the same method that reacts to the post.
        formatWithPath(formatDisk);
    }
    display_.title = item_->docName;
    listen(Listeners::ChangeToWait | Listeners::ResumeNetwork | Listeners::DiskFormatStart |
           Listeners::WaitToResume);
    switch (item_->status) {
        case VBTransmitStatusRunning:
            attach();
            display_.pauseImage = "stop";
            break;
        case VBTransmitStatusWaiting:
            // The counts go in before showWaiting(), which tells the view at once; in the other
            // order the view would first be drawn without them. The paused case does the same.
            setCounts();
            showWaiting();
            break;
        case VBTransmitStatusPaused:
            setCounts();
            showPaused();
            break;
        default:
            break;
    }
    // Adds two more names to the row's entry. Their handlers test isFinish, so a row whose
    // transfer attach() has just found ended ignores them.
    listen(Listeners::CancelAll | Listeners::StartOrPauseAll);
}

void VBM5TransmitRow::setCounts() {
    // The total last reported is preferred. Before any report the size comes from the model, which
    // for an upload of unknown size means asking the file system.
    const int64_t total = item_->bytesTotal > 0 ? item_->bytesTotal : item_->totalLength();
    display_.subTitle = countsText(item_->bytesTransmitted, total);
    // A share from 0 to 1: 250 of 1000 bytes gives 0.25. An unknown or zero total gives 0 and
    // avoids the division.
    display_.progress =
        total > 0 ? static_cast<double>(item_->bytesTransmitted) / double(total) : 0;
}

void VBM5TransmitRow::refreshCounts() {
    if (!item_ || item_->isFinish ||
        (item_->status != VBTransmitStatusWaiting && item_->status != VBTransmitStatusPaused)) {
        return;  // a running row shows its progress; a finished one its size
    }
    setCounts();
    changed();
}

// This and the next two change what the row shows and nothing else; the model's status is set by
// the queue rules before they are called.
void VBM5TransmitRow::showRunning() {
    display_.pauseImage = "stop";
    changed();
}

void VBM5TransmitRow::showWaiting() {
    display_.content = "等待传输";
    display_.pauseImage = "t_transfer";
    changed();
}

void VBM5TransmitRow::showPaused() {
    display_.content = "已暂停";
    display_.pauseImage = "start";
    changed();
}

// --- starting ---

void VBM5TransmitRow::startRecordOf(const VBM5TransmitModelPtr& model) {
    if (!model) {
        return;
    }
    // The starter given by the list comes first, since it can wait for a record not yet written.
    // Without one, the stored record is looked up here and handed to the manager of its direction;
    // a missing database or record means that nothing starts.
    if (starter_) {
        (*starter_)(model);
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    const std::string id = VBTransmittingItem::currentItemID(model->path(), model->isUpload);
    auto record = db ? db->objectForPrimaryKey<VBTransmittingItem>(id) : std::nullopt;
    if (!record) {
        plat::log("transfer row: no stored record for " + model->path());
        return;
    }
    if (model->isUpload) {
        VBUploadManager::defaultUploadManager().startUploadWithItem(*record);
    } else {
        VBDownloadManager::defaultDownloadManager().startDownloadWithItem(*record);
    }
}

void VBM5TransmitRow::attach() {
    // Only the queue starts a transfer (StartTransfer); a row shown follows the one its manager
    // runs, and learns of one that ended while no row listened.
    const std::string id = VBTransmittingItem::currentItemID(item_->path(), item_->isUpload);
    const auto& current = item_->isUpload ? VBUploadManager::defaultUploadManager().item()
                                          : VBDownloadManager::defaultDownloadManager().item();
    // The manager holds no record or that of another transfer, so there is nothing to catch up on,
    // and the row keeps its running look.
    if (!current || current->itemID != id) {
        return;
    }
    auto db = vbtransfer::defaultDatabase();
    auto record = db ? db->objectForPrimaryKey<VBTransmittingItem>(id) : std::nullopt;
    // The manager may still hold the record of a transfer that has ended, so the finish flag is
    // read from the stored record.
    if (!record || !record->isFinish) {
        return;  // that transfer runs; this row now hears it
    }
    // The transfer ended while no row listened.
    if (item_->isUpload) {
        // The result itself was missed, so the completed fields are filled from what the model
        // knows: the name from the box path, the size from the local file and the time from the
        // parameter's text, which atof turns into 0 when it is no number.
        item_->fileName = lastComponent(item_->uploadParam.originPath);
        item_->fileSize = static_cast<double>(item_->totalLength());
        item_->fileTime = std::atof(item_->uploadParam.mtime.c_str());
        item_->fileLocation = item_->uploadParam.originPath;
    } else {
        item_->fileName = item_->docName;
        item_->fileSize = static_cast<double>(item_->bytesTotal);
        // The time of a download caught up here is the moment the row notices it, not the moment
        // it ended.
        item_->fileTime = static_cast<double>(nowSeconds());
        auto target = vbtransfer::downloadTarget(VBUserEntity::sharedEntity().downloadPath(),
                                                 item_->downloadParam.relativePath);
        // The location is worked out from the download folder and the relative path, and stays
        // empty when no target can be formed.
        item_->fileLocation = target.value_or("");
    }
    // Both marks are set before the posts, so that whoever receives them finds the model finished.
    item_->isFinish = true;
    item_->status = VBTransmitStatusFinished;
    // A handler of the first post may give this row another model; the local copy makes sure that
    // the second post still names the one that ended.
    auto model = item_;
    if (item_->isUpload) {
        center().post(vbnote::kItemUploadFinish, {}, {{"path", model->uploadParam.originPath}});
    }
    center().post(vbnote::kItemTransmitFinish, {}, {{"item", model}});
}

// Talks to the manager by notification, choosing the name by direction and the transfer by its box
// path. The row's status does not change here.
void VBM5TransmitRow::postControl(int64_t type) {
    center().post(item_->isUpload ? kControlUploadNotification : kControlDownloadNotification, {},
                  {{"type", type}, {"path", item_->path()}});
}

void VBM5TransmitRow::postPauseCertain(bool forAll) {
    // In this post isUpload is the text "YES" or "NO", not a bool as in the restart post, and
    // forAll is present only when it is true; a receiver has to read both in that form.
    plat::Dict info{{"item", item_}, {"isUpload", std::string(item_->isUpload ? "YES" : "NO")}};
    if (forAll) {
        info.set("forAll", true);
    }
    center().post(vbnote::kPauseCertainTask, {}, std::move(info));
}

// --- the queue rules ---

void VBM5TransmitRow::feed(VBTransferQueue::EventKind kind, bool flag) {
    if (!item_) {
        return;
    }
    auto self = shared_from_this();  // a notification below may drop the list's hold on it
    // The rules know a row by the address of its model. That is unique as long as the model lives,
    // which item_ and the copies in `models` ensure for the length of this call.
    const auto id = reinterpret_cast<VBTransferQueue::RowId>(item_.get());
    const int dir = item_->isUpload ? 0 : 1;
    // A fresh state is built for each event and holds just the list of this row's direction. The
    // queue's flags, such as the pause-alls, stay at their defaults here; the controller keeps the
    // real ones.
    VBTransferQueue::State state;
    auto* l = list();
    std::vector<VBM5TransmitModelPtr> models;
    bool listed = false;
    if (l) {
        for (const auto& m : *l) {
            // Pushed in step with the rule's list, so that index i means the same row in both when
            // the statuses are written back.
            models.push_back(m);
            listed = listed || m == item_;
            state.lists[static_cast<size_t>(dir)].push_back(
                {reinterpret_cast<VBTransferQueue::RowId>(m.get()), m->status, m->lastStatus,
                 m->isFalseWait});
        }
    }
    // A row that is in no list, because it was removed or has no data source, still gets its
    // event: the rules find it as the detached row.
    if (!listed) {
        state.detached = {id, item_->status, item_->lastStatus, item_->isFalseWait};
    }
    VBTransferQueue::Event e;
    e.kind = kind;
    e.dir = dir;
    e.row = id;
    e.flag = flag;
    const auto actions = VBTransferQueue::handle(state, e);
    // A row's event changes rows, never the list's order.
    const auto& after = state.lists[static_cast<size_t>(dir)];
    // Pairs the lists by position, which holds as long as the rules leave the order alone; the
    // second bound keeps the index within the models copied above.
    for (size_t i = 0; i < after.size() && i < models.size(); ++i) {
        models[i]->status = after[i].status;
        models[i]->lastStatus = after[i].lastStatus;
        models[i]->isFalseWait = after[i].isFalseWait;
    }
    if (!listed) {
        item_->status = state.detached.status;
        item_->lastStatus = state.detached.lastStatus;
        item_->isFalseWait = state.detached.isFalseWait;
    }
    // Runs after every status is written back, since the actions post notifications and redraw the
    // row, and their receivers read the models.
    for (const auto& a : actions) {
        perform(a);
    }
}

void VBM5TransmitRow::perform(const VBTransferQueue::Action& a) {
    using A = VBTransferQueue::ActionKind;
    switch (a.kind) {
        case A::StartTransfer:
            startRecordOf(item_);
            break;
        case A::StartTransferLater:
            // With a row named, this row's own model starts. Without one, it is whichever row
            // heads the list when the delay ends, which may not be the one that headed it when the
            // delay began; an empty list starts nothing.
            if (a.row) {
                later(a.seconds, [](VBM5TransmitRow& self) { self.startRecordOf(self.item_); });
            } else {
                later(a.seconds, [](VBM5TransmitRow& self) {
                    auto* l = self.list();
                    if (l && !l->empty()) {
                        self.startRecordOf(l->front());
                    }
                });
            }
            break;
        case A::PauseTransfer:
            postControl(VBTransferControlPause);
            break;
        case A::ShowRunning:
            showRunning();
            break;
        case A::ShowWaiting:
            showWaiting();
            break;
        case A::ShowPaused:
            showPaused();
            break;
        case A::HoldPauseButton:
            display_.pauseEnabled = false;
            // No changed() is needed in the callback, because later() tells the view once it has
            // run.
            later(a.seconds, [](VBM5TransmitRow& self) { self.display_.pauseEnabled = true; });
            break;
        case A::RefreshPausedLater:
            later(a.seconds, [](VBM5TransmitRow& self) {
                // The row may have started or moved on during the delay, so the paused look is put
                // back only if it is still paused.
                if (self.item_->status == VBTransmitStatusPaused) {
                    self.showPaused();
                }
            });
            break;
        case A::HoldStartButton: {
            // Shown waiting again after 2 s, the start button back after the rest.
            const double rest = a.seconds > 2.0 ? a.seconds - 2.0 : 0;
            display_.startEnabled = false;
            later(2.0, [rest](VBM5TransmitRow& self) {
                if (self.item_->status == VBTransmitStatusWaiting) {
                    self.showWaiting();
                }
                self.later(rest, [](VBM5TransmitRow& s) {
                    s.display_.startEnabled = true;
                    s.changed();
                });
            });
            break;
        }
        case A::PostPauseCertain:
            postPauseCertain(a.flag);
            break;
        case A::PostShiftUp:
            center().post(vbnote::kShiftUpPriority, {}, {{"item", item_}});
            break;
        case A::PostRestart:
            // With the flag the post names the direction it concerns; without it the post carries
            // nothing.
            if (a.flag) {
                center().post(vbnote::kPauseToRestart, {}, {{"isUpload", item_->isUpload}});
            } else {
                center().post(vbnote::kPauseToRestart);
            }
            break;
        case A::PostFinished:
            // The view is told first, because a receiver of the finish may take the row out of its
            // list.
            changed();
            center().post(vbnote::kItemTransmitFinish, {}, {{"item", item_}});
            break;
        default:
            plat::log(std::string("transfer row: a list's action at a row: ") +
                      VBTransferQueue::name(a.kind));
            break;
    }
}

// --- buttons ---

void VBM5TransmitRow::startClicked() {
    feed(VBTransferQueue::EventKind::StartClicked);
}

void VBM5TransmitRow::pauseClicked() {
    feed(VBTransferQueue::EventKind::PauseClicked);
}

void VBM5TransmitRow::pauseClickedForAll(bool start) {
    feed(VBTransferQueue::EventKind::PauseForAll, start);
}

void VBM5TransmitRow::stopClicked() {
    // Without a hook there is nobody to ask, and the click then does nothing rather than removing
    // unasked.
    if (!item_ || !confirm_) {
        return;
    }
    std::weak_ptr<VBM5TransmitRow> weak = weak_from_this();
    (*confirm_)(item_->isFinish ? "是否删除该记录？" : "是否取消该任务？", [weak](bool yes) {
        // The answer may come long after the click, when the row is already gone; a "no" and a
        // missing row both end here.
        if (auto self = weak.lock(); self && yes) {
            self->stopConfirmed();
        }
    });
}

void VBM5TransmitRow::stopConfirmed() {
    if (!item_) {
        return;
    }
    // A finished row has no transfer to stop, so for it only the removal at the end is posted. A
    // row in progress asks the manager to stop first.
    if (!item_->isFinish) {
        if (item_->isUpload) {
            item_->fileLocation = item_->uploadParam.localPath;
        }
        postControl(VBTransferControlStop);
    }
    // Leaves the hub before the post, so that the row gets no more of the list's notifications
    // while it is being removed.
    stopListening();
    center().post(vbnote::kStopCertainTask, {}, {{"item", item_}});
}

// --- the list's notifications ---

void VBM5TransmitRow::startOrPauseTask(const plat::Notification& n) {
    if (!item_ || item_->isFinish) {
        return;
    }
    // A missing number becomes -1, which matches neither direction nor condition, so an incomplete
    // post changes nothing.
    const int64_t direction = n.userInfo.integer("status").value_or(-1);
    const int64_t condition = n.userInfo.integer("condition").value_or(-1);
    if (direction != (item_->isUpload ? 0 : 1) || (condition != 0 && condition != 1)) {
        return;
    }
    // Condition 0 is passed on as start = true and condition 1 as false.
    pauseClickedForAll(condition == 0);
}

void VBM5TransmitRow::changeToWait(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    // Compares the shared object, not the path: two models of the same box path are different
    // rows.
    if (!item_ || !p || *p != item_) {
        return;
    }
    feed(VBTransferQueue::EventKind::ChangeToWait);
}

void VBM5TransmitRow::waitToResume(const plat::Notification& n) {
    auto p = n.userInfo.get<VBM5TransmitModelPtr>("item");
    if (!item_ || !p || *p != item_) {
        return;
    }
    feed(VBTransferQueue::EventKind::WaitToResume);
}

void VBM5TransmitRow::resumeTransmitWithNetwork() {
    // The post goes to all listening rows, but only paused ones take it up; waiting and running
    // rows are left as they are.
    if (item_ && !item_->isFinish && item_->status == VBTransmitStatusPaused) {
        plat::log("传输任务从暂停切换到开始");
        feed(VBTransferQueue::EventKind::NetworkBack);
    }
}

void VBM5TransmitRow::cancelTransmit(const plat::Notification& n) {
    if (!item_ || item_->isFinish) {
        return;
    }
    const int64_t which = n.userInfo.integer("status").value_or(-1);
    // Only the running row has work at its manager to stop. Waiting and paused rows of the
    // direction do nothing here.
    if (which == (item_->isUpload ? 0 : 1) && item_->status == VBTransmitStatusRunning) {
        postControl(VBTransferControlStop);
    }
}

void VBM5TransmitRow::formatWithPath(const std::string& diskPath) {
    if (!item_ || item_->isFinish || diskPath.empty()) {
        return;
    }
    // An upload is matched by its originPath and not by the path its manager knows it by, while a
    // download is matched by its path.
    const std::string& boxPath =
        item_->isUpload ? item_->uploadParam.originPath : item_->downloadParam.path;
    // Transfers outside the given disk path go on undisturbed; one below it is stopped and removed
    // without a question to the user.
    if (boxPath.rfind(diskPath, 0) != 0) {
        return;
    }
    postControl(VBTransferControlStop);
    stopListening();
    center().post(vbnote::kStopCertainTask, {}, {{"item", item_}});
}

// --- following the transfer ---

void VBM5TransmitRow::progress(const plat::Dict& info) {
    // bytesItem is what came since the last report and feeds the speed; bytesTransmitted is the
    // running count and feeds the share and the texts.
    const int64_t bytesItem = info.integer("bytesItem").value_or(0);
    const int64_t done = info.integer("bytesTransmitted").value_or(0);
    const int64_t total = info.integer("totalBytes").value_or(0);
    if (item_->isUpload) {
        center().post(vbnote::kUpdateUploadAll, {},
                      {{"isUpload", true}, {"isFinish", false}, {"bytesTransmitted", done}});
    }
    // Kept in the model so that a later pause, or another layout of the row, can show the counts
    // without a new report.
    item_->bytesTransmitted = done;
    item_->bytesTotal = total;
    // The first report sets the start of the first sample. Left at its default, the date would be
    // the clock's own zero, and the first speed would be spread over all the time since then.
    if (!taskStarted_) {
        taskStarted_ = true;
        transmitTask_.date = plat::now();
    }
    transmitTask_.add(bytesItem, plat::now());
    const double fraction = total > 0 ? double(done) / double(total) : 0;
    display_.progress = fraction;
    char text[64];
    // Despite its name, speedText holds the share done with six decimals: 250 of 1000 bytes gives
    // "0.250000". The rate goes into content below.
    std::snprintf(text, sizeof text, "%lf", fraction);
    display_.speedText = text;
    display_.subTitle = VBFileOperation().progressStrWithTransmitted(done, total);
    // Until the first sample is taken there is no rate, and "0KB/s" stands in for it.
    display_.content = transmitTask_.speed.empty() ? "0KB/s" : transmitTask_.speed + "/s";
    // A report may still arrive after a download was paused; it must not replace the paused text
    // with a speed. A row with isFalseWait set shows as waiting although its status is paused.
    if (!item_->isUpload && item_->status == VBTransmitStatusPaused) {
        display_.content = item_->isFalseWait ? "等待传输" : "已暂停";
    }
    changed();
}

void VBM5TransmitRow::updateUpload(const plat::Notification& n) {
    // Finished rows and reports for another path are ignored; a report without a path matches no
    // row.
    if (!item_ || item_->isFinish || n.userInfo.string("path") != item_->path()) {
        return;
    }
    const int64_t type = n.userInfo.integer("type").value_or(0);
    if (type == VBTransferUpdateProgress) {
        progress(n.userInfo);
    } else if (type == VBTransferUpdateResult) {
        auto p = n.userInfo.get<std::shared_ptr<VBRequestResult>>("result");
        auto result = p ? std::dynamic_pointer_cast<VBUploadFileResult>(*p) : nullptr;
        // A missing result, or one of another type, changes nothing.
        if (!result) {
            return;
        }
        if (result->code) {
            // The box did not finish the upload: the row waits as paused.
            item_->isFinish = false;
            // Goes the same way as a lost connection, so the rules decide on the row's new status.
            // Code -1004 asks for a new login on top of that.
            feed(VBTransferQueue::EventKind::NetworkLost);
            if (result->codeValue() == -1004) {
                plat::log("token失效，需要重新登录");
                center().post(vbnote::kReloginForTimeout);
            }
            return;
        }
        makeThumbnail(item_->uploadParam);
        if (!result->path) {
            return;
        }
        const double size = result->size ? result->size->toDouble() : 0;
        const double mtime = result->mtime ? result->mtime->toDouble() : 0;
        item_->fileName = lastComponent(*result->path);
        // The box's own figures are used where it gave them; a size that is missing or 0 falls
        // back to the local file's.
        item_->fileSize = size != 0 ? size : static_cast<double>(item_->totalLength());
        item_->fileTime = mtime != 0 ? mtime : 0;
        item_->fileLocation = *result->path;
        item_->isFinish = true;
        item_->status = VBTransmitStatusFinished;
        auto model = item_;
        // Everything below works on the held model and no longer needs the row to listen. The post
        // for the list comes last, as its receiver may drop this row.
        stopListening();
        center().post(vbnote::kUpdateUploadAll, {},
                      {{"isUpload", true},
                       {"isFinish", true},
                       {"fileSize", model->fileSize},
                       {"filePath", *result->path}});
        center().post(vbnote::kItemUploadFinish, {}, {{"path", *result->path}});
        center().post(vbnote::kItemTransmitFinish, {}, {{"item", model}});
    } else if (type == VBTransferUpdateError) {
        // A report without an error object is still a failure and goes on with a default one.
        auto e = n.userInfo.get<plat::Error>("error");
        failed(e ? *e : plat::Error());
    }
}

void VBM5TransmitRow::updateDownload(const plat::Notification& n) {
    if (!item_ || item_->isFinish || n.userInfo.string("path") != item_->path()) {
        return;
    }
    const int64_t type = n.userInfo.integer("type").value_or(0);
    if (type == VBTransferUpdateProgress) {
        progress(n.userInfo);
    } else if (type == VBTransferUpdateResult) {
        auto p = n.userInfo.get<std::shared_ptr<VBRequestResult>>("result");
        auto result = p ? std::dynamic_pointer_cast<VBDownloadFileResult>(*p) : nullptr;
        display_.content.clear();
        item_->fileName = item_->docName;
        // The total reported while it ran, or the expected size when no report gave one, as for a
        // file that arrived in a single step.
        item_->fileSize = static_cast<double>(
            item_->bytesTotal > 0 ? item_->bytesTotal : item_->downloadParam.fileSize);
        item_->fileTime = static_cast<double>(nowSeconds());
        // Where the file really is: the file the engine wrote.
        item_->fileLocation = result && result->fileTempURL ? *result->fileTempURL : std::string();
        item_->isFinish = true;
        item_->status = VBTransmitStatusFinished;
        auto model = item_;
        stopListening();
        changed();
        center().post(vbnote::kItemTransmitFinish, {}, {{"item", model}});
    } else if (type == VBTransferUpdateError) {
        auto e = n.userInfo.get<plat::Error>("error");
        failed(e ? *e : plat::Error());
    }
}

void VBM5TransmitRow::failed(const plat::Error& error) {
    item_->isFinish = false;
    // Beyond the time-outs and lost connections, a failed name look-up, a TLS failure and a
    // transport error without a code of its own also say nothing about the transfer itself:
    // it pauses and keeps its partial rather than failing and throwing it away.
    if (vbtransfer::isNetworkLoss(error)) {
        feed(VBTransferQueue::EventKind::NetworkLost);
        return;
    }
    // Only here, past the check for a lost connection, is an upload's partial given up; after a
    // pause it is still needed to go on from.
    if (item_->isUpload) {
        plat::log("上传失败原因----" + error.describe());
        cleanUpFailedUpload();
    }
    // Code -999 leaves the row's text alone, yet the rules still hear of the failure below.
    if (error.code != -999) {
        display_.content = item_->isUpload ? "上传失败，请重试" : "下载失败，请重试";
    }
    feed(VBTransferQueue::EventKind::TransferFailed);
}

void VBM5TransmitRow::cleanUpFailedUpload() {
    // A copy, because the answers arrive later, when the row may show another model or be gone;
    // for the same reason the callbacks capture no part of the row.
    const VBUploadFileParam param = item_->uploadParam;
    // Stores a step that could not be done as a record with its type and the paths it needs.
    // Without a database the step is not recorded, and a failed write is logged.
    auto trash = [param](int64_t type) {
        VBTrashTransmitTask t;
        t.type = type;
        t.path = param.path;
        t.originPath = param.originPath;
        t.tempSuffix = param.temp_suffix;
        if (auto db = vbtransfer::defaultDatabase()) {
            auto st = vbtransfer::writeAhead(*db, [&] { db->add(t); });
            if (!st) {
                plat::log("trash record: " + st.error().describe());
            }
        }
    };
    VBDeleteFileParam d;
    d.action = "delete";
    d.urlVersion = "1.0";
    d.path = vbtransfer::partialPath(param.originPath, param.temp_suffix);
    VBHttpRequest::deleteFileOrFolderWithParam(
        d,
        [param, trash](std::shared_ptr<VBRequestResult> r) {
            // A partial that is not there (-2009 or -2005) needs no deleting.
            const int64_t code = r ? r->codeValue(-1) : -1;
            if (code != 0 && !vbtransfer::isNoSuchPath(code)) {
                trash(VBTrashTransmitTypeDeleteTemp);
                return;
            }
            // Comes only after the partial is gone or was never there: what stands on the box as
            // "a.txt_temp" gets its name "a.txt" back.
            VBRenameParam rn;
            rn.action = "rename";
            rn.urlVersion = "1.0";
            rn.oldName = param.originPath + "_temp";
            rn.neoName = param.originPath;
            VBHttpRequest::renameFileWithParam(
                rn,
                [trash](std::shared_ptr<VBRenameResult> r) {
                    // A missing answer and any code other than 0 both count as not renamed, and
                    // the step is recorded.
                    if (!r || r->codeValue(-1) != 0) {
                        plat::log("code----" + std::to_string(r ? r->codeValue(-1) : -1));
                        trash(VBTrashTransmitTypeRenameBack);
                    }
                },
                [](const plat::Error&) { plat::log("更名错误"); });
        },
        [trash](const plat::Error&) { trash(VBTrashTransmitTypeDeleteTemp); });
}

// --- thumbnails ---

void VBM5TransmitRow::makeThumbnail(const VBUploadFileParam& param) {
    const std::string name =
        lastComponent(param.originPath.empty() ? param.path : param.originPath);
    const auto kind = VBDetailTypeTool::fileTypeWithFileName(name);
    if (kind != 0 && kind != 2) {
        return;  // neither a picture nor a film
    }
    // Read before the work leaves the main thread; the cache entry and its key below use this
    // value even if another box is current by the time the image is ready.
    const std::string serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    // Decoding (a film may take seconds) runs off the main thread; the upload and the cache
    // writes come back to it.
    plat::DispatchQueue::global().async([param, kind, serial] {
        plat::Result<std::string> image =
            kind == 0 ? plat::media::pictureThumbnail(param.localPath, 100 * 100, 100)
                      : plat::media::filmFrame(param.localPath, 600, 450);
        // A file that cannot be decoded gets the placeholder of its kind, so the box and the cache
        // still receive a picture for it.
        if (!image) {
            plat::log("thumbnail: " + image.error().describe());
            image = plat::media::placeholderImage(kind == 0 ? plat::media::Placeholder::Picture
                                                            : plat::media::Placeholder::Film);
        }
        // Empty only when the placeholder could not be made either.
        std::string bytes = image ? *image : std::string();
        plat::mainQueue().async([param, serial, bytes] {
            VBUploadThumbnailParam t;
            t.path = param.path;
            t.quality = 3;
            t.fileData = bytes;
            t.originPath = param.originPath;
            VBThumbnailRequest::create()->uploadThumbnailWithParam(
                t, [](std::shared_ptr<VBRequestResult>) { plat::log("上传缩略图成功"); },
                [](const plat::Error&) { plat::log("上传缩略图失败"); });
            // An empty image is not cached and gets no key, so a later look into the cache does
            // not find a blank entry.
            if (bytes.empty()) {
                return;
            }
            plat::media::ImageCache::shared().store(serial, param.path, bytes);
            VBThumbnailKeyObject key(param.path, serial);
            if (auto db = vbtransfer::defaultDatabase()) {
                // The same box path may be uploaded again, so a key that already exists is updated
                // rather than added twice.
                auto st = vbtransfer::writeAhead(*db, [&] { db->addOrUpdate(key); });
                if (!st) {
                    plat::log("thumbnail key: " + st.error().describe());
                }
            }
        });
    });
}

// --- models ---

int64_t VBM5TransmitModel::totalLength() const {
    if (!isUpload) {
        return downloadParam.fileSize;
    }
    // The test is for 0 or more because an empty file has the known size 0; -1 means unknown and
    // leads to the stat() below, which asks anew at each call.
    if (localSize >= 0) {
        return localSize;
    }
    struct stat st {};
    return ::stat(uploadParam.localPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void VBTransmitTask::add(int64_t bytes, std::chrono::steady_clock::time_point now) {
    // Bytes gather until a second has passed, then become the mean rate since the last sample.
    // With 500,000 bytes after 0.5 s nothing is sampled; with 1,000,000 more at 2.0 s the rate is
    // 1,500,000 / 2.0 = 750,000, shown as "750 KB". The lower bound also keeps very short times
    // out of the division.
    totalTransmit += bytes;
    const double elapsed = std::chrono::duration<double>(now - date).count();
    if (elapsed >= 1.0) {
        speed = formatByteCount(static_cast<int64_t>(double(totalTransmit) / elapsed));
        totalTransmit = 0;
        date = now;
    }
}

std::string VBTransmitTask::formatByteCount(int64_t bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    double v = static_cast<double>(bytes);
    int u = 0;
    // Stops at the last unit, so the index stays within the table and very large counts read as
    // thousands of TB.
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    char text[32];
    // One decimal below 10 and none from there on: 1,500,000 gives "1.5 MB" and 12,345,678 gives
    // "12 MB". The choice is made before rounding, so 9,960 reads "10.0 KB".
    std::snprintf(text, sizeof text, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return text;
}
