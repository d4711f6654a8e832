/*
 * Turns static calls into work on sessions held in one process-wide registry. A start asks the
 * rendezvous server for addresses, applies the role's configuration file, builds the parameters,
 * runs the new session and hands it to the registry only when it succeeded. Later operations find
 * the session by server ID or session ID and run on it through the registry. The configuration
 * path, the server ports and the single LAN host are process-wide state kept here, outside the
 * registry, behind two mutexes and two atomics.
 */
#include "ConnInvoker.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Config.h"
#include "ConnClient.h"
#include "ConnHost.h"
#include "ConnInstanceParam.h"
#include "ConnUtils.h"
#include "LanClient.h"
#include "LanHost.h"
#include "NetworkUtil.h"
#include "P2PInstanceUtil.h"
#include "WriteLog.h"
#include "cURL.h"

namespace {

std::mutex g_pathLock;
std::string g_configPath = "./";  // guarded by g_pathLock
// Both ports are read when a start fills its parameters, so a change counts only for sessions
// started afterwards.
std::atomic<uint16_t> g_tatPort{443};
std::atomic<uint16_t> g_relayPort{443};

std::mutex g_lanLock;
std::unique_ptr<CLanHost> g_lanHost;  // ConnInvoker's LAN host; guarded by g_lanLock

void lanNotification(const std::string& sid, const std::string& ip) {
    std::printf("bonjour callback %s IP:%s\n", sid.c_str(), ip.c_str());
}

// Index 0 is the host's file and 1 the client's; parseConfigureFile picks by this order.
const char* const kFileNames[2] = {Config::kHostFileName, Config::kClientFileName};

// The addresses can be filled even when code is not 0, so callers test code before using them.
struct RendezvousReply {
    int code = 0;  // 0: go on
    std::string tatAddress;
    std::string relayAddress;
};

// A host name that does not resolve skips the request and ends like an empty reply: the role's
// failure code, with both addresses left empty.
RendezvousReply askRendezvous(const std::string& sessionId, const std::string& rendezvousHost,
                              bool client) {
    RendezvousReply out;
    const int failure = client ? P2P_CLIENT_RDZ_ERROR : P2P_HOST_RDZ_ERROR;
    const std::string ip = NetworkUtil::GetIPByHostName(rendezvousHost);
    const std::string reply =
        ip.empty() ? std::string()
                   : cURL::getRelayServerIP(ip, sessionId, client ? "client" : "host");
    std::printf(client ? "rdz to client rsp:%s\n" : "rdz to host rsp:%s\n", reply.c_str());
    std::fflush(stdout);
    if (reply.empty()) {
        out.code = failure;
        return out;
    }
    // The pieces are TaT address, relay address and error number, in that order. "a,b,0" gives
    // code 0; "a,b" leaves parts[2] empty, which RendezvousErrorCode turns into the failure code.
    std::string parts[3];
    ConnInvoker::splitString2Array(parts, 3, reply, ',');
    out.code = ConnInvoker::RendezvousErrorCode(parts[2], failure);
    out.tatAddress = parts[0];
    out.relayAddress = parts[1];
    return out;
}

}  // namespace

// The function-local static is built once even when several threads make the first call together,
// and it lives until the process exits.
CP2PInstanceUtil& ConnInvoker::registry() {
    static CP2PInstanceUtil instance;
    return instance;
}

P2PResultValue ConnInvoker::setConfigPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_pathLock);
    g_configPath = path;
    return {};
}

// Returns a copy made under the lock, so a later setConfigPath cannot change the string a caller
// is using.
std::string ConnInvoker::getConfigPath() {
    std::lock_guard<std::mutex> lock(g_pathLock);
    return g_configPath;
}

P2PResultValue ConnInvoker::setConfigType(int mask) {
    Config::SetP2PConnectionTypeConfig(mask);
    return {};
}

bool ConnInvoker::parseConfigureFile(bool client) {
    // The path needs its own trailing slash: "conf/" leads to a file inside conf, while "conf"
    // would merely become the front of the file name.
    return Config::ParseConfigureFile(getConfigPath() + kFileNames[client ? 1 : 0], client);
}

// Empty pieces between separators count: "a,,0" stores "a", "" and "0". A separator at the very
// end adds no piece, and entries that are not reached keep their old content, so callers should
// pass fresh strings. The array must hold at least count entries.
void ConnInvoker::splitString2Array(std::string* out, size_t count, const std::string& text,
                                    char separator) {
    size_t index = 0;
    size_t start = 0;
    while (start < text.size() && index < count) {
        const size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            out[index++] = text.substr(start);
            break;
        }
        out[index++] = text.substr(start, end - start);
        start = end + 1;
    }
}

void ConnInvoker::setServerPorts(uint16_t tatPort, uint16_t relayPort) {
    g_tatPort.store(tatPort);
    g_relayPort.store(relayPort);
}

int ConnInvoker::RendezvousErrorCode(const std::string& errnoText, int failureCode) {
    if (errnoText == "0") {
        return 0;
    }
    // Ten digits are enough for 2147483647, and the limit keeps value at or below 9999999999, so
    // the long long sum below cannot overflow.
    if (errnoText.empty() || errnoText.size() > 10) {
        return failureCode;
    }
    long long value = 0;
    for (char c : errnoText) {
        if (c < '0' || c > '9') {
            return failureCode;
        }
        value = value * 10 + (c - '0');
    }
    // Leading zeros are accepted, so "007" gives 7, while "2147483648" is one past the limit and
    // gives failureCode.
    if (value <= 0 || value > 0x7FFFFFFF) {
        return failureCode;
    }
    return static_cast<int>(value);
}

P2PResultValue ConnInvoker::StartConnClient(const std::string& sessionId,
                                            const std::string& rendezvousHost, int timeoutMs,
                                            TunnelInfoCallback onTunnelInfo,
                                            MessageCallback onMessage) {
    const RendezvousReply reply = askRendezvous(sessionId, rendezvousHost, true);
    // No server ID exists yet at this point, so the text of the result stays empty.
    if (reply.code != 0) {
        return P2PResultValue{reply.code, ""};
    }
    // Must come before the server ID is generated: the token that goes into the ID is read from
    // Config, which this call updates.
    parseConfigureFile(true);
    const std::string serverId =
        CConnUtils::GenP2PServerID(sessionId, Config::Client::GetConnClientToken());
    // The ID is generated from the connection token, so the log lines here pass it through
    // WithoutConnectionToken first.
    std::printf("[P2PResultValue StartConnClient]%s\n", WithoutConnectionToken(serverId).c_str());
    std::fflush(stdout);
    CConnInstanceParam params;
    params.SetConnClientParam(sessionId, serverId, reply.tatAddress, g_tatPort.load(),
                              reply.relayAddress, g_relayPort.load());
    // A failed start names its server ID too, once the ID exists.
    if (registry().IsClientExist(serverId)) {
        return P2PResultValue{P2P_CLIENT_INSTANCE_EXISTS, serverId};
    }
    auto client = std::make_unique<CConnClient>(params);
    // Blocks until the session has its first result. The session is not in the registry during
    // this time, so stop and mapping requests for its ID do not reach it.
    P2PResultValue result =
        client->StartConnClient(timeoutMs, std::move(onTunnelInfo), std::move(onMessage));
    if (result.code == P2P_SUCCESS) {
        // No lock is held between the IsClientExist check and this point, so another start with
        // the same ID may have been registered meanwhile. The registry's refusal settles it, and
        // the later start reports that the instance exists.
        if (!registry().AppendNewClient(serverId, std::move(client))) {
            return P2PResultValue{P2P_CLIENT_INSTANCE_EXISTS, serverId};
        }
    } else {
        client->Stop();
        client.reset();
    }
    // Only the code of the session's own result is passed on; its text is replaced by the server
    // ID.
    return P2PResultValue{result.code, serverId};
}

P2PResultValue ConnInvoker::StopConnClient(const std::string& serverId) {
    std::printf("[P2PResultValue StopConnClient]%s\n", WithoutConnectionToken(serverId).c_str());
    std::fflush(stdout);
    // The outcome is not reported: the caller gets the default result for an unknown ID as well.
    registry().StopConnClient(serverId);
    return {};
}

TunnelInfo ConnInvoker::GetClientTunnelInfomation(const std::string& serverId) {
    std::printf("[TunnelInfo GetClientTunnelInfomation]%s\n",
                WithoutConnectionToken(serverId).c_str());
    std::fflush(stdout);
    return registry().GetClientTunnelInfomation(serverId);
}

P2PResultValue ConnInvoker::AddClientPortMapping(const std::string& serverId, uint16_t localPort,
                                                 uint16_t remotePort) {
    // The lambda must cope with a null client, which it answers with P2P_CLIENT_NO_SERVER_ID. Work
    // on the session stays inside the lambda so that the raw pointer is not kept after WithClient
    // returns.
    return registry().WithClient(serverId, [&](CConnClient* client) {
        return client ? client->AddClientPortMapping(localPort, remotePort)
                      : P2PResultValue{P2P_CLIENT_NO_SERVER_ID, ""};
    });
}

P2PResultValue ConnInvoker::DeleteClientPortMapping(const std::string& serverId,
                                                    uint16_t localPort) {
    return registry().WithClient(serverId, [&](CConnClient* client) {
        return client ? client->DeleteClientPortMapping(localPort)
                      : P2PResultValue{P2P_CLIENT_NO_SERVER_ID, ""};
    });
}

P2PResultValue ConnInvoker::StartConnHost(const std::string& sessionId,
                                          const std::string& rendezvousHost, int timeoutMs,
                                          TunnelInfoCallback onTunnelInfo,
                                          MessageCallback onMessage) {
    const RendezvousReply reply = askRendezvous(sessionId, rendezvousHost, false);
    if (reply.code != 0) {
        return P2PResultValue{reply.code, ""};
    }
    parseConfigureFile(false);
    CConnInstanceParam params;
    params.SetConnHostParam(sessionId, reply.tatAddress, g_tatPort.load());
    // Hosts are keyed by session ID alone, so one process holds at most one registered host per
    // session ID. The rendezvous request has already been made when a duplicate is turned down
    // here.
    if (registry().IsHostExist(sessionId)) {
        return P2PResultValue{P2P_HOST_SID_ALREADY_REGISTERED, ""};
    }
    auto host = std::make_unique<CConnHost>(params, std::move(onTunnelInfo), std::move(onMessage));
    P2PResultValue result = host->StartConnHost(timeoutMs);
    if (result.code == P2P_SUCCESS) {
        // Guards against a second start of the same session ID that passed the check above while
        // this one was waiting for its registration.
        if (!registry().AppendNewHost(sessionId, std::move(host))) {
            return P2PResultValue{P2P_HOST_SID_ALREADY_REGISTERED, ""};
        }
    } else {
        // A refused registration leaves the loop running: stop it before the destruction
        // waits for the thread.
        host->Stop();
        host.reset();
    }
    return result;
}

P2PResultValue ConnInvoker::StopConnHost(const std::string& sessionId) {
    registry().StopConnHost(sessionId);
    return {};
}

void ConnInvoker::StopClinetConnection(const std::string& sessionId, const std::string& clientId) {
    // The 0 only gives the lambda a return value, as WithHost is used with lambdas that return
    // one; it is dropped. An unknown session ID is ignored.
    registry().WithHost(sessionId, [&](CConnHost* host) {
        if (host) {
            host->StopClinetConnection(clientId);
        }
        return 0;
    });
}

P2PResultValue ConnInvoker::AddHostPortMapping(const std::string& sessionId,
                                               const std::string& clientId, uint16_t localPort,
                                               uint16_t remotePort) {
    return registry().WithHost(sessionId, [&](CConnHost* host) {
        return host ? host->AddPortMapping(clientId, localPort, remotePort)
                    : P2PResultValue{P2P_HOST_SID_NOT_REGISTERED, ""};
    });
}

P2PResultValue ConnInvoker::DeleteHostPortMapping(const std::string& sessionId,
                                                  const std::string& clientId, uint16_t localPort) {
    return registry().WithHost(sessionId, [&](CConnHost* host) {
        return host ? host->DeletePortMapping(clientId, localPort)
                    : P2PResultValue{P2P_HOST_SID_NOT_REGISTERED, ""};
    });
}

int ConnInvoker::HostConnectionNum(const std::string& sessionId) {
    // An unknown session ID gives 0, the same answer as a host without tunnels.
    return registry().WithHost(sessionId,
                               [](CConnHost* host) { return host ? host->ConnectionNum() : 0; });
}

std::string ConnInvoker::PrintErrorCode(const P2PResultValue& result) {
    return P2PResultText(result.code);
}

std::string ConnInvoker::updateDeviceInfo(
    const std::string& sessionId, const std::string& rendezvousHost, const std::string& deviceType,
    const std::string& deviceName, const std::string& serialNumber,
    const std::string& hardwareVersion, const std::string& softwareVersion) {
    const std::string ip = NetworkUtil::GetIPByHostName(rendezvousHost);
    if (!ip.empty()) {
        cURL::setDeviceInfo(ip, sessionId, deviceType, deviceName, serialNumber, hardwareVersion,
                            softwareVersion, kVersion);
    }
    // The answer is "0" whether or not the name resolved, so it says nothing about delivery.
    return "0";
}

std::string ConnInvoker::getHostVersion(const std::string& sessionId,
                                        const std::string& rendezvousHost) {
    const std::string ip = NetworkUtil::GetIPByHostName(rendezvousHost);
    // An empty text also stands for a host name that did not resolve.
    return ip.empty() ? std::string() : cURL::getHostVersion(ip, sessionId);
}

P2PResultValue ConnInvoker::StartHostLAN(const std::string& sessionId) {
    // Held through Start as well, so two concurrent calls cannot both find g_lanHost empty, and
    // StopLan waits until a start in progress has finished.
    std::lock_guard<std::mutex> lock(g_lanLock);
    if (g_lanHost) {
        return {P2P_LAN_HOST_EXISTS, ""};
    }
    auto host = std::make_unique<CLanHost>(sessionId);
    P2PResultValue result = host->Start(&lanNotification);
    if (result.code == P2P_SUCCESS) {
        g_lanHost = std::move(host);
    }
    return result;
}

std::map<std::string, std::string> ConnInvoker::StartClientLAN(
    const std::vector<std::string>& sids) {
    CLanClient client(sids);
    // Without a callback, the hosts found are collected from the client object once Discover has
    // returned.
    if (client.Discover(nullptr).code != P2P_SUCCESS) {
        return {};
    }
    return client.getDiscoveredHost();
}

void ConnInvoker::StopLan() {
    // Ownership leaves g_lanHost under the lock, but Stop and the destruction run after its
    // release. A slow stop therefore does not block StartHostLAN, and a second StopLan finds
    // nothing to do.
    std::unique_ptr<CLanHost> host;
    {
        std::lock_guard<std::mutex> lock(g_lanLock);
        host = std::move(g_lanHost);
    }
    if (host) {
        host->Stop();
    }
}
