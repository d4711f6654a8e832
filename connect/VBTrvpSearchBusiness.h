#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/VBTrvpSearchModel.h"
#include "platform/foundation/Dict.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/net/BonjourBrowser.h"

namespace plat {
class AppContext;
}

// Posted by the inquiry library's callback on the library's thread; the found-box dictionary
// is the user info.
inline constexpr const char* kTrvpDeviceSearchNotification = "TrvpDeviceSearchNotification";

// LAN discovery: while at least one search task is open, the inquiry library (platform
// discovery, TRVP_*) and a Bonjour browse for "_http._tcp" in "local." run side by side; every
// box heard is handed as a found-box dictionary to the find callback of every open task.
//
// Found-box dictionary (both sources fill all five keys):
//   "ipAddress"               text, the box's IPv4 address
//   "isActive"                integer, the activation value (0 = activated)
//   "szSerialNO"              text, serial number
//   "szDevDesc"               text, device description (model)
//   "szDeviceSoftwareVersion" text, software version
// A report without a serial number or without an IPv4 address is dropped.
//
// Threads: the task table and the starts and stops of both searches run on the width-one
// operation queue "M5LocalSearchOperationQueue"; every find and end callback runs on the main
// queue. A report whose operation was queued before a task's end reaches that task before its
// end callback; a report queued after it does not reach it. Bonjour events and the pending
// service list live on the main thread.
//
// One instance per application context (sharedInstance()).
class VBTrvpSearchBusiness : public VBTrvpSearchModelDelegate {
  public:
    static VBTrvpSearchBusiness& sharedInstance();
    ~VBTrvpSearchBusiness() override;

    // Opens a task of `seconds`: `find` gets every report heard while it is open, `end` runs
    // once when its time is up. Returns the task id ("1", "2", ... "999998", "0", ...).
    std::string searchTRVPDeviceWithTime(int64_t seconds, VBTrvpSearchModel::DeviceInfoBlock find,
                                         VBTrvpSearchModel::SearchEndBlock end);
    // Registers a task and starts both searches when idle (on the queue).
    void startSearchWithModel(const std::shared_ptr<VBTrvpSearchModel>& task);
    // Observer of "TrvpDeviceSearchNotification": delivers its user info to every open task.
    void getTRVPDeviceInfo(const plat::Notification& note);
    // Ends a task (on the queue): its end callbacks on the main queue, then, when it was the
    // last one, both searches stop.
    void didEndProgress(const std::shared_ptr<VBTrvpSearchModel>& task) override;
    // Stops the inquiry library when searching (currentState 1 -> 0).
    void stopSearch();

    // Task forms nothing in the program opens (kept for their callers to come).
    std::string startTrvpWithTime(int64_t seconds, VBTrvpSearchModel::CompleteBlock complete);
    void cancelWithTaskId(const std::string& taskId);
    void getDeviceNotification(const plat::Notification& note);
    void sendTRVPFrequently();

    // 0 idle, 1 searching.
    int64_t currentState() const { return currentState_.load(); }
    // Open tasks (a snapshot, in registration order).
    std::vector<std::shared_ptr<VBTrvpSearchModel>> taskArray();
    // Bonjour services found and not yet resolved (main thread).
    size_t pendingServiceCount() const { return array_.size(); }

    // The found-box dictionary of an inquiry record, or nullopt (short record, no serial, no
    // IPv4 address).
    static std::optional<plat::Dict> foundBoxFromRecord(const void* record, size_t length);
    // The found-box dictionary of a Bonjour "TXT" entry's value and the service's IPv4
    // addresses, or nullopt (no UTF-8 JSON object, no "DeviceSN", no IPv4 address).
    static std::optional<plat::Dict> foundBoxFromTxt(std::string_view txtValue,
                                                     const std::vector<std::string>& ipv4);

  private:
    friend class plat::AppContext;
    VBTrvpSearchBusiness();

    std::shared_ptr<VBTrvpSearchModel> newTask();
    void deliver(const plat::Dict& foundBox);  // queue an operation that reaches every task
    void didFindService(const plat::BonjourBrowser::Service& s);
    void didResolve(const plat::BonjourBrowser::Resolved& r);
    void stopBrowsing();  // queue side of the last task's end

    plat::OperationQueue queue_;
    std::mutex tasksMu_;  // the queue is the lock of the table; this only guards snapshots
    std::map<std::string, std::shared_ptr<VBTrvpSearchModel>> taskDic_;
    std::vector<std::shared_ptr<VBTrvpSearchModel>> taskArray_;
    std::unique_ptr<plat::BonjourBrowser> browser_;
    std::map<std::string, plat::BonjourBrowser::Service> array_;  // main thread only
    std::atomic<int64_t> currentState_{0};
    plat::ObserverToken observer_;
};
