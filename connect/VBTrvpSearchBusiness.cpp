/*
 * Finds boxes on the local network by TRVP inquiry and Bonjour at once and hands each readable
 * answer to all listed search tasks. Both sources end in deliver(), which passes through the
 * serial queue_ and then calls the tasks' blocks on the main queue. The first task starts the
 * discovery, later ones join it, and the end of the last one stops it. Starts, ends and cancels
 * run as operations on queue_, which keeps their order; tasksMu_ guards the task lists.
 */
#include "connect/VBTrvpSearchBusiness.h"

#include <algorithm>

#include "connect/TaskCounter.h"
#include "connect/VBFoundBoxReader.h"
#include "platform/discovery/Trvp.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace {

// One task counter for both task forms, for the whole process.
std::atomic<int64_t> gTaskCounter{0};

int64_t advanceCounter() {
    return advanceTaskCounter(gTaskCounter, 999998);
}

// Handed to the inquiry library: runs on the library's thread.
void TrvpDeviceFoundCallback(const void* record, int32_t length, intptr_t) {
    if (length <= 0) {
        return;
    }
    auto box = VBFoundBoxReader::fromRecord(record, static_cast<size_t>(length));
    if (!box) {
        return;
    }
    // Posting hands the box from the library's thread to the observer set in the constructor, so
    // this plain function needs no pointer to the instance.
    plat::NotificationCenter::defaultCenter().post(kTrvpDeviceSearchNotification, {},
                                                   std::move(*box));
}

}  // namespace

VBTrvpSearchBusiness& VBTrvpSearchBusiness::sharedInstance() {
    return plat::AppContext::current().singleton<VBTrvpSearchBusiness>();
}

// One operation at a time: the check of currentState_ and the later store in a start rely on no
// other start or end running in between.
VBTrvpSearchBusiness::VBTrvpSearchBusiness() : queue_("M5LocalSearchOperationQueue", 1) {
    observer_ = plat::NotificationCenter::defaultCenter().addObserver(
        kTrvpDeviceSearchNotification,
        [this](const plat::Notification& note) { getTRVPDeviceInfo(note); });
    plat::BonjourBrowser::Delegate d;
    d.didFindService = [this](const plat::BonjourBrowser::Service& s, bool) { didFindService(s); };
    d.didResolveAddress = [this](const plat::BonjourBrowser::Resolved& r) { didResolve(r); };
    d.didNotResolve = [](const plat::BonjourBrowser::Service&) {};
    d.didRemoveService = [](const plat::BonjourBrowser::Service&, bool) {};
    d.didStopSearch = [] { plat::log("Bonjour search stopped"); };
    browser_ = std::make_unique<plat::BonjourBrowser>(std::move(d), plat::mainQueue());
}

VBTrvpSearchBusiness::~VBTrvpSearchBusiness() {
    // The observer goes first so that notifications queue no more work, then the queue drains,
    // because its operations use `this`. The exchange leaves the state at 0 and calls TRVP_Stop
    // only if a search was running.
    observer_.reset();
    queue_.waitUntilAllOperationsAreFinished();
    if (currentState_.exchange(0) != 0) {
        TRVP_Stop();
    }
    browser_.reset();
}

std::shared_ptr<VBTrvpSearchModel> VBTrvpSearchBusiness::newTask() {
    auto task = std::make_shared<VBTrvpSearchModel>();
    task->setTaskId(std::to_string(advanceCounter()));
    // The task reports its end to this object, through didEndProgress.
    task->setDelegate(this);
    return task;
}

std::string VBTrvpSearchBusiness::searchTRVPDeviceWithTime(int64_t seconds,
                                                           VBTrvpSearchModel::DeviceInfoBlock find,
                                                           VBTrvpSearchModel::SearchEndBlock end) {
    auto task = newTask();
    task->setTimeOutCount(seconds);
    task->setDeviceInfoBlock(std::move(find));
    task->setSearchEndBlock(std::move(end));
    startSearchWithModel(task);
    return task->taskId();
}

std::string VBTrvpSearchBusiness::startTrvpWithTime(int64_t seconds,
                                                    VBTrvpSearchModel::CompleteBlock complete) {
    auto task = newTask();
    task->setTimeOutCount(seconds);
    task->setCompleteBlock(std::move(complete));
    // Tells getDeviceNotification to stop this task's count as soon as it has reported success.
    task->setStopImmediately(true);
    startSearchWithModel(task);
    return task->taskId();
}

void VBTrvpSearchBusiness::startSearchWithModel(const std::shared_ptr<VBTrvpSearchModel>& task) {
    queue_.addOperation([this, task] {
        {
            std::lock_guard lock(tasksMu_);
            taskArray_.push_back(task);
            taskDic_[task->taskId()] = task;
        }
        // State 0 means idle, 1 running. A failed TRVP start is logged but does not end the
        // search: Bonjour browsing still begins and the state becomes 1.
        if (currentState_.load() == 0) {
            if (TRVP_Start_V30(&TrvpDeviceFoundCallback, 0, 0) < 0) {
                plat::log("TRVP 搜索启动失败");
            }
            browser_->searchForServices("_http._tcp", "local.");
            currentState_.store(1);
        }
        task->startCounting();
    });
}

std::vector<std::shared_ptr<VBTrvpSearchModel>> VBTrvpSearchBusiness::taskArray() {
    std::lock_guard lock(tasksMu_);
    // Returns a copy, so callers can walk the list without holding tasksMu_ while tasks come and
    // go.
    return taskArray_;
}

void VBTrvpSearchBusiness::getTRVPDeviceInfo(const plat::Notification& note) {
    deliver(note.userInfo);
}

void VBTrvpSearchBusiness::deliver(const plat::Dict& foundBox) {
    queue_.addOperation([this, foundBox] {
        for (const auto& task : taskArray()) {
            // The block is read when the main queue gets there, not when the box was found, so a
            // task whose block is gone by then is skipped. Repeated answers from one box are
            // passed on each time.
            plat::mainQueue().async([task, foundBox] {
                if (auto find = task->deviceInfoBlock()) {
                    find(foundBox);
                }
            });
        }
    });
}

void VBTrvpSearchBusiness::didEndProgress(const std::shared_ptr<VBTrvpSearchModel>& task) {
    queue_.addOperation([this, task] {
        plat::mainQueue().async([task] {
            if (auto complete = task->completeBlock()) {
                // Cleared before the call, so the block runs at most once: end, cancel and success
                // all take it on the main queue, and the first to arrive wins.
                task->setCompleteBlock(nullptr);
                complete(false, false);
            }
            if (auto end = task->searchEndBlock()) {
                task->setSearchEndBlock(nullptr);
                end();
            }
        });
        bool empty;
        {
            std::lock_guard lock(tasksMu_);
            auto it = std::find(taskArray_.begin(), taskArray_.end(), task);
            if (it != taskArray_.end()) {
                taskArray_.erase(it);
            }
            auto d = taskDic_.find(task->taskId());
            // The pointer is compared as well as the id, so an entry that now belongs to another
            // task stays.
            if (d != taskDic_.end() && d->second == task) {
                taskDic_.erase(d);
            }
            empty = taskArray_.empty();
        }
        // A start queued meanwhile runs after this operation, finds state 0 and begins a fresh
        // discovery.
        if (empty) {
            stopSearch();
            stopBrowsing();
        }
    });
}

void VBTrvpSearchBusiness::stopSearch() {
    if (currentState_.load() != 0) {
        TRVP_Stop();
        currentState_.store(0);
    }
}

void VBTrvpSearchBusiness::stopBrowsing() {
    browser_->stop();
    // The pending list belongs to the main thread: empty it there.
    plat::mainQueue().async([this] { array_.clear(); });
}

void VBTrvpSearchBusiness::cancelWithTaskId(const std::string& taskId) {
    queue_.addOperation([this, taskId] {
        std::shared_ptr<VBTrvpSearchModel> task;
        {
            std::lock_guard lock(tasksMu_);
            auto it = taskDic_.find(taskId);
            // An unknown or already ended id is ignored, without a callback.
            if (it == taskDic_.end())
                return;
            task = it->second;
        }
        // The cancel is reported before the count stops, so an end that follows finds no complete
        // block and cannot report a plain failure. The lists are left alone here; didEndProgress
        // removes the task.
        plat::mainQueue().async([task] {
            if (auto complete = task->completeBlock()) {
                task->setCompleteBlock(nullptr);
                complete(false, true);
            }
            task->stopCounting();
        });
    });
}

void VBTrvpSearchBusiness::getDeviceNotification(const plat::Notification&) {
    queue_.addOperation([this] {
        for (const auto& task : taskArray()) {
            plat::mainQueue().async([task] {
                // Tasks without a complete block, such as those from searchTRVPDeviceWithTime, are
                // passed over and keep counting.
                if (auto complete = task->completeBlock()) {
                    task->setCompleteBlock(nullptr);
                    complete(true, false);
                    if (task->stopImmediately()) {
                        task->stopCounting();
                    }
                }
            });
        }
    });
}

void VBTrvpSearchBusiness::sendTRVPFrequently() {
    TRVP_SendInquiry();
}

void VBTrvpSearchBusiness::didFindService(const plat::BonjourBrowser::Service& s) {
    // Holds the service while its address is being resolved; finding the same key again replaces
    // the entry.
    array_[s.key()] = s;
    browser_->resolve(s, 1.0);
}

void VBTrvpSearchBusiness::didResolve(const plat::BonjourBrowser::Resolved& r) {
    array_.erase(r.service.key());
    browser_->stopResolve(r.service);
    // An answer without a "TXT" entry is dropped, but only after the service has left the pending
    // list and its resolve was stopped.
    auto it = r.txt.find("TXT");
    if (it == r.txt.end()) {
        return;
    }
    if (auto box = VBFoundBoxReader::fromTxt(it->second, r.ipv4Addresses)) {
        deliver(*box);
    }
}

std::optional<plat::Dict> VBTrvpSearchBusiness::foundBoxFromRecord(const void* record,
                                                                   size_t length) {
    return VBFoundBoxReader::fromRecord(record, length);
}

std::optional<plat::Dict> VBTrvpSearchBusiness::foundBoxFromTxt(
    std::string_view txtValue, const std::vector<std::string>& ipv4) {
    return VBFoundBoxReader::fromTxt(txtValue, ipv4);
}
