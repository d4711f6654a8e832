#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Dict.h"

class VBTrvpSearchModel;
class XTimer;

// What a search task asks of the one who runs it (the discovery service).
class VBTrvpSearchModelDelegate {
  public:
    virtual ~VBTrvpSearchModelDelegate() = default;
    // The task's time is up (or it was ended); called on the main thread.
    virtual void didEndProgress(const std::shared_ptr<VBTrvpSearchModel>& task) = 0;
};

// One search task of the discovery service: its id, its length and its callbacks. The
// callbacks run on the main thread only; the fields are guarded because the service's queue
// reads them too.
class VBTrvpSearchModel : public std::enable_shared_from_this<VBTrvpSearchModel> {
  public:
    using DeviceInfoBlock = std::function<void(const plat::Dict& foundBox)>;
    using SearchEndBlock = std::function<void()>;
    using CompleteBlock = std::function<void(bool found, bool cancelled)>;

    std::string taskId() const;
    void setTaskId(const std::string& id);
    int64_t timeOutCount() const;
    void setTimeOutCount(int64_t seconds);
    DeviceInfoBlock deviceInfoBlock() const;
    void setDeviceInfoBlock(DeviceInfoBlock block);
    SearchEndBlock searchEndBlock() const;
    void setSearchEndBlock(SearchEndBlock block);
    CompleteBlock completeBlock() const;
    void setCompleteBlock(CompleteBlock block);
    bool stopImmediately() const;
    void setStopImmediately(bool stop);
    // Not owned (the service outlives its tasks).
    void setDelegate(VBTrvpSearchModelDelegate* delegate);
    std::shared_ptr<XTimer> xtimer() const;

    // Schedules the one-shot time-out of timeOutCount seconds (XTimer, main thread).
    void startCounting();
    // The time-out: invalidates the timer and tells the delegate (didEndProgress).
    void timeOut();
    // The same as timeOut().
    void stopCounting();

  private:
    mutable std::mutex mu_;
    std::string taskId_;
    int64_t timeOutCount_ = 0;
    DeviceInfoBlock deviceInfoBlock_;
    SearchEndBlock searchEndBlock_;
    CompleteBlock completeBlock_;
    bool stopImmediately_ = false;
    VBTrvpSearchModelDelegate* delegate_ = nullptr;
    std::shared_ptr<XTimer> xtimer_;
};
