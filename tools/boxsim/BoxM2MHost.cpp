#include "tools/boxsim/BoxM2MHost.h"

#include <cstdio>

#include "ConnInvoker.h"
#include "P2PProxy.h"
#include "P2PResultValue.h"
#include "StunTcpRecords.h"
#include "StunUdpRecords.h"
#include "cURL.h"

namespace boxsim {

BoxM2MHost::~BoxM2MHost() {
    stop();
}

bool BoxM2MHost::start(const Settings& settings, std::string* error) {
    settings_ = settings;
    cURL::SetRendezvousPort(settings.rendezvousPort);
    ConnInvoker::setServerPorts(settings.tatPort, settings.relayPort);
    if (!settings.configPath.empty())
        ConnInvoker::setConfigPath(settings.configPath);
    ConnInvoker::setConfigType(settings.mask);
    CP2PProxy::setServicePortMap(settings.portMap);
    if (settings.stunPortBase > 0) {
        const uint16_t b = settings.stunPortBase;
        StunTcpSettings::SetPorts({b, uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 3)});
        StunUdpSettings::SetPorts({b, uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 3)});
    }
    const P2PResultValue r = ConnInvoker::StartConnHost(
        settings.sessionId, settings.rendezvousHost, settings.timeoutMs,
        [this](const TunnelInfo& info) {
            char line[1024];
            std::snprintf(line, sizeof line, "m2m tunnel type %d from %s (%s)", info.type,
                          info.peerAddress.c_str(), info.serverId.c_str());
            std::printf("boxsim: %s\n", line);
            std::fflush(stdout);
            std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(line);
        },
        [this](const std::string& message) {
            std::printf("boxsim: m2m message %s\n", message.c_str());
            std::fflush(stdout);
            std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(message);
        });
    if (r.code != 0) {
        if (error)
            *error = "m2m host " + settings.sessionId + ": " + std::to_string(r.code) + " " +
                     ConnInvoker::PrintErrorCode(r);
        return false;
    }
    running_ = true;
    return true;
}

void BoxM2MHost::stop() {
    if (!running_)
        return;
    running_ = false;
    ConnInvoker::StopConnHost(settings_.sessionId);
}

int BoxM2MHost::connections() const {
    return running_ ? ConnInvoker::HostConnectionNum(settings_.sessionId) : 0;
}

std::vector<std::string> BoxM2MHost::takeEvents() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::move(events_);
}

}  // namespace boxsim
