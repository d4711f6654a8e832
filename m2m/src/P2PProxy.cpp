/*
 * Carries local TCP connections over one tunnel, in both directions. A listener accepts a
 * connection, gives it a request ID and announces it to the peer, which opens a matching
 * connection to a service on its own loopback address; after that, packets are routed by header
 * type and request ID. Connections accepted here are kept in listeningSide, those opened for the
 * peer in serviceSide. Flow control works both ways: a full tunnel pauses local reading, and a
 * blocked local socket pauses receiving from the tunnel. Apart from the service port map, the
 * state has no lock, so calls belong on the loop's thread.
 */
#include "P2PProxy.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "WriteLog.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Two ports of 2 bytes each plus a 4-byte request ID.
constexpr unsigned long kOnAccessLength = 8;

std::mutex gServicePortMapLock;
// Shared by every proxy in the process, which is why it has a lock while the members do not.
std::vector<std::pair<uint16_t, uint16_t>> gServicePortMap;  // guarded by gServicePortMapLock

P2PResultValue result(int32_t code) {
    P2PResultValue value;
    value.code = code;
    return value;
}

}  // namespace

// Takes ownership of the tunnel and hooks into it. The handlers capture this, so the tunnel must
// not outlive the proxy; the destructor releases it before the lists they use.
CP2PProxy::CP2PProxy(uv_loop_t* loop_, ConnTunnel* tunnel_,
                     std::function<void(const BaseReliableClient*)> onTunnelDisconnect)
    : loop(loop_), tunnel(tunnel_) {
    mappings.max_load_factor(1.0f);
    reapTimer = std::make_unique<Timer>(loop);
    reapTimer->onExpire = [this] { graveyard.clear(); };
    stallWatch = std::make_unique<Timer>(loop);
    stallWatch->onExpire = [this] { checkStalls(); };
    tunnel->setDisconnectHandler(std::move(onTunnelDisconnect));
    tunnel->dataHandler = [this](const ReqInfoHeader& header, const uint8_t* data, size_t length) {
        DealRcvPacketCMD(header, data, length);
    };
    tunnel->onAccessHandler = [this](const CBasePacket& packet) { OnRemoteListenerAccess(packet); };
    // Without a stream no water mark callbacks are set. With one, the high mark pauses local
    // reading and the low mark lets it go on.
    if (BaseReliableClient* stream = tunnel->getStream()) {
        stream->highWaterMarkCallback = [this] { DisableRegReading(); };
        stream->lowWaterMarkCallback = [this] { EnablleRegReading(); };
    }
}

CP2PProxy::~CP2PProxy() {
    // Must come first: connections torn down below may still call SendByTunnel or
    // OnConnectionBlocked, and the latter would use stallWatch after it is gone. With the flag set
    // both return at once.
    destroying = true;
    stallWatch.reset();
    reapTimer.reset();
    graveyard.clear();
    retiring.clear();
    tunnel.reset();
    listeners.clear();
    listeningSide.clear();
    mappings.clear();
    serviceSide.clear();
}

P2PResultValue CP2PProxy::CreatePortMapping(uint16_t localPort, uint16_t remotePort,
                                            uint16_t* boundPort) {
    if (localPort != 0 && mappings.count(localPort) != 0) {
        return result(P2P_HOST_PORT_USED);
    }
    auto listener = std::make_unique<CTCPListener>();
    if (!listener->InitListenerUV(loop, InetAddress(kLoopback, localPort))) {
        WriteLog(0, "[CP2PProxy][CreatePortMapping] cannot listen on %s:%u", kLoopback,
                 static_cast<unsigned>(localPort));
        return result(P2P_HOST_PORT_USED);
    }
    // For localPort 0 the system picks the port, so the real one is read back. If it picks 50123,
    // the mapping is stored under 50123 and boundPort receives that number.
    const uint16_t port = listener->getListenPort();
    if (mappings.count(port) != 0) {
        return result(P2P_HOST_PORT_USED);
    }
    listener->acceptCallback = [this](std::unique_ptr<CTCPClient> client, unsigned short port_) {
        OnListenerAccess(std::move(client), port_);
    };
    listeners.push_back(std::move(listener));
    mappings[port] = remotePort;
    if (boundPort != nullptr) {
        *boundPort = port;
    }
    return result(P2P_SUCCESS);
}

// Ends listening only. Connections already accepted stay in listeningSide and go on working,
// because DealRcvPacketCMD looks there before it consults the mappings.
P2PResultValue CP2PProxy::DeletePortMapping(uint16_t localPort) {
    auto mapping = mappings.find(localPort);
    if (mapping == mappings.end()) {
        return result(P2P_HOST_PORT_NOT_MAPPED);
    }
    mappings.erase(mapping);
    auto it = std::find_if(listeners.begin(), listeners.end(),
                           [localPort](const auto& l) { return l->getListenPort() == localPort; });
    if (it == listeners.end()) {
        return result(P2P_HOST_PORT_NOT_LISTENED);
    }
    listeners.erase(it);
    return result(P2P_SUCCESS);
}

void CP2PProxy::OnListenerAccess(std::unique_ptr<CTCPClient> client, uint16_t localPort) {
    auto mapping = mappings.find(localPort);
    if (mapping == mappings.end()) {
        WriteLog(0,
                 "[CP2PProxy][OnListenerAccess] err: Listened Port %d does not exist in mapping "
                 "list.",
                 localPort);
        return;  // the accepted connection closes with client
    }
    const uint16_t remotePort = mapping->second;
    // IDs must keep rising: the peer ignores an announcement whose ID is not above the highest it
    // has seen.
    const int32_t reqId = nextRequestId++;
    listeningSide.push_back(std::make_unique<CReqInfo>(reqId, std::move(client), kReqInfoListening,
                                                       localPort, remotePort, this));
    // Written before anything read from the new connection: the peer learns of it first.
    SendTunnelOnAccess(localPort, remotePort, reqId);
}

// Writes the fields low byte first, the layout OnRemoteListenerAccess reads. Local port 8080
// (0x1F90), remote port 80 and ID 1 give the bytes 90 1F 50 00 01 00 00 00.
void CP2PProxy::SendTunnelOnAccess(uint16_t localPort, uint16_t remotePort, int32_t reqId) {
    unsigned char payload[kOnAccessLength];
    payload[0] = static_cast<unsigned char>(localPort);
    payload[1] = static_cast<unsigned char>(localPort >> 8);
    payload[2] = static_cast<unsigned char>(remotePort);
    payload[3] = static_cast<unsigned char>(remotePort >> 8);
    const auto id = static_cast<uint32_t>(reqId);
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<unsigned char>(id >> (8 * i));
    }
    tunnel->SendPlain(PACKET_CMD_ONACCESS, reinterpret_cast<const char*>(payload), kOnAccessLength);
}

void CP2PProxy::OnRemoteListenerAccess(const CBasePacket& packet) {
    if (packet.GetLength() != static_cast<int>(kOnAccessLength) || packet.GetData() == nullptr) {
        WriteLog(0, "[CP2PProxy][OnRemoteListenerAccess] bad payload length %d, dropped",
                 packet.GetLength());
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(packet.GetData());
    // Both names are from the peer's point of view: localPort is the port it listens on,
    // remotePort the service port on this machine. Hence the swapped order in the calls below.
    const auto localPort = static_cast<uint16_t>(p[0] | (p[1] << 8));
    const auto remotePort = static_cast<uint16_t>(p[2] | (p[3] << 8));
    const auto reqId = static_cast<int32_t>(
        static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) |
        (static_cast<uint32_t>(p[6]) << 16) | (static_cast<uint32_t>(p[7]) << 24));
    if (findIn(serviceSide, reqId) != nullptr) {
        WriteLog(2, "[CP2PProxy][OnRemoteListenerAccess] CReqInfo exists already.");
        return;
    }
    if (reqId <= highestRemoteId) {
        WriteLog(2, "[CP2PProxy][OnRemoteListenerAccess] request %d has already ended, ignored",
                 reqId);
        return;
    }
    // Recorded before the role check, so that later data for a refused ID is dropped as ended and
    // does not cause another refusal.
    highestRemoteId = reqId;
    if (refusesRemoteAccess()) {
        refuseRemote(reqId, remotePort, localPort);
        return;
    }
    openServiceConnection(reqId, remotePort, localPort);
}

// Replaces the whole map. Connections that are already open keep their target; the new map counts
// from the next one opened.
void CP2PProxy::setServicePortMap(const std::vector<std::pair<uint16_t, uint16_t>>& map) {
    std::lock_guard lock(gServicePortMapLock);
    gServicePortMap = map;
}

uint16_t CP2PProxy::mappedServicePort(uint16_t servicePort) {
    std::lock_guard lock(gServicePortMapLock);
    // The first match wins and its result is not looked up again: with 80 to 8080 and 8080 to
    // 9000, port 80 leads to 8080. A port without an entry is returned unchanged.
    for (const auto& [from, to] : gServicePortMap) {
        if (from == servicePort) {
            return to;
        }
    }
    return servicePort;
}

CReqInfo* CP2PProxy::openServiceConnection(int32_t reqId, uint16_t servicePort, uint16_t peerPort) {
    // The connection keeps the asked port in its headers: only the socket goes elsewhere.
    const InetAddress target(kLoopback, mappedServicePort(servicePort));
    auto info = std::make_unique<CReqInfo>(reqId, loop, target, kReqInfoService, servicePort,
                                           peerPort, this);
    if (info->getClient() == nullptr) {
        return nullptr;  // no socket at all: the peer has been told the connection is closed
    }
    serviceSide.push_back(std::move(info));
    return serviceSide.back().get();
}

// Answers as a service-side connection that has just closed, with the service port as own port, so
// the peer can match the reply to the connection it accepted.
void CP2PProxy::refuseRemote(int32_t reqId, uint16_t servicePort, uint16_t peerPort) {
    WriteLog(0,
             "[CP2PProxy] the peer asked to open 127.0.0.1:%u (request %d): refused in the "
             "client role",
             static_cast<unsigned>(servicePort), reqId);
    SendByTunnel(ReqInfoHeader::make(reqId, kReqInfoClosed, kReqInfoService, servicePort, peerPort),
                 nullptr, 0);
}

// Completes the closing exchange for a connection no longer known here, so the peer is not left
// waiting. Closed is answered with CloseAcked and CloseAcked with CloseFinal, where the exchange
// ends.
void CP2PProxy::answerUnknownClose(const ReqInfoHeader& header) {
    int32_t answer = 0;
    if (header.seq == kReqInfoClosed) {
        answer = kReqInfoCloseAcked;
    } else if (header.seq == kReqInfoCloseAcked) {
        answer = kReqInfoCloseFinal;
    } else {
        return;  // -3 needs no answer
    }
    // The reply comes from the opposite end, so type and ports are turned round: a close from
    // listening port 5000 to service port 80 is answered as service port 80 to port 5000.
    const uint16_t type = header.type == kReqInfoListening ? kReqInfoService : kReqInfoListening;
    const ReqInfoHeader reply =
        ReqInfoHeader::make(header.reqId, answer, type, header.peerPort, header.ownPort);
    SendByTunnel(reply, nullptr, 0);
}

static bool isCloseCode(int32_t seq) {
    return seq == kReqInfoClosed || seq == kReqInfoCloseAcked || seq == kReqInfoCloseFinal;
}

// Routes one tunnel packet. The header describes the sender: a service-type packet belongs to a
// connection accepted here, a listening-type packet to one opened here for the peer.
void CP2PProxy::DealRcvPacketCMD(const ReqInfoHeader& header, const uint8_t* data, size_t length) {
    const uint16_t from = header.ownPort;
    const uint16_t to = header.peerPort;
    const int32_t id = header.reqId;
    if (header.type == kReqInfoService) {
        // A connection accepted here keeps its ports even after its mapping was deleted.
        CReqInfo* info = findIn(listeningSide, id);
        if (info != nullptr && info->getOwnPort() == to && info->getPeerPort() == from) {
            info->DealWithDataInfo(header.seq, data, length);
            return;
        }
        auto mapping = mappings.find(to);
        if (mapping == mappings.end()) {
            WriteLog(0, "[CP2PProxy][DealRcvPacketCMD] client port %d not in mapping list", to);
            return;
        }
        // Reached with info set only when the ID is known but its ports differ from the header;
        // such a packet is dropped even if the mapping itself fits.
        if (mapping->second != from || info != nullptr) {
            WriteLog(0,
                     "[CP2PProxy][DealRcvPacketCMD] package port mapping does not match. "
                     "type:FROMSERVICE, FromPort:%d, ToPort:%d, service port:%d, client port:%d",
                     from, to, mapping->second, to);
            return;
        }
        // The ports fit but the connection is gone. A close still gets its answer, while data is
        // dropped.
        if (isCloseCode(header.seq)) {
            answerUnknownClose(header);
        }
        return;
    }
    if (header.type == kReqInfoListening) {
        CReqInfo* info = findIn(serviceSide, id);
        if (info == nullptr) {
            if (isCloseCode(header.seq)) {
                // A close never opens a connection.
                answerUnknownClose(header);
                return;
            }
            if (id <= highestRemoteId) {
                // Data for a connection that has already ended here: writing it into a fresh
                // connection would hand the service a stream without its beginning.
                WriteLog(2, "[CP2PProxy][DealRcvPacketCMD] data for ended request %d dropped", id);
                return;
            }
            // Data with a new ID opens the connection just as an announcement would, so the ID is
            // recorded here as well.
            highestRemoteId = id;
            if (refusesRemoteAccess()) {
                refuseRemote(id, to, from);
                return;
            }
            WriteLog(2, "[CP2PProxy][DealRcvPacketCMD] CReqInfo does not exit.");
            info = openServiceConnection(id, to, from);
        }
        // Still null when no socket could be made; the data is then dropped.
        if (info != nullptr) {
            info->DealWithDataInfo(header.seq, data, length);
        }
        return;
    }
    WriteLog(0, "[CP2PProxy][DealRcvPacketCMD] Packet type is irregular: %d", header.type);
}

// Pauses the connections that take more than an equal share of the send buffer. With a size of
// 1000000 and 4 connections the quota is 250000, so a counter of 250001 pauses and 250000 reads
// on. The zero check above the division is needed because the lists may be empty.
void CP2PProxy::DisableRegReading() {
    const size_t count = serviceSide.size() + listeningSide.size();
    if (count == 0) {
        return;
    }
    const int quota = tunnel->getSendBufferSize() / static_cast<int>(count);
    for (auto* list : {&serviceSide, &listeningSide}) {
        for (auto& info : *list) {
            if (info->getByteCounter() > quota) {
                info->pauseReading();
            }
        }
    }
}

// Resumes every connection, including those DisableRegReading left alone, so resumeReading has to
// accept one that is not paused.
void CP2PProxy::EnablleRegReading() {
    for (auto* list : {&serviceSide, &listeningSide}) {
        for (auto& info : *list) {
            info->resumeReading();
        }
    }
}

// Takes a connection out of routing but keeps it alive through retire. Its ID is no longer found
// afterwards, and late packets take the paths for unknown requests. A pointer in neither list is
// ignored.
void CP2PProxy::RemoveRegInfo(CReqInfo* info) {
    for (auto* list : {&serviceSide, &listeningSide}) {
        auto it = std::find_if(list->begin(), list->end(),
                               [info](const auto& entry) { return entry.get() == info; });
        if (it != list->end()) {
            std::unique_ptr<CReqInfo> owned = std::move(*it);
            list->erase(it);
            retire(std::move(owned));
            return;
        }
    }
}

void CP2PProxy::retire(std::unique_ptr<CReqInfo> info) {
    CReqInfo* raw = info.get();
    // Stored before raw->retire is called, so the callback finds the entry even if it runs
    // immediately.
    retiring.push_back(std::move(info));
    raw->retire([this](CReqInfo* done) {
        auto it = std::find_if(retiring.begin(), retiring.end(),
                               [done](const auto& entry) { return entry.get() == done; });
        if (it == retiring.end()) {
            return;
        }
        // Destroyed on the next pass: this runs inside a callback of its socket or timer.
        graveyard.push_back(std::move(*it));
        retiring.erase(it);
        reapTimer->start(0, 0);
    });
}

void CP2PProxy::SendByTunnel(const ReqInfoHeader& header, const char* data, int length) {
    if (destroying || !tunnel) {
        return;
    }
    // The stream's high mark callback runs a loop turn later, while the local sockets would go
    // on feeding the tunnel meanwhile: the connections above their share stop reading now.
    if (tunnel->SendByTunnel(header, data, length)) {
        DisableRegReading();
    }
}

void CP2PProxy::SendByTunnel(const ReqInfoHeader* headers, const char* const* data,
                             const int* lengths, int n) {
    if (destroying || !tunnel) {
        return;
    }
    // The whole batch goes to the tunnel in one call, and the shares are checked once after it.
    if (tunnel->SendByTunnel(headers, data, lengths, n)) {
        DisableRegReading();
    }
}

// Counts the connections whose local side is blocked. The tunnel is shared, so one blocked
// connection stops receiving for all: with two blocked, the first release leaves the count at 1
// and receiving paused, and the second resumes it. Each connection must report a change once, not
// repeat its state.
void CP2PProxy::OnConnectionBlocked(bool blocked) {
    if (destroying || !tunnel) {
        return;
    }
    blockedConnections += blocked ? 1 : -1;
    if (blockedConnections < 0) {
        blockedConnections = 0;
    }
    if (blockedConnections > 0) {
        if (!stallWatch->isStarted()) {
            // Checks four times per limit but at most every 10 ms: a limit of 20000 gives 5000, a
            // limit of 20 gives 10. A running timer is not restarted, since each newly blocked
            // connection would otherwise postpone the check.
            const uint64_t period = std::max<uint64_t>(10, stallLimitMs / 4);
            stallWatch->start(period, period);
        }
        tunnel->pauseReceiving();
    } else {
        stallWatch->stop();
        tunnel->resumeReceiving();
    }
}

// Gives up connections blocked beyond the limit, so that one stuck local program cannot hold the
// tunnel for good.
void CP2PProxy::checkStalls() {
    const uint64_t now = uv_now(loop);
    std::vector<CReqInfo*> stalled;
    for (auto* list : {&serviceSide, &listeningSide}) {
        for (auto& info : *list) {
            if (info->isStalled(now, stallLimitMs)) {
                stalled.push_back(info.get());
            }
        }
    }
    // Done in a second pass because abandoning a connection may lead to RemoveRegInfo, which
    // erases from the lists walked above. The pointers stay valid, as retired connections are
    // destroyed on a later loop pass.
    for (CReqInfo* info : stalled) {
        info->abandon();
    }
}

// Searches one side only, because each end numbers its own requests and the same ID can occur in
// both lists.
CReqInfo* CP2PProxy::findIn(const std::vector<std::unique_ptr<CReqInfo>>& list,
                            int32_t reqId) const {
    for (const auto& info : list) {
        if (info->getReqId() == reqId) {
            return info.get();
        }
    }
    return nullptr;
}
