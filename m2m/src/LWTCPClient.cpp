#include "LWTCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Timer.h"
#include "UDPClient.h"
#include "WriteLog.h"
#include "lwip/src/core/tcp.h"

using namespace lwtcp;

// --- ByteBuffer
// -----------------------------------------------------------------------------------

LWTCPClient::ByteBuffer::ByteBuffer() : bytes_(1032, 0) {}

void LWTCPClient::ByteBuffer::append(const char* data, size_t length) {
    if (length == 0) {
        return;
    }
    if (bytes_.size() - write_ < length) {
        if (bytes_.size() - write_ + (read_ - kHeadRoom) < length) {
            bytes_.resize(write_ + length);
        } else {
            const size_t n = readable();
            std::memmove(bytes_.data() + kHeadRoom, bytes_.data() + read_, n);
            read_ = kHeadRoom;
            write_ = kHeadRoom + n;
        }
    }
    std::memcpy(bytes_.data() + write_, data, length);
    write_ += length;
}

void LWTCPClient::ByteBuffer::consume(size_t length) {
    read_ += std::min(length, readable());
    if (read_ == write_) {
        clear();
    }
}

void LWTCPClient::ByteBuffer::clear() {
    read_ = write_ = kHeadRoom;
}

// --- LWTCPClient
// ----------------------------------------------------------------------------------

LWTCPClient::LWTCPClient(uv_loop_t* loop, CUDPClient* udp, InetAddress const& peer)
    : LWTCPClient(loop, tcp_new(), udp, peer) {}

LWTCPClient::LWTCPClient(uv_loop_t* loop, tcp_pcb* pcb, CUDPClient* udp, InetAddress const& peer)
    : eventLoop(loop),
      tcpPcb(pcb),
      udpClient(udp),
      tickTimer(std::make_unique<Timer>(loop)),
      peerAddress(peer) {
    if (tcpPcb != nullptr) {
        tcp_arg(tcpPcb, this);
        tcp_recv(tcpPcb, ptcp_recv);
        tcp_err(tcpPcb, err_tcp);
        tcp_sent(tcpPcb, continue_sent);
        tcp_outputfunc(tcpPcb, udpoutput);
        tcp_nagle_disable(tcpPcb);
    } else {
        WriteLog(0, "[LWTCPClient] no TCP connection could be created");
    }
    tickTimer->onExpire = [this] { onTime(); };
    if (udpClient) {
        udpClient->receiveCallback = [this](char const* bytes, unsigned long length,
                                            sockaddr const* sender) {
            OnReceiveData(bytes, length, sender);
        };
        udpClient->batchEndCallback = [this] { OnReceiveBatchEnd(); };
    }
    wakeTimer();
}

LWTCPClient::~LWTCPClient() {
    DisableReading();
    if (udpClient) {
        udpClient->receiveCallback = [](char const*, unsigned long, sockaddr const*) {};
        udpClient->batchEndCallback = nullptr;
    }
    tickTimer->stop();
    if (tcpPcb != nullptr) {
        // Removal sends a pending delayed ACK; the record is CLOSED afterwards, so closing frees
        // it (at once, or when the engine call that is running our callback returns).
        tcp_pcb_remove(tcpPcb);
        tcp_arg(tcpPcb, nullptr);
        tcp_close(tcpPcb);
        tcpPcb = nullptr;
    }
    sendQueuedDatagrams();
}

int LWTCPClient::EnableReadingImpl() {
    // Held bytes go out at the next tick, not inside this call.
    wakeTimer();
    return 0;
}

int LWTCPClient::DisableReadingImpl() {
    return 0;
}

void LWTCPClient::SendUVImpl(char* data, int length) {
    if (data == nullptr || length <= 0) {
        return;
    }
    sentBytes += static_cast<uint64_t>(length);
    sendBuffer.append(data, static_cast<size_t>(length));
    flush_buffer();
}

int LWTCPClient::getSendBufferSize() {
    return kReportedSendBufferSize;
}

void LWTCPClient::EnableFlowControl(int) {}

InetAddress LWTCPClient::getPeerAddress() const {
    return peerAddress;
}

int8_t LWTCPClient::Connect(InetAddress const&) {
    if (tcpPcb == nullptr) {
        return ERR_MEM;
    }
    clock();
    const int8_t rc = tcp_connect(tcpPcb, ptcp_connected);
    sendQueuedDatagrams();
    wakeTimer();
    return rc;
}

bool LWTCPClient::TuneForWideArea() {
    if (tcpPcb == nullptr || tcp_tune(tcpPcb, tcp_tuning{}) != ERR_OK) {
        return false;
    }
    tuned_ = true;
    // A window's worth of datagrams may arrive between two turns of the loop.
    if (udpClient) {
        int size = 4 << 20;
        uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(udpClient->handle()), &size);
        size = 4 << 20;
        uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(udpClient->handle()), &size);
    }
    return true;
}

void LWTCPClient::clock() {
    if (tuned_ && tcpPcb != nullptr) {
        tcp_clock(tcpPcb, uv_hrtime() / 1000);
    }
}

void LWTCPClient::Listen() {
    if (tcpPcb == nullptr || tcpPcb->state != CLOSED) {
        return;
    }
    tcpPcb->state = LISTEN;
    tcp_accept(tcpPcb, ptcp_accept);
}

size_t LWTCPClient::pendingSendBytes() const {
    return sendBuffer.readable();
}

size_t LWTCPClient::heldBytes() const {
    return heldBuffer.readable();
}

bool LWTCPClient::tickerRunning() const {
    return tickTimer->isStarted();
}

void LWTCPClient::OnReceiveData(char const* bytes, unsigned long length, sockaddr const*) {
    // The sender is not looked at: every datagram is a segment for our connection.
    if (tcpPcb == nullptr) {
        return;
    }
    pbuf* p = buf_from_bytes(bytes, length);
    if (p == nullptr) {
        return;  // no memory (or longer than a segment can be): dropped, the peer sends again
    }
    clock();
    // Of a batch read in one system call, what the segments made (acknowledgements, and the
    // data they let go) leaves together at the batch's end; a tuned connection acknowledges
    // the batch once where one acknowledgement says it all (tcp_hold_acks).
    const bool batch = udpClient && udpClient->inBatch();
    if (batch && tuned_) {
        tcp_hold_acks(tcpPcb, true);
    }
    auto token = alive;
    tcp_input(p, tcpPcb);
    if (!*token) {
        return;  // its destructor sent what was queued
    }
    if (!batch) {
        sendQueuedDatagrams();
    }
    wakeTimer();
}

void LWTCPClient::OnReceiveBatchEnd() {
    if (tuned_ && tcpPcb != nullptr) {
        clock();
        tcp_hold_acks(tcpPcb, false);
    }
    sendQueuedDatagrams();
    wakeTimer();
}

bool LWTCPClient::timerIdle() const {
    return tcp_timer_idle(tcpPcb) && queuedLengths.empty() && sendBuffer.readable() == 0 &&
           (heldBuffer.readable() == 0 || !readingEnabled);
}

void LWTCPClient::wakeTimer() {
    if (!tickTimer->isStarted() && !timerIdle()) {
        tickTimer->start(1, 1);
    }
}

void LWTCPClient::onTime() {
    auto token = alive;
    if (readingEnabled && heldBuffer.readable() > 0) {
        deliverHeld();
        if (!*token) {
            return;
        }
    }
    // Bytes that could not be written earlier (not connected yet, or no memory) move on as
    // soon as the engine has room, even when no acknowledgement is due.
    if (sendBuffer.readable() > 0 && tcpPcb != nullptr && tcpPcb->snd_buf > 0 &&
        (tcpPcb->state == ESTABLISHED || tcpPcb->state == CLOSE_WAIT || tcpPcb->state == SYN_SENT ||
         tcpPcb->state == SYN_RCVD)) {
        flush_buffer();
        if (!*token) {
            return;
        }
    }
    clock();
    tcp_tmr(tcpPcb);
    if (!*token) {
        return;
    }
    sendQueuedDatagrams();
    // Nothing left for the timer: it stops until a datagram, a write or reading wakes it.
    if (timerIdle()) {
        tickTimer->stop();
    }
}

void LWTCPClient::flush_buffer() {
    if (tcpPcb != nullptr) {
        clock();
        // A tuned connection takes large pieces and sends them at once (as far as its window and
        // pacing allow; the rest goes with the acknowledgements and the timer).
        const size_t chunk = tuned_ ? size_t{0xFFFF} : size_t{kWriteChunk};
        size_t backlog = sendBuffer.readable();
        bool wrote = false;
        // Tuned, the bytes wait until a whole piece fits (or the rest does): with megabytes
        // queued, a small write per acknowledgement would only cost time.
        while (backlog > 0 && tcpPcb->snd_buf > 0 &&
               (!tuned_ || tcpPcb->snd_buf >= std::min(backlog, chunk))) {
            const auto n =
                static_cast<uint16_t>(std::min<size_t>({backlog, tcpPcb->snd_buf, chunk}));
            if (tcp_write(tcpPcb, sendBuffer.readPtr(), n, TCP_WRITE_FLAG_COPY) != ERR_OK) {
                break;
            }
            sendBuffer.consume(n);
            backlog -= n;
            wrote = true;
        }
        // Untuned, nothing is sent here: the engine sends at its next slow tick or
        // acknowledgement.
        if (tuned_ && wrote) {
            tcp_output(tcpPcb);
        }
        sendQueuedDatagrams();  // before the marks' callbacks, which may destroy this object
    }
    wakeTimer();
    const size_t remaining = sendBuffer.readable();
    const size_t room = tcpPcb != nullptr ? tcpPcb->snd_buf : 0;
    if (remaining > kHighWaterBytes && remaining >= room) {
        if (highWaterMarkCallback) {
            auto callback = highWaterMarkCallback;
            callback();
        }
    } else if (remaining <= kHighWaterBytes) {
        if (lowWaterMarkCallback) {
            auto callback = lowWaterMarkCallback;
            callback();
        }
    }
}

void LWTCPClient::deliverHeld() {
    ByteBuffer held;
    std::swap(held, heldBuffer);
    size_t n = held.readable();
    // Their window goes back to the engine now (a large step is announced at once).
    clock();
    for (size_t left = n; left > 0 && tcpPcb != nullptr;) {
        const auto piece = static_cast<uint16_t>(std::min<size_t>(left, 0xFFFF));
        tcp_recved(tcpPcb, piece);
        left -= piece;
    }
    sendQueuedDatagrams();
    wakeTimer();
    dealwithIncomingData(this, held.readPtr(), n);
}

int8_t LWTCPClient::udpoutput(tcp_pcb* pcb, pbuf* segment) {
    auto* self = static_cast<LWTCPClient*>(pcb->callback_arg);
    if (self == nullptr || !self->udpClient) {
        return ERR_OK;
    }
    // A lost datagram is the engine's to send again.
    if (self->tuned_) {
        self->queueDatagram(segment);
        return ERR_OK;
    }
    const size_t length = buf_chain_len(segment);
    self->datagram.resize(length);
    buf_copy(segment, self->datagram.data(), length);
    self->udpClient->SendUV(self->peerAddress, self->datagram.data(), length);
    return ERR_OK;
}

void LWTCPClient::queueDatagram(const pbuf* segment) {
    if (queuedLengths.size() >= kMostQueued) {
        sendQueuedDatagrams();
    }
    const size_t length = buf_chain_len(segment);
    const size_t at = queuedBytes.size();
    queuedBytes.resize(at + length);
    buf_copy(segment, queuedBytes.data() + at, length);
    queuedLengths.push_back(static_cast<uint32_t>(length));
}

void LWTCPClient::sendQueuedDatagrams() {
    const size_t count = queuedLengths.size();
    if (count == 0) {
        return;
    }
    size_t done = 0;
    uv_os_fd_t fd = -1;
    // Straight to the socket when the loop has no sends of ours queued before them (their order
    // is kept), as many as it takes now.
    if (udpClient && uv_udp_get_send_queue_count(udpClient->handle()) == 0 &&
        uv_fileno(reinterpret_cast<uv_handle_t*>(udpClient->handle()), &fd) == 0) {
        mmsghdr messages[kMostQueued];
        iovec pieces[kMostQueued];
        const sockaddr* to = peerAddress.getSockAddr();
        const socklen_t toLength =
            to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            pieces[i].iov_base = queuedBytes.data() + at;
            pieces[i].iov_len = queuedLengths[i];
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
            messages[i].msg_hdr.msg_namelen = toLength;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            at += queuedLengths[i];
        }
        for (int attempt = 0; done < count && attempt < 16; ++attempt) {
            const int n =
                ::sendmmsg(fd, messages + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    // The rest (a full socket, or sends already waiting) goes through the loop's queue.
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i >= done && udpClient) {
            udpClient->SendUV(peerAddress, queuedBytes.data() + at, queuedLengths[i]);
        }
        at += queuedLengths[i];
    }
    queuedBytes.clear();
    queuedLengths.clear();
}

int8_t LWTCPClient::ptcp_connected(void* arg, tcp_pcb*, int8_t err) {
    auto* self = static_cast<LWTCPClient*>(arg);
    if (self == nullptr || err != ERR_OK) {
        return err;
    }
    auto token = self->alive;
    self->EnableReading();
    if (*token && self->connectedCallback) {
        auto callback = self->connectedCallback;
        callback(self);
    }
    return err;
}

int8_t LWTCPClient::ptcp_accept(void* arg, tcp_pcb*, int8_t) {
    auto* self = static_cast<LWTCPClient*>(arg);
    if (self != nullptr && self->acceptedCallback) {
        auto callback = self->acceptedCallback;
        callback(self);
    }
    return ERR_OK;
}

int8_t LWTCPClient::ptcp_recv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t) {
    auto* self = static_cast<LWTCPClient*>(arg);
    if (self == nullptr) {
        buf_free(p);
        return ERR_OK;
    }
    auto token = self->alive;
    if (p == nullptr) {
        // The peer sent FIN. The connection is not closed here.
        self->DisableReading();
        if (*token) {
            self->notifyDisconnect();
        }
        return ERR_OK;
    }
    for (const pbuf* q = p; q != nullptr && *token; q = buf_next(q)) {
        const auto* bytes = static_cast<const char*>(buf_payload(q));
        const uint16_t length = buf_len(q);
        if (length == 0) {
            continue;
        }
        if (!self->readingEnabled) {
            // Held, and its window kept back until it is delivered: the peer slows down instead
            // of this buffer growing beyond one receive window.
            self->heldBuffer.append(bytes, length);
            continue;
        }
        if (self->heldBuffer.readable() > 0) {
            self->deliverHeld();
            if (!*token || !self->readingEnabled) {
                if (*token) {
                    self->heldBuffer.append(bytes, length);
                }
                continue;
            }
        }
        tcp_recved(pcb, length);
        self->dealwithIncomingData(self, bytes, length);
    }
    buf_free(p);
    return ERR_OK;
}

void LWTCPClient::err_tcp(void* arg, int8_t err) {
    auto* self = static_cast<LWTCPClient*>(arg);
    if (self == nullptr) {
        return;
    }
    WriteLog(2, "[LWTCPClient][err_tcp] connection to %s ended, error %d",
             self->peerAddress.printIPAddress(), err);
    auto token = self->alive;
    self->DisableReading();
    if (*token) {
        self->notifyDisconnect();
    }
}

int8_t LWTCPClient::continue_sent(void* arg, tcp_pcb*, uint16_t) {
    auto* self = static_cast<LWTCPClient*>(arg);
    if (self != nullptr) {
        self->flush_buffer();
    }
    return ERR_OK;
}
