#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "BaseReliableClient.h"
#include "InetAddress.h"

class CUDPClient;
class Timer;
struct pbuf;
namespace lwtcp {
struct tcp_pcb;
}

// The reliable stream of the STUN-over-UDP path: a BaseReliableClient over one connection of the
// user-space TCP engine (lwip/src/core/tcp.h), whose segments travel one per UDP datagram, with
// nothing added, to peerAddress (whatever address a datagram came from). One side connects, the
// other listens; both run this class. To the tunnel it is a stream like CTCPClient: frames go in
// through SendUVImpl (SendBasePacket) and come out through packetCallback.
//
// Ownership: the object owns the engine connection, the punched UDP socket and its 1 ms timer
// (which runs only while there is something for it to do: tickerRunning); its owner holds it as
// an owning pointer (it may be deleted inside any of its callbacks). Destruction sends nothing:
// the peer learns of the end from its own tunnel or time-outs.
//
// Threading: everything runs on the thread of the loop it was created on: datagrams, the timer,
// sends and every callback. Datagrams that the socket read in one system call go into the engine
// one by one; what a tuned connection sends in answer leaves together after the last of them.
// Sending steadily over a long path (a round trip of 5 ms or more, the path's rate known, no
// losses being recovered) with data in flight, the timer reads the socket instead of the loop:
// acknowledgements wait for the next tick (at most an eighth of the round trip) and the timer
// then runs every 1 to 20 ms, as long as the path's rate takes to send about 48 segments, so that
// each wake reads what came and sends a burst (segments of one size leave in one segmented send,
// which 48 full segments about fill). A wake costs much the same whatever it carries, so fewer
// wakes cost the sending end less per byte. When nothing is in flight the loop reads again, every
// 1 ms. Callbacks never run inside the call that set them up, except the write-queue marks
// (highWaterMarkCallback / lowWaterMarkCallback), which run inside SendUVImpl as well as after
// acknowledgements.
//
// Flow control: bytes given to SendUVImpl wait in sendBuffer until the engine takes them (pieces
// of at most 1,024 bytes, as many as its free send buffer holds). After each attempt: more than
// 92,160 bytes still waiting (and no room in the engine) runs highWaterMarkCallback; 92,160 or
// fewer runs lowWaterMarkCallback.
//
// Reading: readingEnabled starts false. While it is off, received bytes are held (at most one
// receive window: the engine's window is given back only when held bytes are delivered, so the
// peer slows down instead of the buffer growing); once it is on again they are delivered at the
// next tick, before newer bytes. A FIN from the peer or an engine error disables reading and
// calls disconnectCallback, once.
class LWTCPClient : public BaseReliableClient {
  public:
    static constexpr int kReportedSendBufferSize = 8192;
    static constexpr size_t kHighWaterBytes = 92160;
    static constexpr uint16_t kWriteChunk = 1024;

    // Over a new engine connection. Takes ownership of udp. When the engine cannot allocate a
    // connection the object is inert: Connect fails with -1, Listen does nothing.
    LWTCPClient(uv_loop_t* loop, CUDPClient* udp, InetAddress const& peer);
    // Over the given engine connection (may be null, see above). Takes ownership of pcb and udp;
    // replaces udp's receiveCallback.
    LWTCPClient(uv_loop_t* loop, lwtcp::tcp_pcb* pcb, CUDPClient* udp, InetAddress const& peer);
    ~LWTCPClient() override;

    int EnableReadingImpl() override;
    int DisableReadingImpl() override;
    void SendUVImpl(char* data, int length) override;
    // 8,192: what the tunnel is told; the class's own flow control uses 92,160 bytes.
    int getSendBufferSize() override;
    // Nothing: the class does its own flow control.
    void EnableFlowControl(int size) override;
    InetAddress getPeerAddress() const override;

    // Starts the handshake (the address is not used: the peer is peerAddress). The engine's
    // result: 0, -1 without a connection, -11 when not in CLOSED.
    int8_t Connect(InetAddress const& peer);
    // Waits for the peer's SYN. Set acceptedCallback right after.
    void Listen();

    // Tunes the connection for a wide-area path (before Connect or Listen): windows and send
    // buffer of up to 4 MiB, selective acknowledgements when the peer offers them too, sending
    // paced from a model of the path and driven by acknowledgements, recovery that keeps the
    // pipe full under loss (lwip/src/core/tcp.h, "Tuning for wide-area paths"). The segment
    // format stays the same, so an untuned peer still works with it. Written bytes then go to
    // the engine in pieces of up to 64 KiB and leave at once; the socket's buffers hold a window.
    // False when the connection is not new or the engine has no memory.
    bool TuneForWideArea();
    bool tuned() const { return tuned_; }

    // Bytes given to SendUVImpl that the engine has not taken yet.
    size_t pendingSendBytes() const;
    // Received bytes held while reading is disabled.
    size_t heldBytes() const;
    // The loop the object lives on.
    uv_loop_t* loop() const { return eventLoop; }
    // The engine connection (null when it could not be created).
    lwtcp::tcp_pcb* connection() const { return tcpPcb; }
    // Whether the 1 ms timer runs. It stops at a tick that finds nothing to do (the engine's
    // timer idle, nothing queued or waiting to be written, no held bytes to deliver) and starts
    // again with the next datagram, write or EnableReading that gives it something.
    bool tickerRunning() const;
    // Whether the ticks read the socket now instead of the loop (see above), and their interval.
    bool readsOnTicks() const { return readingOnTicks; }
    unsigned tickIntervalMs() const { return tickPeriodMs; }

    // A listening object's connection is established (the owner decides when to read).
    std::function<void(LWTCPClient*)> acceptedCallback;

  private:
    // A byte queue with 8 bytes of head room, shaped like the base's receive buffer.
    class ByteBuffer {
      public:
        ByteBuffer();
        void append(const char* data, size_t length);
        const char* readPtr() const { return bytes_.data() + read_; }
        size_t readable() const { return write_ - read_; }
        void consume(size_t length);
        void clear();

      private:
        static constexpr size_t kHeadRoom = 8;
        std::vector<char> bytes_;
        size_t read_ = kHeadRoom;
        size_t write_ = kHeadRoom;
    };

    static int8_t udpoutput(lwtcp::tcp_pcb* pcb, pbuf* segment);
    static int8_t ptcp_connected(void* arg, lwtcp::tcp_pcb* pcb, int8_t err);
    static int8_t ptcp_accept(void* arg, lwtcp::tcp_pcb* pcb, int8_t err);
    static int8_t ptcp_recv(void* arg, lwtcp::tcp_pcb* pcb, pbuf* p, int8_t err);
    static void err_tcp(void* arg, int8_t err);
    static int8_t continue_sent(void* arg, lwtcp::tcp_pcb* pcb, uint16_t length);

    void OnReceiveData(char const* bytes, unsigned long length, sockaddr const* sender);
    // The datagrams of one read of several were all handed to OnReceiveData.
    void OnReceiveBatchEnd();
    bool timerIdle() const;
    // Starts the timer when it is stopped and has something to do.
    void wakeTimer();
    // Gives a tuned engine connection the time before a call into it.
    void clock();
    void onTime();
    // The ticks' interval when they read the socket (see onTime), 0 when the loop reads it: a
    // tuned connection with data in flight, sending steadily on a path whose round trip is at
    // least kTickReadMinRttUs.
    unsigned ticksPeriodMs() const;
    // The timer's interval, and the engine's pacing budget for it.
    void setTickPeriod(unsigned ms);
    // The loop reads the socket again (datagrams wake it), and the timer runs every 1 ms.
    void readFromLoop();
    // Hands waiting bytes to the engine and runs the marks' callbacks; sendNow: what the engine
    // queued leaves now (false: the caller sends it, as the engine's input does when it returns).
    void flush_buffer(bool sendNow = true);
    // Hands bytes to the engine as far as its send buffer takes them (see flush_buffer); the
    // number taken.
    size_t writeToEngine(const char* data, size_t length);
    // Hands held bytes to the framing and gives their window back to the engine.
    void deliverHeld();
    // Tuned: the segments one call into the engine makes are queued and leave together when it
    // returns (one system call for many datagrams instead of one each).
    void queueDatagram(const pbuf* segment);
    void sendQueuedDatagrams();

    uv_loop_t* eventLoop;
    lwtcp::tcp_pcb* tcpPcb;
    std::unique_ptr<CUDPClient> udpClient;
    std::unique_ptr<Timer> tickTimer;
    InetAddress peerAddress;
    ByteBuffer sendBuffer;
    ByteBuffer heldBuffer;
    std::vector<char> datagram;                // one outgoing segment, made contiguous
    static constexpr size_t kMostQueued = 64;  // datagrams sent together at most
    std::vector<char> queuedBytes;             // tuned: segments waiting to be sent, in order
    std::vector<uint32_t> queuedLengths;
    std::vector<size_t> queuedOffsets;  // where each queued segment starts, while sending
    // Runs of equal segments leave as one segmented send (UDP_SEGMENT) until the socket's path
    // refuses one.
    bool segmenting = true;
    bool tuned_ = false;
    static constexpr uint32_t kTickReadMinRttUs = 5000;
    static constexpr size_t kMostReadPerTick = 1024;
    static constexpr unsigned kSegmentsPerTick = 48;
    static constexpr unsigned kMostTickMs = 20;
    bool readingOnTicks = false;  // the loop does not read the socket: the ticks do
    unsigned tickPeriodMs = 1;
};
