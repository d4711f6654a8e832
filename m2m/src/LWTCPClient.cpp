#include "LWTCPClient.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
        // The waiting bytes move to the front only when that makes room and they are fewer than
        // the bytes consumed before them (each byte moves at most once per its length consumed);
        // otherwise the buffer doubles. A queue that stays long (a writer ahead of the engine)
        // would else be moved for nearly every append.
        const size_t n = readable();
        const size_t consumed = read_ - kHeadRoom;
        if (bytes_.size() - write_ + consumed >= length && n <= consumed) {
            std::memmove(bytes_.data() + kHeadRoom, bytes_.data() + read_, n);
            read_ = kHeadRoom;
            write_ = kHeadRoom + n;
        } else {
            bytes_.resize(std::max(write_ + length, 2 * bytes_.size()));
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
    // Nothing waiting before them: the engine takes what it can straight from the caller, and
    // only the rest is kept.
    size_t taken = 0;
    if (tuned_ && sendBuffer.readable() == 0 && tcpPcb != nullptr &&
        (tcpPcb->state == ESTABLISHED || tcpPcb->state == CLOSE_WAIT)) {
        clock();
        taken = writeToEngine(data, static_cast<size_t>(length));
        if (taken > 0) {
            tcp_output(tcpPcb);
        }
    }
    sendBuffer.append(data + taken, static_cast<size_t>(length) - taken);
    flush_buffer();
}

size_t LWTCPClient::writeToEngine(const char* data, size_t length) {
    // A tuned connection takes large pieces; the bytes wait until a whole piece fits (or the
    // rest does): with megabytes queued, a small write per acknowledgement would only cost time.
    const size_t chunk = tuned_ ? size_t{0xFFFF} : size_t{kWriteChunk};
    size_t taken = 0;
    while (taken < length && tcpPcb->snd_buf > 0 &&
           (!tuned_ || tcpPcb->snd_buf >= std::min(length - taken, chunk))) {
        const auto n =
            static_cast<uint16_t>(std::min<size_t>({length - taken, tcpPcb->snd_buf, chunk}));
        if (tcp_write(tcpPcb, data + taken, n, TCP_WRITE_FLAG_COPY) != ERR_OK) {
            break;
        }
        taken += n;
    }
    return taken;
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
        tickTimer->start(tickPeriodMs, tickPeriodMs);
    }
}

unsigned LWTCPClient::ticksPeriodMs() const {
    if (!tuned_ || !udpClient || tcpPcb == nullptr || tcpPcb->unacked == nullptr) {
        return 0;
    }
    // While the model looks for the path's rate or losses are recovered, every acknowledgement
    // counts at once.
    const tcp_path_info path = tcp_path(tcpPcb);
    if (path.min_rtt_us < kTickReadMinRttUs || !path.steady) {
        return 0;
    }
    // About kSegmentsPerTick segments a tick at the path's rate, at most an eighth of the round
    // trip and kMostTickMs.
    const double most = std::min<double>(kMostTickMs, path.min_rtt_us / 8000.0);
    double ms = 1;
    if (path.bottleneck_bps > 0) {
        ms = kSegmentsPerTick * static_cast<double>(tcpPcb->mss) / path.bottleneck_bps * 1000;
    }
    return static_cast<unsigned>(std::lround(std::clamp(ms, 1.0, std::max(1.0, most))));
}

void LWTCPClient::setTickPeriod(unsigned ms) {
    if (ms == tickPeriodMs) {
        return;
    }
    tickPeriodMs = ms;
    // A tick a millisecond late must not cost the interval's rate: the budget holds a little
    // more than one interval.
    tcp_pacing_burst(tcpPcb, ms <= 1 ? 0 : (ms + 2) * 1000);
    if (tickTimer->isStarted()) {
        tickTimer->start(ms, ms);
    }
}

void LWTCPClient::readFromLoop() {
    if (readingOnTicks) {
        readingOnTicks = false;
        udpClient->EnableReading();
    }
    setTickPeriod(1);
}

void LWTCPClient::onTime() {
    auto token = alive;
    // Sending over a long path: what arrived since the last tick (acknowledgements, mostly) is
    // read here, all at once, instead of the loop waking for each datagram. A millisecond is
    // little against the round trip; the loop then wakes once a tick, and what the
    // acknowledgements let go leaves together.
    // The ticks then come as often as it takes to send about kSegmentsPerTick segments each
    // (the pacing lets each tick send its interval's worth), so that each wake sends a burst.
    if (const unsigned period = ticksPeriodMs(); period > 0) {
        if (!readingOnTicks) {
            readingOnTicks = true;
            udpClient->DisableReading();
        }
        setTickPeriod(period);
        udpClient->ReadWaiting(kMostReadPerTick);
        if (!*token) {
            return;
        }
    } else {
        readFromLoop();
    }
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
        readFromLoop();
        tickTimer->stop();
    }
}

void LWTCPClient::flush_buffer(bool sendNow) {
    if (tcpPcb != nullptr) {
        clock();
        // A tuned connection takes large pieces and sends them at once (as far as its window and
        // pacing allow; the rest goes with the acknowledgements and the timer).
        const size_t taken = writeToEngine(sendBuffer.readPtr(), sendBuffer.readable());
        sendBuffer.consume(taken);
        const bool wrote = taken > 0;
        // Untuned, nothing is sent here: the engine sends at its next slow tick or
        // acknowledgement.
        if (tuned_ && wrote) {
            tcp_output(tcpPcb);
        }
        // Before the marks' callbacks, which may destroy this object (its destructor sends what
        // is queued, too). Inside the engine's input the segments wait for the input's end, or
        // the batch's, and leave with the rest.
        if (sendNow) {
            sendQueuedDatagrams();
        }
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

namespace {

// A run of equal datagrams (the last may be shorter) leaves as one segmented send: the kernel
// cuts it into the same datagrams, each with its own headers, after one pass through the stack.
constexpr size_t kMostSegments = 64;               // the kernel's limit per segmented send
constexpr size_t kMostSegmentedBytes = 63 * 1024;  // below IP's 64 KiB with headers

bool refusesSegmenting(int error) {
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

void LWTCPClient::sendQueuedDatagrams() {
    const size_t count = queuedLengths.size();
    if (count == 0) {
        return;
    }
    size_t done = 0;  // datagrams that left
    uv_os_fd_t fd = -1;
    // Straight to the socket when the loop has no sends of ours queued before them (their order
    // is kept), as many as it takes now.
    if (udpClient && uv_udp_get_send_queue_count(udpClient->handle()) == 0 &&
        uv_fileno(reinterpret_cast<uv_handle_t*>(udpClient->handle()), &fd) == 0) {
        mmsghdr messages[kMostQueued];
        iovec pieces[kMostQueued];
        size_t firstOf[kMostQueued + 1];  // message i carries datagrams firstOf[i] .. firstOf[i+1]
        alignas(cmsghdr) char controls[kMostQueued][CMSG_SPACE(sizeof(uint16_t))];
        const sockaddr* to = peerAddress.getSockAddr();
        const socklen_t toLength =
            to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::vector<size_t>& offsets = queuedOffsets;
        offsets.resize(count + 1);
        offsets[0] = 0;
        for (size_t i = 0; i < count; ++i) {
            offsets[i + 1] = offsets[i] + queuedLengths[i];
        }
        for (int attempt = 0; done < count && attempt < 16; ++attempt) {
            // The messages for what is left: runs of equal datagrams, one message each.
            size_t m = 0;
            for (size_t i = done; i < count; ++m) {
                const uint32_t size = queuedLengths[i];
                size_t j = i + 1;
                if (segmenting) {
                    while (j < count && j - i < kMostSegments &&
                           offsets[j + 1] - offsets[i] <= kMostSegmentedBytes &&
                           queuedLengths[j] <= size && queuedLengths[j - 1] == size) {
                        ++j;
                    }
                }
                firstOf[m] = i;
                pieces[m].iov_base = queuedBytes.data() + offsets[i];
                pieces[m].iov_len = offsets[j] - offsets[i];
                messages[m] = mmsghdr{};
                msghdr& h = messages[m].msg_hdr;
                h.msg_name = const_cast<sockaddr*>(to);
                h.msg_namelen = toLength;
                h.msg_iov = &pieces[m];
                h.msg_iovlen = 1;
                if (j - i > 1) {
                    h.msg_control = controls[m];
                    h.msg_controllen = sizeof controls[m];
                    cmsghdr* c = CMSG_FIRSTHDR(&h);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto segment = static_cast<uint16_t>(size);
                    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
                }
                i = j;
            }
            firstOf[m] = count;
            const int n = ::sendmmsg(fd, messages, static_cast<unsigned>(m), MSG_DONTWAIT);
            if (n > 0) {
                done = firstOf[n];
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A path without the offload refuses segmented sends: one datagram per message from
            // now on.
            if (n < 0 && segmenting && firstOf[1] - firstOf[0] > 1 && refusesSegmenting(errno)) {
                segmenting = false;
                continue;
            }
            break;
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
        // Only the engine's input runs this; the caller sends what it queued afterwards.
        self->flush_buffer(false);
    }
    return ERR_OK;
}
