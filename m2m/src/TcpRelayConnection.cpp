/*
 * Opens a TCP connection to a relay, names this side to it and waits for the answer that turns the
 * connection into a tunnel stream. XListen or XConnect installs the callbacks and starts
 * connecting; the connected callback sends the request, and DealWithCBasePacket handles what comes
 * back. A positive answer stops reading and sets connected_, after which later frames are queued
 * in held_ instead of being interpreted. The owner then takes the stream with getReliableClient,
 * which cuts its ties to this object.
 */
#include "TcpRelayConnection.h"

#include "TCPClient.h"
#include "WriteLog.h"

namespace {
// Frames held behind the relay's answer: what one read can bring; more is a broken relay.
constexpr size_t kMaxHeldBytes = 1024 * 1024;
}  // namespace

// The stream may stay null when no socket can be made; the methods below test for that before
// using it.
CTcpRelayConnection::CTcpRelayConnection(uv_loop_t* loop) : loop_(loop) {
    relayStream_.reset(createNewTCPClient(loop_, true));
}

// The timer goes before the stream because its callback sends through relayStream_.
CTcpRelayConnection::~CTcpRelayConnection() {
    callback_ = nullptr;
    resendTimer_.reset();
    relayStream_.reset();
}

void CTcpRelayConnection::XListen(const CP2PProxyInstanceParam& params, HandOver handOver) {
    XListen(InetAddress(params.relayAddress, params.relayPort), params.serverId,
            std::move(handOver));
}

// The own ID becomes m_strP2PID and the server ID m_strPeerID, so the request reads "own ID;server
// ID". XListen above registers under the server ID instead.
void CTcpRelayConnection::XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) {
    XConnect(InetAddress(params.relayAddress, params.relayPort), params.ownId, params.serverId,
             std::move(handOver));
}

void CTcpRelayConnection::XListen(const InetAddress& relay, const std::string& p2pId,
                                  HandOver callback) {
    m_strP2PID = p2pId;
    callback_ = std::move(callback);
    // ConnectUV exists only on CTCPClient, hence the cast. Casting a null stream also gives null,
    // so a socket that could not be made ends here too.
    auto* tcp = dynamic_cast<CTCPClient*>(relayStream_.get());
    if (tcp == nullptr) {
        return;  // no socket could be made: the path never connects
    }
    // Both callbacks capture this, so they must be cleared before the stream outlives this object;
    // getReliableClient does that.
    tcp->connectedCallback = [this](BaseReliableClient* s) { OnConnectedSendXListenReq(s); };
    tcp->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCBasePacket(s, p);
    };
    tcp->ConnectUV(relay);
}

void CTcpRelayConnection::XConnect(const InetAddress& relay, const std::string& p2pId,
                                   const std::string& peerId, HandOver callback) {
    WriteLog(3, "CTcpRelayConnection::XConnect");
    m_strP2PID = p2pId;
    m_strPeerID = peerId;
    callback_ = std::move(callback);
    auto* tcp = dynamic_cast<CTCPClient*>(relayStream_.get());
    if (tcp == nullptr) {
        return;
    }
    tcp->connectedCallback = [this](BaseReliableClient* s) { OnConnectedSendXConnectReq(s); };
    tcp->packetCallback = [this](const BaseReliableClient* s, const CBasePacket& p) {
        DealWithCBasePacket(s, p);
    };
    tcp->ConnectUV(relay);
}

// Sent once per connection; unlike the connect request it has no resend timer. The length counts
// the terminating zero: an ID of 8 characters goes out as 9 bytes.
void CTcpRelayConnection::OnConnectedSendXListenReq(BaseReliableClient* stream) {
    WriteLog(3, "[RegXListenReq][---->] init CMD_CONN_HOSTRELAY_XLISTEN payload=%s",
             m_strP2PID.c_str());
    WriteLog(3, "CTcpRelayConnection::XListen m_strP2PID = %s", m_strP2PID.c_str());
    stream->SendBasePacket(CMD_CONN_HOSTRELAY_XLISTEN,
                           static_cast<unsigned long>(m_strP2PID.size() + 1), m_strP2PID.c_str());
}

void CTcpRelayConnection::OnConnectedSendXConnectReq(BaseReliableClient*) {
    // With IDs "ab" and "cd" the text is "ab;cd", sent as 6 bytes including the terminating zero.
    const std::string text = m_strP2PID + ";" + m_strPeerID;
    WriteLog(3, "[XConnectReq][---->] init CMD_CONN_HOSTRELAY_XCONNECT payload=%s", text.c_str());
    WriteLog(3, "CTcpRelayConnection::XConnect m_strP2PID / m_strPeerID = %s / %s",
             m_strP2PID.c_str(), m_strPeerID.c_str());
    resendTimer_ = std::make_unique<Timer>(loop_);
    // text is captured by value because the local is gone by the time the timer first fires.
    resendTimer_->onExpire = [this, text] {
        if (relayStream_) {
            relayStream_->SendBasePacket(CMD_CONN_HOSTRELAY_XCONNECT,
                                         static_cast<unsigned long>(text.size() + 1), text.c_str());
        }
    };
    // A timeout of 0 sends the first request on the loop's next timer pass, not inside this call;
    // repeats follow at about 200, 400 and 600 ms until the timer is stopped or destroyed.
    resendTimer_->start(0, kResendMs);
}

void CTcpRelayConnection::DealWithCBasePacket(const BaseReliableClient*,
                                              const CBasePacket& packet) {
    const int id = packet.GetCommandID();
    // DisableReading stops further reads, but frames already read along with the answer still
    // arrive here. They must not reach the switch below, where a peer's command number could be
    // taken for one of the relay's.
    if (connected_) {
        // The relay splices from its answer on: everything behind it in this read is the
        // peer's and belongs to the tunnel.
        heldBytes_ += static_cast<size_t>(packet.getRawPacketLength());
        // The limit is on the sum of raw packet lengths: exactly 1,048,576 bytes are still held,
        // one more drops everything held so far.
        if (heldBytes_ <= kMaxHeldBytes) {
            held_.push_back(packet);
        } else {
            WriteLog(0, "[DealWithRecvXConnectRsp][<----] too much data behind the answer");
            held_.clear();
            connected_ = false;  // not usable as a tunnel any more
        }
        return;
    }
    switch (id) {
        case CMD_CONN_HOSTRELAY_XLISTEN_RSP:
            WriteLog(3,
                     "[DealWithRecvXConnectRsp][<----] recv CMD_CONN_HOSTRELAY_XLISTEN_RSP "
                     "packet cmdid = %d",
                     id);
            if (relayStream_) {
                relayStream_->DisableReading();
            }
            connected_ = true;
            break;
        case CMD_CONN_HOSTRELAY_XCONNECT_RSP:
            WriteLog(3,
                     "[DealWithRecvXConnectRsp][<----] recv CMD_CONN_HOSTRELAY_XCONNECT_RSP "
                     "packet cmdid = %d",
                     id);
            // Only the connect role has a timer. It has to stop now, because another request sent
            // after the answer would travel to the peer as tunnel data.
            if (resendTimer_) {
                resendTimer_->stop();
            }
            if (relayStream_) {
                relayStream_->DisableReading();
            }
            connected_ = true;
            break;
        // A refusal changes no state: connected_ stays false and the resend timer keeps running,
        // so the request is repeated and a later positive answer can still succeed.
        case CMD_CONN_HOSTRELAY_XCONNECT_FAIL_RSP:
            WriteLog(0,
                     "[DealWithRecvXConnectRsp][<----] recv CMD_CONN_HOSTRELAY_XCONNECT_FAIL_RSP "
                     "packet cmdid = %d",
                     id);
            break;
        default:
            WriteLog(1, "[DealWithRecvXConnectRsp][<----] recv unknown packet cmdid = %d", id);
            break;
    }
}

// Afterwards relayStream_ is null, so XUnInit sends nothing and a second call returns null. The
// callbacks and the timer are dropped first, as they refer to this object while the stream lives
// on with its new owner.
std::unique_ptr<BaseReliableClient> CTcpRelayConnection::getReliableClient() {
    if (relayStream_) {
        relayStream_->connectedCallback = nullptr;
        relayStream_->packetCallback = nullptr;
    }
    resendTimer_.reset();
    return std::move(relayStream_);
}

void CTcpRelayConnection::XUnInit() {
    if (!relayStream_) {
        return;
    }
    CBasePacket packet(CMD_CONN_HOSTRELAY_DEREG, static_cast<int>(m_strP2PID.size() + 1),
                       m_strP2PID.c_str());
    // The cast only satisfies the parameter type. SendUVImpl copies the bytes, so the local packet
    // may go out of scope while the write is still queued.
    relayStream_->SendUVImpl(const_cast<char*>(packet.getRawPacketPtr()),
                             packet.getRawPacketLength());
}
