#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connect/VBM2MKit.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"

namespace plat {
class AppContext;
}

// One M2M connection attempt.
class DuzivaModel {
  public:
    std::string uid;  // the session ID handed to the kit
    int64_t taskId = 0;
    std::function<void(bool success, bool cancelled)> block;
    bool isConnect = false;
    std::string P2PServerId;
};

// The M2M route: forms the box's session ID from the stored uid (characters 11-20 then 1-10),
// asks the kit to map the box's ports 80, 554 and 20443, writes the local ports of 80 and 20443
// and the connect type of the winning path (1/2/4/8 -> 6/7/8/5) into the connection settings,
// and follows the kit's refresh notification. A connection without a local port for 80 or
// 20443 is a failure.
//
// Threads: starts run on the serial queue "com.corvina.gcd.duzivaDispatch"; the completion runs
// where the kit answers (main queue for a connect result) or on that queue for a uid that forms
// no session ID; stopDuziva on the caller's thread. `model` is guarded by a lock.
// One instance per application context (defaultManager()).
class VBNxManager {
  public:
    using CompleteBlock = std::function<void(bool success, bool cancelled)>;

    static VBNxManager& defaultManager();
    ~VBNxManager();

    void startNxWithCompleteBlock(CompleteBlock complete);
    void connectWithModel(const std::shared_ptr<DuzivaModel>& model);
    void judgeCurrentConnectType(int64_t kitType);
    void stopDuziva();
    // A copy of the current attempt; null when none.
    std::shared_ptr<DuzivaModel> model();

    // Waits until the starts queued so far ran (tests).
    void waitForStarts();

    // The session ID of a stored uid; empty when shorter than 21 characters.
    static std::string sessionIdFromUid(const std::string& uid);

  private:
    friend class plat::AppContext;
    VBNxManager();

    void m2mDidRefreshP2P();

    plat::DispatchQueue queue_;
    std::shared_ptr<VBM2MKit> kit_;
    std::mutex mu_;
    std::shared_ptr<DuzivaModel> model_;
    plat::ObserverToken connectObs_, refreshObs_, endObs_, endRelayObs_;
};
