/*
 * Runs the host role of a session: it registers its session ID over a control link, keeps that
 * link alive, and turns connect notices into tunnel attempts and, on success, into proxies. A
 * client's NIC record is stored first and consumed by the connect notice that names the same
 * client ID. Attempts wait in pending_; winners end up in proxies_, which the port mapping calls
 * search by client ID. This state belongs to the loop thread, so outside calls reach it through
 * loop_.call or loop_.post, while StartConnHost waits on a promise the session fulfils.
 */
#include "ConnHost.h"

#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Config.h"
#include "ConnSessionSettings.h"
#include "ConnTunnel.h"
#include "ConnUtils.h"
#include "NetworkUtil.h"
#include "WriteLog.h"

namespace {
std::mutex g_timingsLock;
CConnHost::Timings g_timings;  // guarded by g_timingsLock

// The peer values a connect notice gets when no NIC record of that client was stored: one
// address, and no path excluded by the peer (the host's own mask decides).
constexpr uint16_t kDefaultPeerNicCount = 1;
constexpr int32_t kDefaultPeerMask = 15;
}  // namespace

void CConnHost::SetTimings(const Timings& timings) {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    g_timings = timings;
}

// Hands out a copy made under the lock, so a session that has started keeps its values when
// SetTimings runs later.
CConnHost::Timings CConnHost::GetTimings() {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    return g_timings;
}

CConnHost::CConnHost(const CConnInstanceParam& params, TunnelInfoCallback onTunnelInfo,
                     MessageCallback onMessage)
    : params_(params), onTunnelInfo_(std::move(onTunnelInfo)), onMessage_(std::move(onMessage)) {}

// The join has to finish before the members go away, because the loop's callbacks capture this and
// use them.
CConnHost::~CConnHost() {
    loop_.stop();
    loop_.join();
}

// Blocks until the session thread sets the first result or the limit passes. An object starts
// once: started_ stays true after a failure too, and a second get_future on the same promise would
// throw.
P2PResultValue CConnHost::StartConnHost(int timeoutMs) {
    if (started_) {
        return P2PResultValue{P2P_HOST_SID_ALREADY_REGISTERED, ""};
    }
    started_ = true;
    timeoutMs_ = timeoutMs;
    // The settings are copied before the thread exists, so the session reads its own members
    // without a lock.
    timings_ = GetTimings();
    establishmentTimings_ = ConnSessionSettings::GetEstablishmentTimings();
    factory_ = ConnSessionSettings::GetPathFactory();
    auto future = result_.get_future();
    // A negative time-out counts as 0, which leaves just startWaitExtraMs. The extra lets the
    // registration timer, which runs for timeoutMs alone, report its own code before this wait
    // gives up.
    const auto limit = std::chrono::milliseconds(std::max(timeoutMs, 0)) +
                       std::chrono::milliseconds(timings_.startWaitExtraMs);
    loop_.start([this] { bgStartConnHost(); }, [this] { cleanUp(); });
    if (future.wait_for(limit) != std::future_status::ready) {
        return P2PResultValue{P2P_HOST_REGISTER_FAIL, ""};
    }
    return future.get();
}

// First work on the session thread: arms both timers before touching the network, so that an
// attempt which never gets a socket or an answer still ends.
void CConnHost::bgStartConnHost() {
    loop_.loop()->data = this;
    lastAlive_ = std::chrono::steady_clock::now();
    const uint64_t timeout = static_cast<uint64_t>(std::max(timeoutMs_, 0));
    regTimer_ = std::make_unique<Timer>(loop_.loop());
    regTimer_->onExpire = [this] {
        WriteLog(0, "[CConnHost][checkRegServer] launch timeout");
        // uv_stop only makes the loop return later, so the result below is still set within this
        // callback, ahead of the generic failure that cleanUp would report.
        uv_stop(loop_.loop());
        SetResult(P2P_HOST_REGISTER_TIMEOUT);
    };
    regTimer_->start(timeout, 0);
    livenessTimer_ = std::make_unique<Timer>(loop_.loop());
    // Silence is checked by polling: a link that goes quiet is noticed at the first expiry after
    // silenceLimitMs has passed, which can be up to one repeat interval late.
    livenessTimer_->onExpire = [this] {
        if (std::chrono::steady_clock::now() - lastAlive_ >
            std::chrono::milliseconds(timings_.silenceLimitMs)) {
            ServerDisconnect();
        }
    };
    livenessTimer_->start(timeout + timings_.livenessExtraMs, timings_.livenessRepeatMs);

    ctrlLink_.reset(createNewTCPClient(loop_.loop(), false));
    if (!ctrlLink_) {
        WriteLog(0, "[CConnHost][InitCtrlClient] no socket for the control link");
        return;  // the registration timer ends the attempt
    }
    // The callbacks are installed before ConnectUV, so no connect, packet or disconnect event can
    // come up without a handler.
    ctrlLink_->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCCBasePacket(s, p);
    };
    ctrlLink_->disconnectCallback = [this](const BaseReliableClient*) { ServerDisconnect(); };
    ctrlLink_->connectedCallback = [this](BaseReliableClient* s) { OnConnected(s); };
    ctrlLink_->ConnectUV(InetAddress(params_.ConndIP, params_.ConndPort));
}

// Tears the session down. The deregistration has to go out while ctrlLink_ still exists, and it is
// skipped once the server counts as lost. Proxies and pending attempts are released before the
// link and the timers.
void CConnHost::cleanUp() {
    if (ctrlLink_ && ctrlLink_->isConnected() && !serverLost_) {
        ctrlLink_->SendBasePacket(CMD_CONN_DEREG_HOST,
                                  static_cast<unsigned long>(params_.SessionID.size()),
                                  params_.SessionID.c_str());
    }
    proxies_.clear();
    pending_.clear();
    ctrlLink_.reset();
    keepAliveTimer_.reset();
    regTimer_.reset();
    livenessTimer_.reset();
    nics_.clear();
    if (!resultSet_) {
        SetResult(P2P_HOST_REGISTER_FAIL);  // a caller still waiting learns of the end
    }
}

// The registration payload is the bare session ID; its length excludes the terminating NUL.
void CConnHost::OnConnected(BaseReliableClient* stream) {
    stream->SendBasePacket(CMD_CONN_REG_HOST, static_cast<unsigned long>(params_.SessionID.size()),
                           params_.SessionID.c_str());
}

// Only the first result reaches the caller. A later one, such as a repeated registration answer,
// is logged and dropped, because a second set_value on the promise would throw.
void CConnHost::SetResult(int code) {
    if (resultSet_) {
        WriteLog(1, "future_error:%d",
                 static_cast<int>(std::future_errc::promise_already_satisfied));
        return;
    }
    resultSet_ = true;
    result_.set_value(P2PResultValue{code, ""});
}

// Dispatches the server's packets by command ID. Only the registration answers, the connect
// notice, the alive echo and the client's NIC record change state; the other cases just log.
void CConnHost::DealWithCCBasePacket(const BaseReliableClient*, const CBasePacket& packet) {
    const int id = packet.GetCommandID();
    switch (id) {
        case CMD_CONN_REG_HOST_RSP:
            SetResult(P2P_SUCCESS);
            WriteLog(3, "[CConnHost][DealWithRegHostRsp][<] CMD_CONN_REG_HOST_RSP packet cmdid=%d",
                     id);
            WriteLog(3, "[CConnHost][%d] Init ok evtResult.signal() strInstanceID =%s", 80,
                     params_.SessionID.c_str());
            // Without this stop the timer would still expire and end a session that is already
            // registered.
            if (regTimer_) {
                regTimer_->stop();
            }
            // The silence count restarts at registration, so time spent connecting is not held
            // against the server.
            lastAlive_ = std::chrono::steady_clock::now();
            keepAliveTimer_ = std::make_unique<Timer>(loop_.loop());
            keepAliveTimer_->onExpire = [this] {
                if (ctrlLink_) {
                    ctrlLink_->SendBasePacket(CMD_CONN_HOST_ALIVE, 0, nullptr);
                }
            };
            // A first delay of 0 sends an alive packet on the next timer run instead of one full
            // interval later. A repeated answer replaces the timer, so two never run side by side.
            keepAliveTimer_->start(0, timings_.keepAliveMs);
            break;
        case CMD_CONN_REG_HOST_FAIL_RSP:
            WriteLog(0,
                     "[CConnHost][DealWithRegHostRsp][<] CMD_CONN_REG_HOST_FAIL_RSP packet "
                     "cmdid=%d",
                     id);
            WriteLog(0, "[CConnHost][%d] Init error evtResult.Signal(); strInstanceID=%s", 72,
                     params_.SessionID.c_str());
            // Answers the waiting caller but does not stop the loop here; the liveness timer stays
            // armed and calls ServerDisconnect when the silence lasts too long.
            SetResult(P2P_HOST_REGISTER_FAIL);
            if (regTimer_) {
                regTimer_->stop();
            }
            break;
        case CMD_CONN_CONN_NOTIFY_HOST:
            WriteLog(3,
                     "[CConnHost][RecvConnNotifyHost][<] CMD_CONN_CONN_NOTIFY_HOST packet "
                     "cmdid=%d",
                     id);
            HandleConnNotifyHost(packet);
            break;
        case CMD_CONN_DEREG_HOST_RSP:
            WriteLog(3,
                     "[CConnHost][DealWithRecvDeRegHostRsp][<] CMD_CONN_DEREG_HOST_RSP packet "
                     "cmdid=%d",
                     id);
            break;
        case CMD_CONN_DEREG_HOST_FAIL_RSP:
            WriteLog(0,
                     "[CConnHost][DealWithRecvDeRegHostRsp][<] CMD_CONN_DEREG_HOST_FAIL_RSP "
                     "packet cmdid=%d",
                     id);
            break;
        case CMD_CONN_HOST_ALIVE:
            WriteLog(3,
                     "[CConnHost][DealWithRecvDeRegHostRsp][<] CMD_CONN_HOST_ALIVE packet "
                     "cmdid=%d",
                     id);
            // Only the registration answer and this echo count as signs of life; other packets
            // from the server do not move lastAlive_.
            lastAlive_ = std::chrono::steady_clock::now();
            break;
        case CMD_CONN_NOTIFY_HOST_NIC:
            WriteLog(3,
                     "[CConnHost][DealWithRecvDeRegHostRsp][<] CMD_CONN_NOTIFY_HOST_NIC packet "
                     "cmdid=%d",
                     id);
            ParseClientNIC(packet);
            break;
        case CMD_CONN_REG_NIC_FAIL_RSP:
            WriteLog(0,
                     "[CConnHost][DealWithRecvDeRegHostRsp][<] CMD_CONN_REG_NIC_FAIL_RSP packet "
                     "cmdid=%d",
                     id);
            break;
        case -1:
            WriteLog(0,
                     "[CConnHost][RecvConnNotifyHost][<] "
                     "CONN_ERROR_HOST_RECV_CONN_NOTIFY_HOST_CMD_NO_MATCH packet cmdid=%d",
                     id);
            break;
        default:
            WriteLog(1, "[CConnHost][DealWithRegHostRsp][<] recv unknown packet cmdid=%d", id);
            break;
    }
}

// Stores the client's NIC record for the connect notice to come and answers with the host's own.
// The record must be complete: 523 of its 524 bytes are not enough, while surplus bytes are
// ignored.
void CConnHost::ParseClientNIC(const CBasePacket& packet) {
    CONN_NIC_STRUCT nic;
    if (!ConnControlRecords::ReadNic(packet.GetData(), packet.GetLength(), nic)) {
        WriteLog(0, "[CConnHost][ParseClientNIC] short NIC record (%d bytes), dropped",
                 packet.GetLength());
        return;
    }
    const std::string clientId = CConnUtils::GetFieldString(nic.connectionId);
    WriteLog(6, "[CConnHost][ParseClientNIC] client nic: %d, timeout:%d, nConfig:%d", nic.nicCount,
             nic.timeoutMs, nic.typeMask);
    WriteLog(3, "clientID:%s", clientId.c_str());
    nics_.push_back(nic);
    // Clients that never follow up with a connect notice would otherwise pile up here; the oldest
    // record gives way.
    if (nics_.size() > kMaxStoredNics) {
        nics_.pop_front();
    }
    // SetHostNic: the host's own record for that client.
    const CONN_NIC_STRUCT own = ConnControlRecords::MakeNic(
        params_.SessionID, clientId,
        static_cast<int32_t>(NetworkUtil::GetFilterLocalIPList(3).size()),
        Config::GetP2PConnectionTypeConfig(), 0);
    if (ctrlLink_) {
        ctrlLink_->SendBasePacket(CMD_CONN_REG_NIC_HOST, sizeof own,
                                  reinterpret_cast<const char*>(&own));
    }
}

// Fills tunnel parameters from a connect notice. The TaT address comes from this session, the
// relay address from the notice. A payload under 706 bytes returns false and leaves both outputs
// untouched.
bool CConnHost::ParseConnNotice(const char* data, int length, const CConnInstanceParam& session,
                                CP2PProxyInstanceParam& out, std::string& connClientId) {
    CONN_NOTIFY_HOST_STRUCT notice;
    if (!ConnControlRecords::ReadNotifyHost(data, length, notice)) {
        return false;
    }
    connClientId = CConnUtils::GetFieldString(notice.connClientId);
    std::string slots[5];
    for (int i = 0; i < 5; ++i) {
        slots[i] = CConnUtils::GetFieldString(notice.slot[i]);
    }
    // Slot 0 is passed twice because it fills two of the server parameters; slots 1 to 4 follow in
    // order.
    out.SetP2PClientParam(CConnUtils::GenP2PClientID(connClientId), connClientId, slots[0],
                          slots[0], slots[1], slots[2], slots[3], slots[4], session.ConndIP,
                          session.ConndPort, CConnUtils::GetFieldString(notice.relayIp),
                          notice.relayPort);
    return true;
}

// Joins the notice with the NIC record stored under the same client ID, then starts the attempt.
// Without a record the default peer values apply and timeoutMs_ keeps its present value.
void CConnHost::HandleConnNotifyHost(const CBasePacket& packet) {
    CP2PProxyInstanceParam params;
    std::string connClientId;
    if (!ParseConnNotice(packet.GetData(), packet.GetLength(), params_, params, connClientId)) {
        WriteLog(0, "[CConnHost][RecvConnNotifyHost] short connect notice (%d bytes), dropped",
                 packet.GetLength());
        return;
    }
    params.peerNicCount = kDefaultPeerNicCount;
    params.peerTypeMask = kDefaultPeerMask;
    for (auto it = nics_.begin(); it != nics_.end(); ++it) {
        if (CConnUtils::GetFieldString(it->connectionId) == connClientId) {
            timeoutMs_ = it->timeoutMs;
            params.peerNicCount = static_cast<uint16_t>(it->nicCount);
            params.peerTypeMask = it->typeMask;
            // A record serves one connect. The erase invalidates the iterator, so the loop must
            // end right here.
            nics_.erase(it);
            break;
        }
    }
    // A client that connects again replaces its earlier tunnels; left in place, an old one would
    // be found first by FindProxy, which searches by client ID.
    RemoveProxiesOf(connClientId);
    StartP2PClient(params);
}

// Starts one tunnel attempt, which ends in one of the two callbacks below. Either one reports to
// the server and then drops the attempt from pending_.
void CConnHost::StartP2PClient(const CP2PProxyInstanceParam& params) {
    auto establishment = std::make_unique<ConnTunnelClient>(loop_.loop(), params, factory_);
    establishment->setTimings(establishmentTimings_);
    ConnTunnelClient* raw = establishment.get();
    // pending_ owns the attempt before tryConnect runs, so drop finds it however soon a callback
    // comes. raw stays valid until then.
    pending_.push_back(std::move(establishment));
    // A client time-out under 300 ms leaves no time: the deadline is now, never negative.
    const int deadline = std::max(timeoutMs_ - 300, 0);
    auto drop = [this](ConnTunnelClient* which) {
        pending_.remove_if(
            [which](const std::unique_ptr<ConnTunnelClient>& p) { return p.get() == which; });
    };
    raw->tryConnect(
        deadline,
        [this, drop](ConnTunnelClient* winner, const P2P_PROXY_RESULT_STRUCT& record) {
            SendConnNotifyRspPacket(CMD_CONN_CONN_RSP, record);
            auto* tunnel = new ConnTunnel(loop_.loop(), winner);
            // Copied out before the tunnel pointer goes to the proxy, so the callback below does
            // not depend on the tunnel.
            const TunnelInfo info = tunnel->getTunnelInfo();
            proxies_.push_back(std::make_unique<CP2PProxy>(
                loop_.loop(), tunnel, [this](const BaseReliableClient* s) { OnProxyLost(s); }));
            if (onTunnelInfo_) {
                // Calling a local copy keeps the callable alive for the whole call, whatever
                // happens to the member meanwhile.
                auto callback = onTunnelInfo_;
                callback(info);
            }
            // Has to stay last: it destroys the attempt whose callback is running, so winner and
            // record must not be used afterwards.
            drop(winner);
        },
        [this, drop](ConnTunnelClient* loser, const P2P_PROXY_RESULT_STRUCT& record) {
            SendConnNotifyRspPacket(CMD_CONN_CONN_FAIL_RSP, record);
            drop(loser);
        });
}

// Sends the attempt's result record as raw bytes, under 108 for success or 109 for failure.
// Nothing is sent when there is no control link.
void CConnHost::SendConnNotifyRspPacket(int commandId, const P2P_PROXY_RESULT_STRUCT& record) {
    WriteLog(3, "[PushConnNotifyRspPacket] init a packet cmdid=%d to send queue.", commandId);
    if (ctrlLink_) {
        ctrlLink_->SendBasePacket(commandId, sizeof record, reinterpret_cast<const char*>(&record));
    }
}

// Finds the proxy by the identity of its stream, reports the loss and removes it. A stream that
// matches no proxy is ignored.
void CConnHost::OnProxyLost(const BaseReliableClient* stream) {
    for (auto it = proxies_.begin(); it != proxies_.end(); ++it) {
        ConnTunnel* tunnel = (*it)->getTunnel();
        if (tunnel == nullptr || tunnel->getStream() != stream) {
            continue;
        }
        const CP2PProxyInstanceParam& p = tunnel->getParams();
        char text[1024];
        // On the host side serverId holds the client's ID and ownId the host's. The text is built
        // before the erase because p refers into the tunnel; snprintf cuts it to the buffer.
        std::snprintf(text, sizeof text, "3, Client %s disconnect to Host %s", p.serverId.c_str(),
                      p.ownId.c_str());
        NotifyMessage(text);
        proxies_.erase(it);  // the proxy allows its destruction inside this callback
        return;
    }
}

// Wraps the text in a JSON object with the session ID under SID and the text under Msg. The texts
// passed in start with 1, 2 or 3 to tell the events apart.
void CConnHost::NotifyMessage(const std::string& msg) {
    if (!onMessage_) {
        return;
    }
    Json::Value root(Json::objectValue);
    root["SID"] = params_.SessionID;
    root["Msg"] = msg;
    auto callback = onMessage_;
    callback(root.toStyledString());
}

// Reached from a disconnect and from the silence check. With no proxy left the session ends;
// otherwise established tunnels go on working. The liveness timer keeps running, so a later expiry
// that still finds silence comes back here and stops the loop once the proxies are gone.
void CConnHost::ServerDisconnect() {
    // Nothing resets this flag; it keeps cleanUp from sending a deregistration.
    serverLost_ = true;
    if (proxies_.empty()) {
        NotifyMessage("1, host disconnect to tat server, and no client connection");
        uv_stop(loop_.loop());
    } else {
        NotifyMessage("2, host disconnect to tat server, but still have client connection");
    }
}

// Must run on the loop thread, as it destroys proxies. It removes every match, and an ID without a
// proxy changes nothing.
void CConnHost::RemoveProxiesOf(const std::string& connId) {
    proxies_.erase(std::remove_if(proxies_.begin(), proxies_.end(),
                                  [&connId](const std::unique_ptr<CP2PProxy>& proxy) {
                                      return proxy->getTunnel() &&
                                             proxy->getTunnel()->getTunnelInfo().serverId == connId;
                                  }),
                   proxies_.end());
}

// The pointer is good only on the loop thread and only until proxies_ changes, so callers use it
// within the same loop task.
CP2PProxy* CConnHost::FindProxy(const std::string& connId) const {
    for (const auto& proxy : proxies_) {
        if (proxy->getTunnel() && proxy->getTunnel()->getTunnelInfo().serverId == connId) {
            return proxy.get();
        }
    }
    return nullptr;
}

// Only asks the loop to stop; the thread is joined in the destructor.
void CConnHost::Stop() {
    loop_.stop();
}

// Looks up the proxy and creates the mapping in one loop task, so the proxy cannot vanish between
// the two steps. An unknown client and a loop that cannot run the task give the same code.
P2PResultValue CConnHost::AddPortMapping(const std::string& connId, uint16_t localPort,
                                         uint16_t remotePort, uint16_t* boundPort) {
    // Stays 0 when no proxy is found, and *boundPort then receives that 0.
    uint16_t bound = 0;
    P2PResultValue result = loop_.call(
        [this, connId, localPort, remotePort, &bound] {
            CP2PProxy* proxy = FindProxy(connId);
            if (proxy == nullptr) {
                return P2PResultValue{P2P_HOST_NO_TUNNEL, ""};
            }
            return proxy->CreatePortMapping(localPort, remotePort, &bound);
        },
        P2PResultValue{P2P_HOST_NO_TUNNEL, ""});
    if (boundPort != nullptr) {
        *boundPort = bound;
    }
    return result;
}

P2PResultValue CConnHost::DeletePortMapping(const std::string& connId, uint16_t localPort) {
    return loop_.call(
        [this, connId, localPort] {
            CP2PProxy* proxy = FindProxy(connId);
            if (proxy == nullptr) {
                return P2PResultValue{P2P_HOST_NO_TUNNEL, ""};
            }
            return proxy->DeletePortMapping(localPort);
        },
        P2PResultValue{P2P_HOST_NO_TUNNEL, ""});
}

// Posted without waiting, so the client's proxies may still exist when this returns.
void CConnHost::StopClinetConnection(const std::string& connId) {
    loop_.post([this, connId] { RemoveProxiesOf(connId); });
}

// Counts established proxies; attempts still in pending_ are left out. The fallback is 0 when the
// loop cannot answer.
int CConnHost::ConnectionNum() const {
    return loop_.call([this] { return static_cast<int>(proxies_.size()); }, 0);
}
