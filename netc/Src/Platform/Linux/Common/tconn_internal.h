// Private layout of the connection manager and its connections, shared by tconn_manager.cpp
// (the manager and its thread) and tconnection.cpp (the connection operations).
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "WakeEvent.h"
#include "netc/Include/tconn_manager.h"

namespace netc {

struct LinuxConnMgr;

// Setup callbacks waiting for the thread to deliver them.
enum class PendingEvent : uint8_t { None, Connected, SetupFailed };

// A connection's place in its manager's list: active, or destroyed by its owner and waiting for
// the thread to drop the list's reference.
enum class EntryState : uint8_t { Active = 1, Destroyed = 2 };

// A connection's time-to-live before its owner sets one: the socket's (the system's) default.
constexpr int kSocketTtl = -1;

struct LinuxTConnection : TConnection {
    LinuxConnMgr* manager = nullptr;
    int32_t type = TCONN_TYPE_UDP;
    int32_t role = TCONN_ROLE_CLIENT;
    int32_t options = 0;

    // Set by setup before the socket is watched; closed by the release. acceptedFd is written by
    // the thread when a connection is accepted and read by senders.
    std::atomic<int> fd{-1};
    std::atomic<int> acceptedFd{-1};
    int family = AF_UNSPEC;

    std::atomic<int32_t> state{TCONN_STATE_CREATED};
    std::atomic<int32_t> receiveSize{TCONN_BUFFER_SIZE};
    std::atomic<int32_t> hold{0};

    // Guarded by the manager's lock.
    EntryState entryState = EntryState::Active;
    bool watchRead = false;      // the socket: datagrams, stream bytes or incoming connections
    bool watchConnect = false;   // the socket: a connect in progress
    bool watchAccepted = false;  // the accepted socket: stream bytes
    PendingEvent pending = PendingEvent::None;
    int32_t pendingKind = 0;

    // Guarded by fieldLock: callbacks, the peer and the local address.
    std::mutex fieldLock;
    TConnRecvCallback recvCallback = nullptr;
    void* recvUser = nullptr;
    TConnErrorCallback errorCallback = nullptr;
    void* errorUser = nullptr;
    TConnConnectedCallback connectedCallback = nullptr;
    void* connectedUser = nullptr;
    TConnSetupFailCallback failedCallback = nullptr;
    void* failedUser = nullptr;
    sockaddr_storage peer{};
    sockaddr_storage local{};

    // Guarded by sendLock: the UDP destination and the TCP bytes not yet taken by the kernel.
    std::mutex sendLock;
    sockaddr_storage destination{};
    // The IPv4 time-to-live the socket sends with (kSocketTtl until setTTL sets one), and the
    // socket's default, read at the first setTTL (kSocketTtl until then, or when unreadable).
    int ttl = kSocketTtl;
    int socketTtl = kSocketTtl;
    std::vector<uint8_t> sendQueue;
    size_t sendQueueOffset = 0;
    std::atomic<bool> sendPending{false};
    bool corked = false;  // the thread is reading: sends wait in the queue until it has done
    // UDP: the datagrams sent while corked or batched, back to back in datagramBytes, each with its
    // destination and the time-to-live the socket had when it was sent (which it leaves with);
    // they leave together when the thread's wake ends.
    struct QueuedDatagram {
        sockaddr_storage to;
        uint32_t length;
        int ttl;
    };
    std::vector<uint8_t> datagramBytes;
    std::vector<QueuedDatagram> datagrams;
    bool segmentOff = false;  // the socket refused segmentation offload once: not tried again
    int batches = 0;          // send batches of threads that hold datagrams here (DatagramBatch.h)

    // Used by the thread only (and by holdPartial/holdTail from its receive callback).
    int64_t held = 0;
    uint8_t buffer[TCONN_BUFFER_SIZE] = {};
    // Used by the thread only. TCP: what one system call read of the stream beyond what the
    // receive size asked for, served to the reads that follow (ahead[aheadBegin, aheadEnd); a
    // connection is set up once and carries one stream). UDP: the datagrams one system call
    // read, delivered one by one.
    std::vector<uint8_t> ahead;
    size_t aheadBegin = 0;
    size_t aheadEnd = 0;
    // Used by the thread only: the peer the receive callback was last given, as text: datagrams
    // mostly come from one sender, which is formatted once.
    sockaddr_storage namedPeer{};
    char namedPeerText[PFM_ADDRSTRLEN] = {};
    uint16_t namedPeerPort = 0;
};

struct LinuxConnMgr : TConnManager {
    std::mutex lock;  // the list, every connection's watch flags, entry state and pending event
    std::vector<LinuxTConnection*> connections;
    TConnBreakTimeCallback breakCallback = nullptr;
    void* breakUser = nullptr;

    WakeEvent wake;
    pthread_t thread{};
    std::atomic<bool> stop{false};
    std::atomic<bool> releaseOnThread{false};
    std::atomic<uint32_t> waitMs{50};
    uint32_t readsThisWake = 0;  // datagrams read in the thread's current wake (tconnection.cpp)
    bool readsCapped = false;    // a socket of this wake had more than a wake reads
};

// Thread-side handlers of a connection's events (tconnection.cpp), called by the manager's
// thread without its lock.
void connectionReadable(LinuxTConnection* c);
void connectionAcceptedReadable(LinuxTConnection* c);
void connectionConnectDone(LinuxTConnection* c);
void connectionFlush(LinuxTConnection* c);
// Delivers a deferred setup callback.
void connectionDeliver(LinuxTConnection* c, PendingEvent event, int32_t kind);
// The descriptor that carries a TCP connection's data (the accepted one in the bind role).
int connectionDataFd(const LinuxTConnection* c);
// A new connection with the given manager, type, role and options (count 0).
LinuxTConnection* connectionNew(LinuxConnMgr* manager, int32_t type, int32_t role, int32_t options);
// Queues a setup callback for the thread and wakes it (takes the manager's lock).
void managerPost(LinuxConnMgr* manager, LinuxTConnection* c, PendingEvent event, int32_t kind);
// How long the connection thread pauses after a wake that read `reads` datagrams, gapUs after the
// last wake that read any (which was followed by a pause of lastPauseUs); 0: no pause. capped: a
// socket had more than one wake reads.
uint64_t moderationPauseUs(uint64_t gapUs, uint32_t reads, uint64_t lastPauseUs, bool capped);
// Test seam: one TCP read that yields data (as much of it as the receive size and the buffer
// take) as if the socket had delivered it; runs the receive callback like a real read. Returns
// the bytes taken. Call it on one thread only, with no socket set up on the connection.
int32_t connectionInject(TConnection* connection, const uint8_t* data, int32_t length);
// Runs f under the manager's lock.
template <typename F>
void underManagerLock(LinuxConnMgr* manager, F&& f) {
    std::lock_guard<std::mutex> guard(manager->lock);
    f();
}

}  // namespace netc
