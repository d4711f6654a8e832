#include "tools/boxsim/BoxM2MHost.h"

#include <cstdio>
#include <string>

#include "ConnInvoker.h"
#include "P2PProxy.h"
#include "P2PResultValue.h"
#include "StunTcpRecords.h"
#include "StunUdpRecords.h"
#include "cURL.h"

namespace boxsim {

namespace {

// A connection ID as the console may show it: "<session>_ctok_<token>#<nnn>" loses the marker
// and the token ("<session>_***#<nnn>").
std::string withoutConnectionToken(const std::string& text) {
    static const std::string kMarker = "_ctok_";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find(kMarker, i);
        if (at == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, at - i);
        out += "_***";
        i = text.find_first_of("# \"',)]}&\t\n", at + kMarker.size());
        if (i == std::string::npos) {
            break;
        }
    }
    return out;
}

}  // namespace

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
            std::printf("boxsim: %s\n", withoutConnectionToken(line).c_str());
            std::fflush(stdout);
            std::lock_guard<std::mutex> lock(lock_);
            events_.push_back(line);
        },
        [this](const std::string& message) {
            std::printf("boxsim: m2m message %s\n", withoutConnectionToken(message).c_str());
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
