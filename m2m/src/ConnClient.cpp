/*
 * Runs one client session: it registers with a server over a TCP control link, exchanges NIC data
 * with the host, establishes a tunnel and then serves port mappings over it. StartConnClient
 * blocks its caller on a future while a loop thread does the work, and each reply reaching
 * DealWithCCBasePacket triggers the next step. SetResult answers the caller once; a failure code
 * also stops the loop, while a guard timer covers replies that never come. Links, timers and the
 * proxy belong to the loop thread, so public queries go through loop_.call.
 */
#include "ConnClient.h"

#include <cstring>
#include <mutex>

#include "Config.h"
#include "ConnControlRecords.h"
#include "ConnSessionSettings.h"
#include "ConnTunnel.h"
#include "ConnUtils.h"
#include "NetworkUtil.h"
#include "WriteLog.h"

namespace {
std::mutex g_timingsLock;
CConnClient::Timings g_timings;  // guarded by g_timingsLock
}  // namespace

void CConnClient::SetTimings(const Timings& timings) {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    g_timings = timings;
}

CConnClient::Timings CConnClient::GetTimings() {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    return g_timings;
}

CConnClient::CConnClient(const CConnInstanceParam& params) : params_(params) {}

CConnClient::~CConnClient() {
    // The loop's lambdas and callbacks hold this, so its thread has to be joined before the
    // members are destroyed.
    loop_.stop();
    loop_.join();
}

P2PResultValue CConnClient::StartConnClient(int timeoutMs, TunnelInfoCallback onTunnelInfo,
                                            MessageCallback onMessage) {
    // One start per object, even after the first has ended: result_ gives out one future and takes
    // one value.
    if (started_) {
        WriteLog(0, "[CConnClient][StartConnClient] already started");
        return P2PResultValue{P2P_CLIENT_INSTANCE_EXISTS, ""};
    }
    started_ = true;
    timeoutMs_ = timeoutMs;
    onTunnelInfo_ = std::move(onTunnelInfo);
    onMessage_ = std::move(onMessage);
    timings_ = GetTimings();
    establishmentTimings_ = ConnSessionSettings::GetEstablishmentTimings();
    factory_ = ConnSessionSettings::GetPathFactory();
    auto future = result_.get_future();
    loop_.start([this] { bgStarConnClient(); }, [this] { cleanUp(); });
    // Blocks until SetResult runs on the loop thread, so a call from that thread would wait for
    // itself.
    return future.get();
}

void CConnClient::bgStarConnClient() {
    WriteLog(3, "[CConnClient][ThreadProcInvokeConnClient][%d] param=%s\n", 209,
             params_.DumpParam().c_str());
    loop_.loop()->data = this;
    // Created ahead of the control link, because handling CMD_CONN_CLIENT_CLOSE needs it.
    reapTimer_ = std::make_unique<Timer>(loop_.loop());
    reapTimer_->onExpire = [this] { retiredLinks_.clear(); };
    InitCtrlClient(InetAddress(params_.ConndIP, params_.ConndPort));
    guardTimer_ = std::make_unique<Timer>(loop_.loop());
    // A control connect that fails calls nothing back, so this timer is what answers the caller
    // then. Once connected_ is set, its repeats do nothing.
    guardTimer_->onExpire = [this] {
        if (!connected_) {
            SetResult(P2P_CLIENT_CONNECT_TIMEOUT);
        }
    };
    // A negative timeout counts as 0, since the cast would turn -1 into a huge delay. With a
    // guardExtraMs of 5000, timeoutMs 20000 fires first after 25000 ms and -1 after 5000 ms.
    const uint64_t first =
        static_cast<uint64_t>(timeoutMs_ > 0 ? timeoutMs_ : 0) + timings_.guardExtraMs;
    guardTimer_->start(first, timings_.guardRepeatMs);
}

void CConnClient::cleanUp() {
    // The handles tied to the loop go here, not in the member destructors, which run only after
    // the destructor's join.
    guardTimer_.reset();
    establishment_.reset();
    ctrlLink_.reset();
    proxy_.reset();
    retiredLinks_.clear();
    reapTimer_.reset();
    // A session that ends before any result (Stop during the start) still answers its caller.
    if (!resultSet_) {
        SetResult(P2P_CLIENT_CONNECT_TIMEOUT);
    }
}

void CConnClient::InitCtrlClient(const InetAddress& tat) {
    ctrlLink_.reset(createNewTCPClient(loop_.loop(), false));
    if (!ctrlLink_) {
        WriteLog(0, "[CConnClient][InitCtrlClient] no socket for the control link");
        return;  // the guard ends the attempt
    }
    // Set before ConnectUV, because an empty callback is skipped. No disconnectCallback is set, so
    // losing this link does not end the session by itself.
    ctrlLink_->connectedCallback = [this](BaseReliableClient* s) { OnConnected(s); };
    ctrlLink_->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCCBasePacket(s, p);
    };
    ctrlLink_->ConnectUV(tat);
}

void CConnClient::SendText(int commandId, const std::string& text, bool withNul) {
    if (!ctrlLink_) {
        return;
    }
    // c_str() ends in a NUL, so one byte past size() may be read: "abc" goes out as 3 bytes, or 4
    // with withNul.
    ctrlLink_->SendBasePacket(
        commandId, static_cast<unsigned long>(text.size() + (withNul ? 1 : 0)), text.c_str());
}

void CConnClient::OnConnected(BaseReliableClient*) {
    SendText(CMD_CONN_REG_CLIENT, params_.ConnClientID, false);
}

void CConnClient::DealWithCCBasePacket(const BaseReliableClient*, const CBasePacket& packet) {
    const int id = packet.GetCommandID();
    switch (id) {
        case CMD_CONN_REG_CLIENT_RSP:
            WriteLog(3,
                     "[CConnClient][DealWithRegClientRspPacket][<] CMD_CONN_REG_CLIENT_RSP "
                     "cmdid=%d",
                     id);
            // Fills tunnelParams_ first; the host's NIC record, requested next, then overwrites
            // its peer fields.
            ParseP2PServerUtil(packet);
            ReqHostNIC();
            break;
        case CMD_CONN_REG_CLIENT_FAIL_RSP:
            WriteLog(0,
                     "[CConnClient][DealWithRegClientRspPacket][<] CMD_CONN_REG_CLIENT_FAIL_RSP "
                     "cmdid=%d",
                     id);
            break;
        case CMD_CONN_REG_NIC_CLIENT_RSP:
            WriteLog(3,
                     "[CConnClient][DealWithRecvConnHostRsp][<] CMD_CONN_REG_NIC_CLIENT_RSP "
                     "cmdid=%d",
                     id);
            HandleHostNic(packet);
            break;
        case CMD_CONN_REG_NIC_FAIL_RSP:
            WriteLog(0,
                     "[CConnClient][DealWithRegClientRspPacket][<] CMD_CONN_REG_NIC_FAIL_RSP "
                     "cmdid=%d",
                     id);
            SetResult(P2P_CLIENT_CONNECT_FAIL);
            break;
        case CMD_CONN_CONN_RSP:
            WriteLog(3, "[CConnClient][DealWithRecvConnHostRsp][<] CMD_CONN_CONN_RSP cmdid=%d", id);
            // Set before the result, to silence the guard. P2P_SUCCESS leaves the loop running,
            // since the tunnel and its port mappings live on it.
            connected_ = true;
            SendText(CMD_CONN_DEREG_CLIENT, params_.ConnClientID, false);
            SetResult(P2P_SUCCESS);
            break;
        case CMD_CONN_CONN_FAIL_RSP:
            WriteLog(3, "[CConnClient][DealWithRecvConnHostRsp][<] CMD_CONN_CONN_FAIL_RSP cmdid=%d",
                     id);
            SetResult(P2P_CLIENT_CONNECT_FAIL);
            break;
        case CMD_CONN_DEREG_CLIENT_RSP:
            WriteLog(3, "[CConnClient][DealWithCCBasePacket][<] CMD_CONN_DEREG_CLIENT_RSP cmdid=%d",
                     id);
            break;
        case CMD_CONN_CLIENT_CLOSE:
            // The server is no longer needed; the link goes on the next loop turn (this runs
            // inside its read).
            if (ctrlLink_) {
                ctrlLink_->DisableReading();
                // ctrlLink_ is null from here on. Frames that came in the same chunk are still
                // delivered after reading stops, which is why the senders test the pointer.
                retiredLinks_.push_back(std::move(ctrlLink_));
                reapTimer_->start(0, 0);
            }
            break;
        default:
            break;
    }
}

bool CConnClient::ParseServerList(const char* data, int length, const CConnInstanceParam& session,
                                  CP2PProxyInstanceParam& out) {
    CONN_SERVER_LIST_STRUCT list;
    const bool complete = ConnControlRecords::ReadServerList(data, length, list);
    std::string slots[5];
    for (int i = 0; i < 5; ++i) {
        slots[i] = CConnUtils::GetFieldString(list.slot[i]);
    }
    out.SetP2PServerParam(session.ConnClientID, slots[0], slots[0], slots[1], slots[2], slots[3],
                          slots[4], session.ConndIP, session.ConndPort, session.RelayIP,
                          session.RelayPort);
    out.peerNicCount = 1;
    return complete;
}

void CConnClient::ParseP2PServerUtil(const CBasePacket& packet) {
    if (!ParseServerList(packet.GetData(), packet.GetLength(), params_, tunnelParams_)) {
        WriteLog(1, "[CConnClient][ParseP2PServerUtil] short server list (%d bytes)",
                 packet.GetLength());
    }
}

void CConnClient::ReqHostNIC() {
    const CONN_NIC_STRUCT nic = ConnControlRecords::MakeNic(
        params_.SessionID, params_.ConnClientID,
        static_cast<int32_t>(NetworkUtil::GetFilterLocalIPList(3).size()),
        Config::GetP2PConnectionTypeConfig(), timeoutMs_);
    if (ctrlLink_) {
        // The struct's bytes go out as they lie in memory, so its layout is the message format.
        ctrlLink_->SendBasePacket(CMD_CONN_REG_NIC_CLIENT, sizeof nic,
                                  reinterpret_cast<const char*>(&nic));
    }
}

void CConnClient::HandleHostNic(const CBasePacket& packet) {
    CONN_NIC_STRUCT nic;
    if (!ConnControlRecords::ReadNic(packet.GetData(), packet.GetLength(), nic)) {
        WriteLog(0, "[CConnClient][DealWithRecvConnHostRsp] short NIC record (%d bytes), dropped",
                 packet.GetLength());
        // No tunnel is started from a short record; if no whole one follows, the guard ends the
        // attempt.
        return;
    }
    tunnelParams_.peerNicCount = static_cast<uint16_t>(nic.nicCount);
    tunnelParams_.peerTypeMask = nic.typeMask;
    WriteLog(5, "[CConnClient] get host nic: %d", tunnelParams_.peerNicCount);
    // The host is notified first, but its reaction can reach this loop only after this callback
    // returns, and by then tryListen has run.
    SendConnHostReq();
    StartP2PServer();
}

void CConnClient::SendConnHostReq() {
    CONN_HOST_REQ_STRUCT request;
    // Zeroes padding and the unused tails of the text fields too, so no stale stack bytes are
    // sent.
    std::memset(&request, 0, sizeof request);
    CConnUtils::SetUUIDString(request.sessionId, params_.SessionID);
    CConnUtils::SetUUIDString(request.connClientId, params_.ConnClientID);
    CConnUtils::SetUUIDString(request.clientToken, Config::Client::GetConnClientToken());
    CConnUtils::SetIPString(request.relayIp, params_.RelayIP);
    request.relayPort = params_.RelayPort;
    if (ctrlLink_) {
        ctrlLink_->SendBasePacket(CMD_CONN_CONN_NOTIFY_HOST, sizeof request,
                                  reinterpret_cast<const char*>(&request));
    }
}

void CConnClient::StartP2PServer() {
    // A repeated NIC record replaces the running establishment, destroying the earlier one.
    establishment_ = std::make_unique<ConnTunnelServer>(loop_.loop(), tunnelParams_,
                                                        std::function<void()>(), factory_);
    establishment_->setTimings(establishmentTimings_);
    establishment_->tryListen(
        timeoutMs_,
        [this](ConnTunnelServer* winner) {
            auto* tunnel = new ConnTunnel(loop_.loop(), winner);
            proxy_ = std::make_unique<CP2PProxy>(
                loop_.loop(), tunnel, [this](const BaseReliableClient*) { OnTunnelLost(); });
            // Comes last: ConnTunnel draws on winner, and this lambda may be destroyed together
            // with establishment_, so nothing captured may be used after it.
            establishment_.reset();
        },
        [this](ConnTunnelServer*) {
            WriteLog(0,
                     "[CConnClient_][checkRegServer] Cannot create connection between host and "
                     "client.");
            SetResult(P2P_CLIENT_CONNECT_TIMEOUT);
            establishment_.reset();
        });
}

void CConnClient::OnTunnelLost() {
    // uv_stop only makes the loop end after its current turn, so the rest of this function still
    // runs with proxy_ in place.
    uv_stop(loop_.loop());
    if (onTunnelInfo_ && proxy_ && proxy_->getTunnel()) {
        const TunnelInfo info = proxy_->getTunnel()->getTunnelInfo();
        auto callback = onTunnelInfo_;
        callback(info);
    }
}

void CConnClient::SetResult(int code) {
    // The first result wins: a second set_value would throw, so later calls leave the caller's
    // answer as it is.
    if (resultSet_) {
        // std::future_errc::promise_already_satisfied
        WriteLog(1, "future_error:%d",
                 static_cast<int>(std::future_errc::promise_already_satisfied));
    } else {
        resultSet_ = true;
        result_.set_value(P2PResultValue{code, ""});
    }
    // Checked for repeats as well: a failure after P2P_SUCCESS cannot change the caller's result,
    // but still ends the session.
    if (code != P2P_SUCCESS) {
        uv_stop(loop_.loop());
    }
}

void CConnClient::Stop() {
    loop_.stop();
}

TunnelInfo CConnClient::GetTunnelInfomation() const {
    // proxy_ belongs to the loop thread, so the query runs there; before a tunnel exists it yields
    // an empty TunnelInfo.
    return loop_.call(
        [this] {
            if (proxy_ && proxy_->getTunnel()) {
                return proxy_->getTunnel()->getTunnelInfo();
            }
            return TunnelInfo{};
        },
        TunnelInfo{});
}

P2PResultValue CConnClient::AddClientPortMapping(uint16_t localPort, uint16_t remotePort,
                                                 uint16_t* boundPort) {
    uint16_t bound = 0;
    // The lambda writes bound by reference, so call must not return while the lambda can still
    // run.
    P2PResultValue result = loop_.call(
        [this, localPort, remotePort, &bound] {
            if (!proxy_) {
                WriteLog(0, "[CConnClient][AddClientPortMapping] No connection");
                return P2PResultValue{P2P_CLIENT_NO_TUNNEL, ""};
            }
            return proxy_->CreatePortMapping(localPort, remotePort, &bound);
        },
        P2PResultValue{P2P_CLIENT_NO_TUNNEL, ""});
    // Written on failure too; without a tunnel the port is 0.
    if (boundPort != nullptr) {
        *boundPort = bound;
    }
    return result;
}

P2PResultValue CConnClient::DeleteClientPortMapping(uint16_t localPort) {
    return loop_.call(
        [this, localPort] {
            if (!proxy_) {
                WriteLog(0, "[CConnClient][DeleteClientPortMapping] No connection");
                return P2PResultValue{P2P_CLIENT_NO_TUNNEL, ""};
            }
            return proxy_->DeletePortMapping(localPort);
        },
        P2PResultValue{P2P_CLIENT_NO_TUNNEL, ""});
}

CP2PProxyInstanceParam CConnClient::GetTunnelParams() const {
    return loop_.call(
        [this] {
            if (proxy_ && proxy_->getTunnel()) {
                return proxy_->getTunnel()->getParams();
            }
            return CP2PProxyInstanceParam{};
        },
        CP2PProxyInstanceParam{});
}
