/*
 * Runs connection attempts through the M2M kit and publishes the result in the shared connection
 * settings. A start is queued, derives the session ID from the current box's record, stores a new
 * attempt in model_ and asks the kit to connect; the kit's answer writes the ports and the connect
 * type before the caller's block runs. Later refresh notifications look the connection up again by
 * the stored session ID and update the type. stopDuziva() clears the type, ends the connection and
 * drops the attempt.
 */
#include "connect/VBNxManager.h"

#include <atomic>

#include "connect/TaskCounter.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"

namespace {

std::atomic<int64_t> gTaskCounter{0};

int64_t advanceCounter() {
    return advanceTaskCounter(gTaskCounter, 999999);
}

// Translates the kit's path number into the app's connect type; for example 2 is stored as
// VBConnectTypeM2MStunTCP. A number outside the four cases writes nothing, including the 0 that
// m2mDidRefreshP2P() passes when the kit has no connection, so such a refresh keeps the last
// route.
void writeConnectType(int64_t kitType) {
    int64_t type = 0;
    switch (kitType) {
        case 1:
            type = VBConnectTypeM2MDirect;
            break;
        case 2:
            type = VBConnectTypeM2MStunTCP;
            break;
        case 4:
            type = VBConnectTypeM2MStunUDP;
            break;
        case 8:
            type = VBConnectTypeM2MRelay;
            break;
        default:
            return;  // unknown paths leave the route as it is
    }
    VBURLEntity::sharedInstance().setConnectType(type);
}

}  // namespace

VBNxManager& VBNxManager::defaultManager() {
    return plat::AppContext::current().singleton<VBNxManager>();
}

VBNxManager::VBNxManager() : queue_("com.corvina.gcd.duzivaDispatch"), kit_(VBM2MKit::current()) {
    auto& nc = plat::NotificationCenter::defaultCenter();
    connectObs_ = nc.addObserver(kNXM2MConnnectionDidConnectNotification,
                                 [](const plat::Notification&) { plat::log("M2M 已连接"); });
    refreshObs_ = nc.addObserver(kNXM2MConnectionDidRefreshNotification,
                                 [this](const plat::Notification&) { m2mDidRefreshP2P(); });
    endObs_ = nc.addObserver(kNXM2MConnectionDidEndNotification, [this](const plat::Notification&) {
        std::shared_ptr<DuzivaModel> m = model();
        // Only asks; an ended connection changes nothing here (the heartbeat notices).
        if (m)
            (void)kit_->isAlreadyConnectedWithSID(m->uid);
    });
    endRelayObs_ = nc.addObserver(kNXM2MConnectionDidEndTCPRelayNotification,
                                  [](const plat::Notification&) { plat::log("M2M 中继连接结束"); });
}

// The observers capture this, so their tokens go first. The empty sync then waits for the starts
// already queued, which also use this, while the members they touch still exist.
VBNxManager::~VBNxManager() {
    connectObs_.reset();
    refreshObs_.reset();
    endObs_.reset();
    endRelayObs_.reset();
    queue_.sync([] {});
}

// Swaps two blocks of ten characters and drops the first character and whatever follows the 21st:
// "XABCDEFGHIJ0123456789" gives "0123456789ABCDEFGHIJ". The length test keeps both substr() calls
// within the text.
std::string VBNxManager::sessionIdFromUid(const std::string& uid) {
    if (uid.size() < 21)
        return {};
    return uid.substr(11, 10) + uid.substr(1, 10);
}

// The lock covers the pointer only. The returned copy keeps the attempt alive even if another
// thread replaces or clears model_ meanwhile.
std::shared_ptr<DuzivaModel> VBNxManager::model() {
    std::lock_guard lock(mu_);
    return model_;
}

void VBNxManager::waitForStarts() {
    queue_.sync([] {});
}

void VBNxManager::startNxWithCompleteBlock(CompleteBlock complete) {
    queue_.async([this, complete] {
        auto& store = VBDeviceRLMManager::defaultManager();
        // The current box is looked up when the start runs, not when it was queued.
        auto record = store.deviceInfoWithSn(store.currentSn());
        const std::string sid = sessionIdFromUid(record ? record->uid : std::string());
        // A missing record and a uid that is too short both end here, and model_ keeps its former
        // value.
        if (sid.empty()) {
            plat::log("M2M: 设备 uid 无效");
            if (complete)
                complete(false, false);
            return;
        }
        auto m = std::make_shared<DuzivaModel>();
        m->taskId = advanceCounter();
        m->block = complete;
        m->uid = sid;
        {
            // The attempt is stored before the kit is asked, so that stopDuziva() and a refresh
            // can already find its session ID.
            std::lock_guard lock(mu_);
            model_ = m;
        }
        connectWithModel(m);
    });
}

void VBNxManager::connectWithModel(const std::shared_ptr<DuzivaModel>& m) {
    // The weak pointer keeps a pending answer from holding a dropped attempt alive. The block is
    // copied into the callback separately, so the caller still gets a result when the model is
    // gone.
    std::weak_ptr<DuzivaModel> weak = m;
    std::mutex* mu = &mu_;
    kit_->asyncConnectWithSID(
        m->uid, {80, 554, 20443},
        [weak, mu, block = m->block](std::optional<VBM2MConnection> conn,
                                     std::optional<plat::Error> error) {
            auto model = weak.lock();
            if (!conn) {
                plat::log("M2M 连接失败: " + (error ? error->describe() : std::string()));
                if (block)
                    block(false, false);
                return;
            }
            auto http = conn->mappedPortDict.find(80);
            // Port 554 is requested as well, but its absence does not fail the connection.
            auto https = conn->mappedPortDict.find(20443);
            if (http == conn->mappedPortDict.end() || https == conn->mappedPortDict.end() ||
                http->second <= 0 || https->second <= 0) {
                // Without a local port for the box's HTTP or HTTPS port no request can go out.
                plat::log("M2M: 没有 80 或 20443 的本地端口");
                if (block)
                    block(false, false);
                return;
            }
            if (model) {
                std::lock_guard lock(*mu);
                model->isConnect = true;
                model->P2PServerId = conn->serverId;
            }
            // The settings are filled before the block runs, so a caller told of success can build
            // its requests from them at once.
            VBURLEntity::sharedInstance().setHttpPort(std::to_string(http->second));
            VBURLEntity::sharedInstance().setHttpsPort(std::to_string(https->second));
            writeConnectType(conn->m2mConnectionType);
            if (block)
                block(true, false);
        });
}

void VBNxManager::judgeCurrentConnectType(int64_t kitType) {
    writeConnectType(kitType);
}

void VBNxManager::m2mDidRefreshP2P() {
    std::shared_ptr<DuzivaModel> m = model();
    if (!m)
        return;
    auto conn = kit_->getConnectionWithSID(m->uid);
    judgeCurrentConnectType(conn ? conn->m2mConnectionType : 0);
}

void VBNxManager::stopDuziva() {
    std::shared_ptr<DuzivaModel> m = model();
    if (!m)
        return;
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeNone);
    std::string sid;
    {
        // The session ID is copied and the lock released before the kit is called: the observer of
        // the end notification calls model(), which takes the same non-recursive mutex.
        std::lock_guard lock(mu_);
        m->isConnect = false;
        sid = m->uid;
    }
    if (kit_->isAlreadyConnectedWithSID(sid)) {
        kit_->endConnectionWithConnectionKey(sid);
    }
    kit_->cleanUpTerminatedConnectionWithSID(sid);
    std::lock_guard lock(mu_);
    // A start on the queue may have stored a newer attempt in the meantime; the comparison keeps
    // that one from being cleared.
    if (model_ == m)
        model_.reset();
}
