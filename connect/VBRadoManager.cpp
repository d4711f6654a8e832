/*
 * Runs tunnel starts on global-queue workers and stops on whichever thread asks, both meeting in
 * the task table under mu_. A start stops the current task, enters its own in the table, blocks in
 * the SDK's connect, then maps the ports and reports through finish(). A stop removes the entry
 * and sets `stopped`; the worker checks that flag after each blocking SDK step and undoes what the
 * stop could not see. Blocking connect cancels and session aborts go to opQueue_, outside the
 * lock.
 */
#include "connect/VBRadoManager.h"

#include <condition_variable>
#include <cstring>

#include "connect/TaskCounter.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "session/XTimer.h"

namespace {

std::atomic<int64_t> gTaskCounter{0};

int64_t advanceCounter() {
    return advanceTaskCounter(gTaskCounter, 99999);
}

// The manager the SDK's status callback reports to (the SDK keeps one callback per process).
std::mutex gLiveMu;
// Both pointers are guarded by gLiveMu and are set and cleared together, so a non-null gLiveMain
// belongs to a living manager.
VBRadoManager* gLive = nullptr;
plat::DispatchQueue* gLiveMain = nullptr;

// The result of a task stopped before its connect began (one of the SDK's failed-connect codes).
constexpr int32_t kStoppedBeforeConnect = -30012;

// Member pointers let one loop serve every mapping: `index` names the field for the SDK's mapping
// number, `port` the field for the local port.
struct MapSpec {
    int64_t VBRadoModel::*index;
    int64_t VBRadoModel::*port;
    uint16_t base;
    uint16_t devicePort;
};
constexpr MapSpec kMaps[] = {
    {&VBRadoModel::gPortMappingIndex, &VBRadoModel::httpPort, VBRadoManager::kHttpLocalBase,
     VBRadoManager::kBoxHttpPort},
    {&VBRadoModel::gHttpsMappingIndex, &VBRadoModel::httpsPort, VBRadoManager::kHttpsLocalBase,
     VBRadoManager::kBoxHttpsPort},
    {&VBRadoModel::gVideoMappingIndex, &VBRadoModel::videoPort, VBRadoManager::kVideoLocalBase,
     VBRadoManager::kBoxVideoPort},
    {&VBRadoModel::gBTMappingIndex, &VBRadoModel::btPort, VBRadoManager::kBTLocalBase,
     VBRadoManager::kBoxBTPort},
};
// The first two mappings (HTTP, HTTPS) are the ones no request can do without.
constexpr size_t kRequiredMaps = 2;

}  // namespace

// In-flight start workers, so the destructor can wait for them.
struct VBRadoManagerWorkers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

VBRadoManager& VBRadoManager::shareManager() {
    return plat::AppContext::current().singleton<VBRadoManager>();
}

VBRadoManager::VBRadoManager()
    : sdk_(VBTunnelSdk::current()),
      opQueue_(std::make_unique<plat::OperationQueue>(
          "rado串行队列", plat::OperationQueue::kDefaultMaxConcurrentOperationCount)),
      main_(plat::mainQueue()) {
    if (sdk_.PeerTunnelAgentInitialize)
        sdk_.PeerTunnelAgentInitialize(6);
    if (sdk_.NETC_Setup_Session_Alive_Timeout)
        sdk_.NETC_Setup_Session_Alive_Timeout(60);
    std::lock_guard lock(gLiveMu);
    gLive = this;
    gLiveMain = &main_;
}

VBRadoManager::~VBRadoManager() {
    {
        std::lock_guard lock(gLiveMu);
        // A manager made later may have replaced this one; its registration must then stay.
        if (gLive == this) {
            gLive = nullptr;
            gLiveMain = nullptr;
        }
    }
    // Stop every task (a blocked connect returns), then wait for the start workers.
    std::vector<std::string> ids;
    {
        // The ids are copied first because StopTunnel locks mu_ itself and erases from the table
        // being walked.
        std::lock_guard lock(mu_);
        for (auto& [id, t] : taskQueue_)
            ids.push_back(id);
    }
    for (const auto& id : ids)
        StopTunnel(id);
    {
        // workers() locks mu_, so mu_ must not be held here, nor may code holding mu_ wait for
        // this mutex.
        std::unique_lock lock(workers()->mu);
        workers()->cv.wait(lock, [&] { return workers()->running == 0; });
    }
    // This comes after the wait for the workers, since a worker may still queue an abort while it
    // winds down.
    opQueue_->waitUntilAllOperationsAreFinished();
}

std::shared_ptr<VBRadoManagerWorkers> VBRadoManager::workers() {
    std::lock_guard lock(mu_);
    if (!workers_)
        workers_ = std::make_shared<VBRadoManagerWorkers>();
    return workers_;
}

std::string VBRadoManager::guidFromUid(const std::string& uid) {
    if (uid.size() < 21)
        return {};
    // The first character is skipped and the next two tens swap places: "XABCDEFGHIJ0123456789"
    // gives "0123456789ABCDEFGHIJ". Characters after the 21st are ignored.
    return uid.substr(11, 10) + uid.substr(1, 10);
}

std::string VBRadoManager::currentConnectTaskId() {
    std::lock_guard lock(mu_);
    return currentConnectTaskId_;
}

std::shared_ptr<VBRadoModel> VBRadoManager::taskWithId(const std::string& taskId) {
    std::lock_guard lock(mu_);
    auto it = taskQueue_.find(taskId);
    if (it == taskQueue_.end())
        return nullptr;
    // Copied under the lock, so the caller can read the fields without mu_; writing to the copy
    // does not change the live task.
    auto copy = std::make_shared<VBRadoModel>(*it->second);
    return copy;
}

size_t VBRadoManager::liveTaskCount() {
    std::lock_guard lock(mu_);
    return taskQueue_.size();
}

void VBRadoManager::waitForStops() {
    opQueue_->waitUntilAllOperationsAreFinished();
}

void VBRadoManager::StartTunnelWithTime(int64_t /*time*/, CompleteBlock complete) {
    auto w = workers();
    {
        std::lock_guard lock(w->mu);
        // Counted before the work is queued, so the destructor also waits for a start that has not
        // begun to run. The worker holds its own reference to the counter object, which therefore
        // lives until its final unlock.
        ++w->running;
    }
    const int64_t id = advanceCounter();
    auto task = std::make_shared<VBRadoModel>();
    task->taskId = id;
    task->block = std::move(complete);
    plat::DispatchQueue::global().async([this, task, w] {
        runStart(task);
        std::lock_guard lock(w->mu);
        --w->running;
        w->cv.notify_all();
    });
}

void VBRadoManager::finish(const std::shared_ptr<VBRadoModel>& task, bool success) {
    std::function<void(bool, bool)> block;
    {
        std::lock_guard lock(mu_);
        // cancelTunnel may empty the block on another thread, so it is copied under the lock; an
        // empty one means the cancel already took over the report.
        block = task->block;
    }
    if (block) {
        main_.async([block, success] { block(success, false); });
    }
}

void VBRadoManager::runStart(std::shared_ptr<VBRadoModel> task) {
    // Makes room for the new task. Before the first start the current id is empty, matches no
    // entry and the call returns at once.
    StopTunnel(currentConnectTaskId());
    const std::string idText = std::to_string(task->taskId);

    auto& store = VBDeviceRLMManager::defaultManager();
    auto record = store.deviceInfoWithSn(store.currentSn());
    const std::string guid = guidFromUid(record ? record->uid : std::string());
    {
        std::lock_guard lock(mu_);
        task->gSID = VBRadoSid{};
        task->guidStr = guid;
        // The entry must exist before the blocking connect, or neither the guard timer nor a
        // caller could find the task to stop it.
        taskQueue_[idText] = task;
        currentConnectTaskId_ = idText;
    }
    if (guid.empty() || !sdk_.PeerTunnelAgent_Connect) {
        // A stored uid under 21 characters forms no UID: nothing to connect to.
        plat::log("NETC 通道: 设备 uid 无效");
        {
            std::lock_guard lock(mu_);
            taskQueue_.erase(idText);
        }
        finish(task, false);
        return;
    }
    // When the guard fires during the connect, gSID still reads Connecting, so StopTunnel cancels
    // the connect by UID. The timer carries the id as text, and an id no longer in the table is
    // ignored.
    auto guard = XTimer::scheduledTimerWithTimeInterval<VBRadoModel>(
        kGuardSeconds, task,
        [this](VBRadoModel&, const std::any& info) {
            if (const auto* id = std::any_cast<std::string>(&info))
                StopTunnel(*id);
        },
        std::any(idText), false);
    {
        std::lock_guard lock(mu_);
        task->radoCloseTimer = guard;
    }

    PeerTunnelAuthBlock auth{};
    // `auth` starts zeroed and at most size - 1 bytes are copied, so the last byte stays 0 and
    // ends the text.
    std::strncpy(auth.userName, kTunnelUser, sizeof auth.userName - 1);
    std::strncpy(auth.password, kTunnelPassword, sizeof auth.password - 1);
    int32_t deviceResult = 0;
    bool stoppedEarly;
    {
        std::lock_guard lock(mu_);
        stoppedEarly = task->stopped;  // stopped before its connect began: nothing to cancel
    }
    // The substitute result is negative but not kConnecting (-1), so it takes the failure path
    // below and reads as Failed, with no session to abort.
    const int32_t sid = stoppedEarly ? kStoppedBeforeConnect
                                     : sdk_.PeerTunnelAgent_Connect(guid.c_str(), &auth,
                                                                    sizeof auth, &deviceResult);
    tunnelStatus_.store(kTunnelStatusStarted);

    bool stopped;
    {
        // Storing the session and reading `stopped` under one lock leaves no gap: a stop that came
        // earlier is seen here, and one that comes later finds the session id and aborts it
        // itself.
        std::lock_guard lock(mu_);
        task->gSID = VBRadoSid::fromConnect(sid);
        stopped = task->stopped;
        task->radoCloseTimer.reset();
    }
    guard->invalidate();
    if (sid < 0 || stopped) {
        if (sid >= 0) {
            // Stopped while the connect returned: the stop saw no session, so undo it here.
            auto sdk = sdk_;
            opQueue_->addOperation([sdk, sid] { sdk.PeerTunnelAgent_Abort(sid); });
        }
        plat::logf("NETC 通道连接失败: %d (设备 %d)", sid, deviceResult);
        {
            std::lock_guard lock(mu_);
            // StopTunnel may have removed the entry already, so a missing one is normal; the
            // pointer check keeps another task under the same id in place.
            auto it = taskQueue_.find(idText);
            if (it != taskQueue_.end() && it->second == task)
                taskQueue_.erase(it);
        }
        finish(task, false);
        return;
    }

    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    sdk_.NETC_Session_Check_Ex(sid, &info);
    const int64_t type = info.mode == NETC_MODE_LAN ? VBConnectTypeRadoLAN : VBConnectTypeRado;
    main_.async([type] { VBURLEntity::sharedInstance().setConnectType(type); });

    sdk_.PeerTunnelServer_GetStatus(&VBRadoManager::statusCallback, nullptr);
    {
        std::lock_guard lock(mu_);
        // The bases are filled in first, so a video or BT mapping that fails on every try keeps
        // its base port here and -1 as its index.
        for (const auto& m : kMaps)
            (*task).*m.port = m.base;
    }
    for (size_t k = 0; k < std::size(kMaps); ++k) {
        const auto& m = kMaps[k];
        for (int tryNo = 0; tryNo < kMapTries; ++tryNo) {
            // For HTTPS the tries run 10081, 10085, 10089 up to 10177. The step equals the number
            // of mappings, so the four series never meet on a port.
            const uint16_t local = static_cast<uint16_t>(m.base + kMapStep * tryNo);
            const int32_t index = sdk_.PeerTunnelAgent_PortMapping(sid, local, m.devicePort);
            bool undo = false;
            {
                // The flag check and the store share one lock, so a stop either finds this index
                // in the task and ends the mapping, or is noticed here and the worker ends it.
                std::lock_guard lock(mu_);
                if (task->stopped) {
                    undo = true;
                } else {
                    (*task).*m.index = index;
                    if (index >= 0)
                        (*task).*m.port = local;
                }
            }
            if (undo) {
                // The task was stopped while mapping: its stop could not see this mapping.
                if (index >= 0)
                    sdk_.PeerTunnelAgent_StopPortMapping(index);
                finish(task, false);
                return;
            }
            if (index >= 0)
                break;
        }
        bool unmapped;
        {
            std::lock_guard lock(mu_);
            unmapped = (*task).*m.index < 0;
        }
        // A failed video or BT mapping is tolerated and the loop goes on; k is 0 or 1 for the
        // mappings that must work.
        if (unmapped && k < kRequiredMaps) {
            // Without the HTTP or HTTPS port no request can reach the box: fail and undo.
            plat::logf("NETC 通道: 端口 %u 映射失败", m.devicePort);
            // Ends the mappings made so far and queues the abort of the session, since gSID is
            // Connected by now.
            StopTunnel(idText);
            finish(task, false);
            return;
        }
    }
    int64_t http, https;
    {
        std::lock_guard lock(mu_);
        http = task->httpPort;
        https = task->httpsPort;
    }
    VBURLEntity::sharedInstance().setHttpPort(std::to_string(http));
    VBURLEntity::sharedInstance().setHttpsPort(std::to_string(https));
    // These hold the fixed bases: if HTTP moved to 10084, the connection settings get "10084"
    // while GetHttpPort() returns 10080.
    httpBase_.store(kHttpLocalBase);
    httpsBase_.store(kHttpsLocalBase);
    finish(task, true);
}

void VBRadoManager::StopTunnel(const std::string& taskId) {
    std::shared_ptr<XTimer> guard;
    std::vector<int64_t> indexes;
    VBRadoSid sid;
    std::string guid;
    {
        std::lock_guard lock(mu_);
        auto it = taskQueue_.find(taskId);
        if (it == taskQueue_.end())
            return;
        auto task = it->second;
        // Whoever erases the entry owns the clean-up; a second stop for the same id finds nothing
        // and returns.
        taskQueue_.erase(it);
        task->stopped = true;
        guard = std::move(task->radoCloseTimer);
        for (const auto& m : kMaps) {
            if ((*task).*m.index >= 0)
                indexes.push_back((*task).*m.index);
            (*task).*m.index = -1;
        }
        sid = task->gSID;
        guid = task->guidStr;
    }
    // Done after mu_ is released, because the guard's own callback locks mu_ through StopTunnel.
    if (guard)
        guard->invalidate();
    for (int64_t index : indexes)
        sdk_.PeerTunnelAgent_StopPortMapping(static_cast<int32_t>(index));
    auto sdk = sdk_;
    opQueue_->addOperation([sdk, sid, guid] {
        // A value of -1 cancels the running connect by UID, 0 or more aborts that session, and
        // another negative such as -30012 needs nothing. The operation works on copies, so it does
        // not touch the task.
        switch (sid.state()) {
            case VBRadoSid::State::Connecting:
                sdk.PeerTunnelAgent_Connect_Stop(guid.c_str());
                break;
            case VBRadoSid::State::Connected:
                sdk.PeerTunnelAgent_Abort(sid.sessionId());
                break;
            case VBRadoSid::State::Failed:
                break;
        }
    });
}

void VBRadoManager::cancelTunnel(const std::string& taskId) {
    std::function<void(bool, bool)> block;
    {
        std::lock_guard lock(mu_);
        auto it = taskQueue_.find(taskId);
        if (it != taskQueue_.end()) {
            // Taken out before StopTunnel erases the entry, so that a later finish() by the worker
            // finds no block and the caller hears of the cancel, not of a failure.
            block = std::move(it->second->block);
            it->second->block = nullptr;
        }
    }
    main_.async([block] {
        if (block)
            block(false, true);
    });
    StopTunnel(taskId);
}

void VBRadoManager::statusCallback(int32_t errorCode, int32_t, void*) {
    if (errorCode >= 0)
        return;
    // Held while queueing, so the destructor cannot clear the pointer between the check and its
    // use.
    std::lock_guard lock(gLiveMu);
    if (gLiveMain) {
        gLiveMain->async(
            [] { plat::NotificationCenter::defaultCenter().post(kReconnectNotification); });
    }
}
