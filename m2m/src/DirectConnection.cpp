/*
 * Tries to get one direct TCP stream between two peers by listening and dialling at the same time.
 * The constructor opens the listeners and makes the TaT link; XListen or XConnect then stores the
 * IDs and the hand-over and connects that link, whose connected callback sends the local address
 * list. A 204 or 205 packet leads to HandleDirConnPacket, which fills a table of dials with one
 * row per peer address and one column per local address. An accepted or dialled stream is passed
 * with its ownership to the hand-over. The callbacks capture a raw this, so the object must
 * outlive the sockets it owns.
 */
#include "DirectConnection.h"

#include <cstring>

#include "NetworkUtil.h"
#include "Utils.h"
#include "WriteLog.h"

namespace {
constexpr uint16_t kPortLow = 8192;
constexpr uint16_t kPortHigh = 65535;
}  // namespace

CDirectConnection::CDirectConnection(uv_loop_t* loop, ConnTunnelBase* tunnel)
    : loop_(loop), tunnel_(tunnel) {
    // The link is null when its socket could not be made, which is why its users test it first.
    tatLink_.reset(createNewTCPClient(loop_, true));
    InitTCPListenerVector();
}

CDirectConnection::~CDirectConnection() {
    // Clearing the hand-over first makes OnListenerAccept and OnDirectTCPConnect drop any stream
    // that still turns up during teardown. The timer goes before the link because its callback
    // sends on it.
    callback_ = nullptr;
    resendTimer_.reset();
    tatLink_.reset();
    dials_.clear();
    listeners_.clear();
}

void CDirectConnection::InitTCPListenerVector() {
    // The port is drawn once, outside the loop, so every local address is listened on with the
    // same number.
    const uint16_t port = NetworkUtil::GetRandomPort(kPortLow, kPortHigh);
    std::vector<std::unique_ptr<CTCPListener>> listeners;
    for (const std::string& address : NetworkUtil::GetFilterLocalIPList(3)) {
        auto listener = std::make_unique<CTCPListener>();
        listener->acceptCallback = [this](std::unique_ptr<CTCPClient> client, unsigned short) {
            OnListenerAccept(std::move(client));
        };
        // A listener that failed stays in the list (and is advertised), as the peer's dials to
        // it simply fail.
        listener->InitListenerUV(loop_, InetAddress(address, port));
        listeners.push_back(std::move(listener));
    }
    // Assigning the finished list replaces earlier listeners in one step. With no usable local
    // address the list is empty, which XConnect treats as a reason not to start.
    listeners_ = std::move(listeners);
}

std::string CDirectConnection::GetIPPortList() const {
    std::string list;
    for (const auto& listener : listeners_) {
        if (!list.empty()) {
            list += ";";
        }
        list += listener->GetIPPortString();
    }
    return list;
}

size_t CDirectConnection::dialCount() const {
    size_t n = 0;
    for (const auto& row : dials_) {
        for (const auto& dial : row) {
            n += dial ? 1 : 0;
        }
    }
    return n;
}

void CDirectConnection::XListen(const CP2PProxyInstanceParam& params, HandOver handOver) {
    XListen(params.serverId, InetAddress(params.tatAddress, params.tatPort), std::move(handOver));
}

void CDirectConnection::XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) {
    XConnect(params.ownId, params.serverId, InetAddress(params.tatAddress, params.tatPort),
             std::move(handOver));
}

void CDirectConnection::XListen(const std::string& p2pId, const InetAddress& tatServer,
                                HandOver callback) {
    // The ID and the hand-over must be stored before ConnectUV, since the connected callback reads
    // the ID to build its request. Unlike XConnect, this role goes on without listeners and then
    // registers its ID alone.
    m_strP2PID = p2pId;
    callback_ = std::move(callback);
    if (!tatLink_) {
        return;
    }
    tatLink_->connectedCallback = [this](BaseReliableClient* s) { OnConnectedSendXListenReq(s); };
    tatLink_->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCCBasePacket(s, p);
    };
    tatLink_->ConnectUV(tatServer);
}

void CDirectConnection::XConnect(const std::string& p2pId, const std::string& peerId,
                                 const InetAddress& tatServer, HandOver callback) {
    m_strP2PID = p2pId;
    m_strPeerID = peerId;
    callback_ = std::move(callback);
    if (listeners_.empty() || !tatLink_) {
        return;  // no local address: this path cannot produce a stream
    }
    tatLink_->connectedCallback = [this](BaseReliableClient* s) { OnConnectedSendXCoonectReq(s); };
    tatLink_->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCCBasePacket(s, p);
    };
    tatLink_->ConnectUV(tatServer);
}

void CDirectConnection::OnConnectedSendXListenReq(BaseReliableClient* stream) {
    std::string text = m_strP2PID;
    const std::string list = GetIPPortList();
    if (!list.empty()) {
        text += ";" + list;
    }
    WriteLog(3, "[RegAddrReq][-->] init CMD_CONN_REG_ADDR payload=%s", text.c_str());
    stream->SendBasePacket(CMD_CONN_REG_ADDR, static_cast<unsigned long>(text.size() + 1),
                           text.c_str());
}

void CDirectConnection::OnConnectedSendXCoonectReq(BaseReliableClient*) {
    std::string text = m_strP2PID + ";" + m_strPeerID;
    const std::string list = GetIPPortList();
    if (!list.empty()) {
        text += ";" + list;
    }
    WriteLog(3, "[OnConnected][-->] init CMD_CONN_DIR_CONN payload=%s", text.c_str());
    // A new timer replaces an earlier one if the link connects again, so only one resend cycle
    // runs. Its callback holds a copy of the text, because the local variable is gone by the time
    // it fires.
    resendTimer_ = std::make_unique<Timer>(loop_);
    resendTimer_->onExpire = [this, text] {
        if (tatLink_) {
            tatLink_->SendBasePacket(CMD_CONN_DIR_CONN, static_cast<unsigned long>(text.size() + 1),
                                     text.c_str());
        }
    };
    // The delay of 0 sends the first request on the next timer run instead of after a full
    // interval.
    resendTimer_->start(0, kResendMs);
}

void CDirectConnection::DealWithCCBasePacket(const BaseReliableClient*, const CBasePacket& packet) {
    const int id = packet.GetCommandID();
    switch (id) {
        case CMD_CONN_REG_ADDR_RSP:
            WriteLog(3,
                     "[DealWithRecvRegAddrRsp][<--] recv CMD_CONN_REG_ADDR_RSP ok rsp packet "
                     "cmdID = %d",
                     id);
            break;
        case CMD_CONN_REG_ADDR_FAIL_RSP:
            WriteLog(0,
                     "[DealWithRecvRegAddrRsp][<--] recv CMD_CONN_REG_ADDR_RSP fail rsp packet "
                     "cmdID = %d",
                     id);
            break;
        case CMD_CONN_DIR_CONN_FORWARD:
            WriteLog(3,
                     "[DealWithRecvRegAddrRsp][<--] recv CMD_CONN_DIR_CONN_FORWARD ok cmdID = %d",
                     id);
            HandleDirConnPacket(packet, id);
            break;
        case CMD_CONN_DIR_CONN_RSP:
            WriteLog(3, "[DealWithRecvDirConnRsp][<--] recv CMD_CONN_DIR_CONN_RSP ok cmdid = %d",
                     id);
            // The answer ends the resending. A 206 does not stop the timer, so after a failure the
            // request is repeated until a 205 arrives.
            if (resendTimer_) {
                resendTimer_->stop();
            }
            HandleDirConnPacket(packet, id);
            break;
        case CMD_CONN_DIR_CONN_FAIL_RSP:
            WriteLog(0, "[DealWithRecvDirConnRsp][<--] recv CMD_CONN_DIR_CONN_FAIL_RSP cmdid = %d",
                     id);
            break;
        default:
            WriteLog(1, "[DealWithRecvDirConnRsp][<--] recv unknown packet cmdid = %d", id);
            break;
    }
}

void CDirectConnection::HandleDirConnPacket(const CBasePacket& packet, int commandId) {
    std::string text;
    if (packet.GetData() != nullptr) {
        const char* data = packet.GetData();
        const size_t length = static_cast<size_t>(packet.GetLength());
        // The payload may lack a NUL, so the search is bounded by the packet length and the whole
        // payload is used when none is found.
        const void* nul = std::memchr(data, '\0', length);
        text.assign(data, nul ? static_cast<const char*>(nul) - data : length);
    }
    const std::vector<std::string> tokens = CUtils::StringHelper::StringToken(text, ";");
    // A 205 starts with the peer's ID alone, a 204 with the peer's ID and the own ID, and at least
    // one address must follow. These minimums also keep the indexing of tokens below in range.
    const size_t minimum = commandId == CMD_CONN_DIR_CONN_RSP ? 2 : 3;
    if (tokens.size() < minimum) {
        WriteLog(1, "[HandleDirConnPacket] peerid=%s myid=%s but no listened ip list on peer.", "",
                 "");
        return;
    }
    const std::string& peerId = tokens[0];
    const std::string myId = commandId == CMD_CONN_DIR_CONN_RSP ? m_strP2PID : tokens[1];
    WriteLog(1, "[HandleDirConnPacket] peerid=%s myid=%s get listened ip list on peer.",
             peerId.c_str(), myId.c_str());

    const std::vector<std::string> locals = NetworkUtil::GetFilterLocalIPList(3);
    const size_t first = commandId == CMD_CONN_DIR_CONN_RSP ? 1 : 2;
    InitTCPClientVector(tokens.size() - first, locals.size());
    for (size_t row = 0; row < dials_.size(); ++row) {
        const std::vector<std::string> parts =
            CUtils::StringHelper::StringToken(tokens[first + row], ":");
        // An entry that does not split into exactly two parts leaves the IP empty, which
        // InetAddress stores as INADDR_NONE.
        std::string peerIp;
        std::string portText;
        if (parts.size() == 2) {
            peerIp = parts[0];
            portText = parts[1];
        }
        const auto port = static_cast<uint16_t>(CUtils::StringHelper::StringToInt(portText));
        for (size_t column = 0; column < locals.size(); ++column) {
            CTCPClient* dial = dials_[row][column].get();
            if (dial == nullptr) {
                continue;  // its socket could not be made
            }
            // Binding fixes the local address this attempt leaves from, so each column tries a
            // different one. The source port is drawn anew for every dial.
            dial->BindUV(
                InetAddress(locals[column], NetworkUtil::GetRandomPort(kPortLow, kPortHigh)));
            dial->connectedCallback = [this](BaseReliableClient* c) { OnDirectTCPConnect(c); };
            dial->ConnectUV(InetAddress(peerIp, port));
        }
    }
}

void CDirectConnection::InitTCPClientVector(size_t rows, size_t columns) {
    std::vector<std::vector<std::unique_ptr<CTCPClient>>> table(rows);
    for (auto& row : table) {
        row.resize(columns);
        for (auto& dial : row) {
            dial.reset(createNewTCPClient(loop_, true));
        }
    }
    dials_ = std::move(table);  // the earlier attempts close
}

void CDirectConnection::OnListenerAccept(std::unique_ptr<CTCPClient> client) {
    if (!callback_) {
        return;  // not started yet: the connection closes
    }
    // The call uses a local copy because the hand-over may lead to this object's destruction,
    // which clears callback_. For the same reason no member is touched after the call.
    auto callback = callback_;
    if (callback(std::move(client), 1)) {
        WriteLog(3, "Force use DirectTCP\n");
    }
}

void CDirectConnection::OnDirectTCPConnect(BaseReliableClient* client) {
    std::unique_ptr<BaseReliableClient> winner;
    for (auto& row : dials_) {
        for (auto& dial : row) {
            if (dial && dial.get() == client) {
                // Releasing the pointer empties its slot, so clearing the table below closes the
                // other attempts but not this one. A client no longer in the table finds no match
                // and is ignored.
                winner.reset(dial.release());
            }
        }
    }
    if (!winner) {
        return;
    }
    // The stream may outlive this object once handed over, so it must not keep a callback that
    // captures this.
    winner->connectedCallback = nullptr;
    dials_.clear();  // every other attempt closes
    if (!callback_) {
        return;  // winner closes
    }
    auto callback = callback_;
    if (callback(std::move(winner), 1)) {
        WriteLog(3, "Force use DirectTCP\n");
    }
}

// Must be called while the object and its link still exist, as the destructor does not deregister.
void CDirectConnection::XUnInit() {
    if (tatLink_) {
        tatLink_->SendBasePacket(CMD_CONN_DEREG_ADDR,
                                 static_cast<unsigned long>(m_strP2PID.size() + 1),
                                 m_strP2PID.c_str());
    }
}
