#pragma once

#include "connect/VBM2MKit.h"

// The M2M route's kit over the real M2M kit: each call goes to the current context's
// NXM2MConnectionManager::defaultManager(). The composition root (shell/AppAssembly) installs it.
class VBM2MKitAdapter : public VBM2MKit {
  public:
    void asyncConnectWithSID(const std::string& sid, const std::vector<int64_t>& ports,
                             ConnectCallback callback) override;
    std::optional<VBM2MConnection> getConnectionWithSID(const std::string& sid) override;
    bool isAlreadyConnectedWithSID(const std::string& sid) override;
    void endConnectionWithConnectionKey(const std::string& sid) override;
    void cleanUpTerminatedConnectionWithSID(const std::string& sid) override;
};
