#include "ReqInfo.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "ConnTunnelWrite.h"
#include "P2PProxy.h"
#include "ReqInfoHeader.h"
#include "UVUtils.h"
#include "WriteLog.h"

CReqInfo::CReqInfo(int32_t reqId, uv_loop_t* loop, const InetAddress& target, uint16_t type_,
                   uint16_t ownPort_, uint16_t peerPort_, CP2PProxy* proxy_)
    : proxy(proxy_),
      state(kConnecting),
      requestId(reqId),
      type(type_),
      ownPort(ownPort_),
      peerPort(peerPort_) {
    m_pClient.reset(createNewTCPClient(loop, false));
    if (!m_pClient) {
        // No socket at all: like a failed connect.
        WriteLog(0, "[CReqInfo] cannot create a socket for %s", target.printIPAddress());
        m_pClient.reset(createNewTCPClientRaw(loop));
    }
    if (m_pClient) {
        m_pClient->connectedCallback = [this](BaseReliableClient* c) { OnConnected(c); };
        m_pClient->rawDataCallback = [this](const BaseReliableClient* c, const char* data,
                                            unsigned long length) {
            OnReceiveData(c, data, length);
        };
        // Until the connect completes, the stream's end means the connect failed.
        m_pClient->disconnectCallback = [this](const BaseReliableClient*) { onConnectFailed(); };
        installLocalHooks();
        startConnect(target);
    } else {
        onConnectFailed();
    }
}

CReqInfo::CReqInfo(int32_t reqId, std::unique_ptr<CTCPClient> client, uint16_t type_,
                   uint16_t ownPort_, uint16_t peerPort_, CP2PProxy* proxy_)
    : m_pClient(std::move(client)),
      proxy(proxy_),
      state(kOpen),
      requestId(reqId),
      type(type_),
      ownPort(ownPort_),
      peerPort(peerPort_),
      connected(true) {
    m_pClient->rawDataCallback = [this](const BaseReliableClient* c, const char* data,
                                        unsigned long length) { OnReceiveData(c, data, length); };
    m_pClient->disconnectCallback = [this](const BaseReliableClient* c) { OnDisconnect(c); };
    installLocalHooks();
    m_pClient->EnableReading();
}

CReqInfo::~CReqInfo() {
    lingerTimer.reset();
    pendingData.clear();
    pendingSeq.clear();
    m_pClient.reset();
}

void CReqInfo::installLocalHooks() {
    m_pClient->EnableFlowControl(kLocalWriteBuffer);
    m_pClient->highWaterMarkCallback = [this] { setWriteBlocked(true); };
    m_pClient->lowWaterMarkCallback = [this] {
        // Data held while connecting still counts until it has been replayed.
        if (state != kConnecting) {
            setWriteBlocked(false);
        }
    };
}

void CReqInfo::startConnect(const InetAddress& target) {
    // The connect is made here rather than with CTCPClient::ConnectUV, whose failure is only
    // logged: a failed local connect must be reported to the peer at once.
    auto* req = new uv_connect_t;
    const int rc =
        uv_tcp_connect(req, m_pClient->handle(), target.getSockAddr(), &CReqInfo::ConnectCB);
    if (rc != 0) {
        delete req;
        WriteLog(2, "Cannot connect to %s, error = %d", target.printIPAddress(), rc);
        onConnectFailed();
    }
}

void CReqInfo::ConnectCB(uv_connect_t* req, int status) {
    // The connection is found through its handle: one destroyed meanwhile has none.
    auto* client = static_cast<BaseReliableClient*>(
        getCustomData(reinterpret_cast<uv_handle_t*>(req->handle)));
    delete req;
    if (status < 0) {
        WriteLog(2, "Connect  error = %d", status);
    }
    if (client == nullptr) {
        return;
    }
    if (status < 0) {
        if (client->disconnectCallback) {
            auto callback = client->disconnectCallback;
            callback(client);
        }
        return;
    }
    if (client->connectedCallback) {
        auto callback = client->connectedCallback;
        callback(client);
    }
}

void CReqInfo::onConnectFailed() {
    if (connected || localEnded) {
        return;
    }
    localEnded = true;
    pendingData.clear();
    pendingSeq.clear();
    pendingBytes = 0;
    setWriteBlocked(false);
    if (state == kConnecting) {
        sendClose(kReqInfoClosed);
        state = kClosing;
    }
}

void CReqInfo::OnConnected(BaseReliableClient*) {
    connected = true;
    m_pClient->disconnectCallback = [this](const BaseReliableClient* c) { OnDisconnect(c); };
    m_pClient->EnableReading();
    state = kOpen;
    std::vector<std::vector<uint8_t>> data = std::move(pendingData);
    std::vector<int32_t> seqs = std::move(pendingSeq);
    pendingData.clear();
    pendingSeq.clear();
    pendingBytes = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
        // A close code ends the replay: the connection is closing or removed, and what was
        // held after it is never written.
        if (!DealWithDataInfoImpl(seqs[i], data[i].data(), data[i].size())) {
            return;
        }
    }
    if (m_pClient->getWriteQueueSize() <= static_cast<size_t>(kLocalWriteBuffer / 4)) {
        setWriteBlocked(false);
    }
}

void CReqInfo::OnReceiveData(const BaseReliableClient*, const char* data, unsigned long length) {
    const auto add = static_cast<int64_t>(length);
    byteCounter = static_cast<int32_t>(
        std::min<int64_t>(std::numeric_limits<int32_t>::max(), byteCounter + add));
    // A long read leaves as up to eight packets of at most 64 KiB (what one read gave with the
    // stream's former read size), encrypted side by side.
    constexpr unsigned long kPacket = 64 * 1024;
    if (length <= kPacket) {
        SendReqInfo(nextSequence++, data, static_cast<int32_t>(length));
        return;
    }
    while (length > 0) {
        constexpr int kLanes = 8;
        const unsigned long group = std::min<unsigned long>(length, kLanes * kPacket);
        const int n = static_cast<int>((group + kPacket - 1) / kPacket);
        ReqInfoHeader headers[kLanes];
        const char* parts[kLanes];
        int lengths[kLanes];
        unsigned long at = 0;
        for (int i = 0; i < n; ++i) {
            const unsigned long part = (group - at) / static_cast<unsigned long>(n - i);
            headers[i] = ReqInfoHeader::make(requestId, nextSequence++, type, ownPort, peerPort);
            parts[i] = data + at;
            lengths[i] = static_cast<int>(part);
            at += part;
        }
        proxy->SendByTunnel(headers, parts, lengths, n);
        data += group;
        length -= group;
    }
}

void CReqInfo::OnDisconnect(const BaseReliableClient*) {
    localEnded = true;
    if (state == kOpen) {
        sendClose(kReqInfoClosed);
        state = kClosing;
    }
}

void CReqInfo::DealWithDataInfo(int32_t seq, const uint8_t* data, size_t length) {
    if (state == kConnecting) {
        pendingSeq.push_back(seq);
        pendingData.emplace_back(data, data + length);
        pendingBytes += length;
        if (pendingBytes >= static_cast<size_t>(kLocalWriteBuffer)) {
            setWriteBlocked(true);
        }
        if (seq >= kGiveUpSequence && !connected) {
            sendClose(kReqInfoClosed);
            state = kClosing;
        }
        return;
    }
    DealWithDataInfoImpl(seq, data, length);
}

bool CReqInfo::DealWithDataInfoImpl(int32_t seq, const uint8_t* data, size_t length) {
    switch (seq) {
        case kReqInfoCloseAcked:
            sendClose(kReqInfoCloseFinal);
            proxy->RemoveRegInfo(this);
            return false;
        case kReqInfoCloseFinal:
            proxy->RemoveRegInfo(this);
            return false;
        case kReqInfoClosed:
            sendClose(kReqInfoCloseAcked);
            state = kClosing;
            return false;
        default:
            // After a failed connect there is nowhere to write; the data is dropped.
            if (length > 0 && !(localEnded && !connected)) {
                // Straight to the socket when nothing waits before it (no copy), else queued.
                // The high mark callback runs a loop turn later, while the tunnel would go on
                // reading into this queue meanwhile: the writer holds it back now.
                if (sendOnStream(m_pClient.get(), reinterpret_cast<const char*>(data),
                                 static_cast<int>(length))) {
                    setWriteBlocked(true);
                }
            }
            return true;
    }
}

void CReqInfo::SendReqInfo(int32_t seq, const char* data, int32_t length) {
    proxy->SendByTunnel(ReqInfoHeader::make(requestId, seq, type, ownPort, peerPort), data, length);
}

void CReqInfo::sendClose(int32_t code) {
    SendReqInfo(code, nullptr, 0);
}

void CReqInfo::ForceDisconnect(const BaseReliableClient*) {
    sendClose(kReqInfoClosed);
    state = kClosing;
}

void CReqInfo::pauseReading() {
    if (m_pClient->isReadingEnabled()) {
        m_pClient->DisableReading();
    }
}

void CReqInfo::resumeReading() {
    byteCounter = 0;
    if (connected && !localEnded && !retired && !m_pClient->isReadingEnabled()) {
        m_pClient->EnableReading();
    }
}

void CReqInfo::setWriteBlocked(bool blocked) {
    if (blocked == writeBlocked || retired) {
        return;
    }
    writeBlocked = blocked;
    if (blocked) {
        watchedBacklog = backlog();
        stalledSinceMs = uv_now(m_pClient->loop());
    }
    proxy->OnConnectionBlocked(blocked);
}

size_t CReqInfo::backlog() const {
    return m_pClient->getWriteQueueSize() + pendingBytes;
}

bool CReqInfo::isStalled(uint64_t nowMs, uint64_t limitMs) {
    if (!writeBlocked) {
        return false;
    }
    const size_t now = backlog();
    if (now < watchedBacklog) {
        stalledSinceMs = nowMs;  // the socket took something: progress
    }
    watchedBacklog = now;
    return nowMs - stalledSinceMs >= limitMs;
}

void CReqInfo::abandon() {
    WriteLog(0, "[CReqInfo] request %d: the local socket took no data for too long, reset",
             requestId);
    if (state != kClosing) {
        sendClose(kReqInfoClosed);
    }
    state = kClosing;
    resetLocal = true;
    proxy->RemoveRegInfo(this);
}

void CReqInfo::retire(std::function<void(CReqInfo*)> onDrained) {
    setWriteBlocked(false);
    retired = true;
    drained = std::move(onDrained);
    m_pClient->rawDataCallback = nullptr;
    m_pClient->connectedCallback = nullptr;
    m_pClient->disconnectCallback = nullptr;
    m_pClient->highWaterMarkCallback = nullptr;
    if (m_pClient->isReadingEnabled()) {
        m_pClient->DisableReading();
    }

    auto finish = [this] {
        lingerTimer.reset();
        m_pClient->lowWaterMarkCallback = nullptr;
        if (drained) {
            auto callback = std::move(drained);
            drained = nullptr;
            callback(this);
        }
    };
    // Wait for the local socket to take what was written to it: the low mark at 0 fires when
    // the write queue is empty; the linger timer bounds the wait.
    lingerTimer = std::make_unique<Timer>(m_pClient->loop());
    if (resetLocal) {
        // A reset (not an orderly end) tells the local application its data was cut off.
        uv_os_fd_t fd;
        if (uv_fileno(reinterpret_cast<uv_handle_t*>(m_pClient->handle()), &fd) == 0) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    if (resetLocal || !connected || m_pClient->getWriteQueueSize() == 0) {
        // Nothing waits to be written, or it never will be (the connect did not complete).
        lingerTimer->onExpire = finish;
        lingerTimer->start(0, 0);
        return;
    }
    m_pClient->EnableFlowControl(0);
    m_pClient->lowWaterMarkCallback = finish;
    lingerTimer->onExpire = finish;
    lingerTimer->start(kLingerMs, 0);
}
