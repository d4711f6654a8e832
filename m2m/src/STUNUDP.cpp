/*
 * Opens a UDP path through the NATs and turns it into a reliable stream. CSTUNUDP binds one socket
 * per local address, and a CUDPNATDetectClient on each learns its public endpoint. CUDPShuntClient
 * then registers these endpoints, receives the peer's and punches through CSTUNUDP's volley queue.
 * Detection, shunt exchange and punching take turns on the same sockets by replacing
 * receiveCallback, so their order matters. The socket that hears the peer moves from its record to
 * the punching and then into an LWTCPClient, which is handed on once connected.
 */
#include "STUNUDP.h"

#include <cstring>

#include "ConnTunnelBase.h"
#include "ConnUtils.h"
#include "LWTCPClient.h"
#include "NetworkUtil.h"
#include "Timer.h"
#include "UDPClient.h"
#include "WriteLog.h"

namespace {

// A missing or non-IPv4 sender gives an address built from a zeroed sockaddr_in, so callers can
// compare the result without a null check.
InetAddress sourceOf(const sockaddr* from) {
    sockaddr_in in{};
    if (from && from->sa_family == AF_INET) {
        std::memcpy(&in, from, sizeof in);
    }
    return InetAddress(in);
}

bool sameEndpoint(const InetAddress& a, const InetAddress& b) {
    return a.ipString == b.ipString && a.hostPort == b.hostPort;
}

}  // namespace

// --- CUDPNATDetectClient ---------------------------------------------------------------------

CUDPNATDetectClient::CUDPNATDetectClient(uv_loop_t* l) : loop(l) {}
CUDPNATDetectClient::~CUDPNATDetectClient() = default;

void CUDPNATDetectClient::Init(CSTUNUDP* o, const std::string& ip1, const std::string& ip2,
                               const std::string& id, CUDPClient* s, int index) {
    owner = o;
    serverIp1 = ip1;
    serverIp2 = ip2;
    detectId = id;
    socket = s;
    recordIndex = index;
    const auto ports = StunUdpSettings::GetPorts();
    const InetAddress local = socket->getRequestedAddress();
    current = Client_Info{};
    current.command = 1;
    current.id = id;
    current.localIp = local.ipString;
    current.localPort = local.hostPort;
    current.serverPort1 = ports.basic;
    current.serverIp1 = ip1;
    current.serverIp2 = ip2;
    current.serverPort2 = ports.probe1;
    current.serverPort3 = ports.probe2;
    socket->receiveCallback = [this](const char* data, unsigned long length, const sockaddr* from) {
        OnReceiveData(data, length, sourceOf(from));
    };
    WriteLog(3, "[CUDPNATDetectClient][Init] ID=%s, local ipaddr=%s:%d ServerIP1=%s, ServerIP2=%s",
             id.c_str(), local.ipString.c_str(), local.hostPort, ip1.c_str(), ip2.c_str());
}

void CUDPNATDetectClient::sendTo(const std::string& ip, uint16_t port) {
    std::string bytes = current.encode();
    socket->SendUV(InetAddress(ip, port), bytes.data(), bytes.size());
}

// Needs Init first, which sets the socket and the record to send. The stage decides how
// OnReceiveData treats the next answer.
void CUDPNATDetectClient::SendBasicDetectNetwork() {
    stage = Stage::Basic;
    sendTo(serverIp1, StunUdpSettings::GetPorts().basic);
}

// Works in two stages. The first valid answer either ends the detection (nBehind is 0) or starts
// the probes; after that, an answer ends it as soon as its NAT type is not -1.
void CUDPNATDetectClient::OnReceiveData(const char* data, unsigned long length,
                                        const InetAddress& source) {
    if (source.ipString != serverIp1 && source.ipString != serverIp2) {
        WriteLog(1, "[CUDPNATDetectClient][OnReceiveData] %lu bytes from stranger %s", length,
                 source.printIPAddress());
        return;
    }
    Client_Info answer;
    if (!Client_Info::decode(data, length, answer)) {
        WriteLog(4, "[CUDPNATDetectClient][OnReceiveData] %lu bytes ignored", length);
        return;
    }
    // The answer replaces the whole request record, so what the server filled in goes back to it
    // with the next datagrams.
    current = answer;
    const auto ports = StunUdpSettings::GetPorts();
    if (stage == Stage::Basic) {
        WriteLog(3, "[OnReceiveData] local:%s:%d, public:%s:%d, nNATType:%d, nBehind:%d ",
                 current.localIp.c_str(), current.localPort, current.publicIp.c_str(),
                 current.publicPort, current.nNATType, current.nBehind);
        if (current.nBehind == 0) {
            owner->continueAfterNATDetect(current.publicIp,
                                          static_cast<uint16_t>(current.publicPort),
                                          current.nNATType, recordIndex);
            return;
        }
        stage = Stage::Query;
        // The configured servers and ports, whatever the answer says.
        sendTo(serverIp1, ports.probe1);
        sendTo(serverIp1, ports.probe2);
        sendTo(serverIp2, ports.probe1);
        sendTo(serverIp2, ports.probe2);
        // Changed only after the four probes, which still carry the command of the answer. The
        // requery timer below repeats this last datagram while the type remains -1.
        current.command = 0;
        sendTo(serverIp1, ports.basic);
        return;
    }
    if (current.nNATType == -1) {
        current.command = 0;
        if (!requeryTimer) {
            requeryTimer = std::make_unique<Timer>(loop);
            requeryTimer->onExpire = [this] {
                sendTo(serverIp1, StunUdpSettings::GetPorts().basic);
            };
        }
        // Armed only when idle, so several answers of -1 within kRequeryMs lead to one new query
        // instead of one each.
        if (!requeryTimer->isStarted()) {
            requeryTimer->start(kRequeryMs, 0);
        }
        return;
    }
    owner->continueAfterNATDetect(current.publicIp, static_cast<uint16_t>(current.publicPort),
                                  current.nNATType, recordIndex);
}

// --- CUDPShuntClient -------------------------------------------------------------------------

CUDPShuntClient::CUDPShuntClient() = default;
CUDPShuntClient::~CUDPShuntClient() = default;

int CUDPShuntClient::Init(CSTUNUDP* o, const std::string& shuntIp, const std::string& own,
                          STUNUDPRole r, uv_loop_t* l) {
    owner = o;
    loop = l;
    // Init can run more than once: a detection that answers after the timer ended the wait leads
    // here again until punching begins, and the exchange then restarts from Registering.
    state_ = State::Registering;
    shuntServer = InetAddress(shuntIp, StunUdpSettings::GetPorts().shunt);
    ownId = own;
    role = r;
    cycleCount = 0;
    // The first record with a public address and a known NAT type lends its socket to the whole
    // shunt exchange. Without one the result is -1 and the caller schedules no registration.
    const STUNUDPAddrInfo* first = owner->findFirstValidPeer();
    if (!first || !first->socket) {
        return -1;
    }
    shuntSocket = first->socket.get();
    publicIp = CConnUtils::GetFieldString(first->publicIp);
    // Takes the socket over from its detector, whose callback is replaced; from here on its
    // datagrams belong to the shunt exchange.
    shuntSocket->receiveCallback = [this](const char* data, unsigned long length,
                                          const sockaddr* from) {
        OnReceiveData(data, length, sourceOf(from));
    };
    regRecord = _Shunt_Struct{};
    regRecord.nShuntCmd = SHUNT_CMD_REGISTER;
    regRecord.ownId = ownId;
    regRecord.peerId = peerId;
    regRecord.ip = publicIp;
    // Adds the measured endpoints of all records that have one, not just this socket's, so the
    // peer can punch towards each of them.
    owner->fillShuntInfo(regRecord);
    deregRecord = _Shunt_Struct{};
    deregRecord.nShuntCmd = SHUNT_CMD_DEREGISTER;
    deregRecord.ownId = ownId;
    deregRecord.ip = shuntSocket->getRequestedAddress().ipString;
    return 0;
}

void CUDPShuntClient::send(const _Shunt_Struct& record) {
    // Punching can take the socket out of its record and later close it or pass it on, so the
    // pointer alone proves nothing. ownsSocket only compares addresses and does not dereference
    // it.
    if (!shuntSocket || !owner || !owner->ownsSocket(shuntSocket)) {
        WriteLog(1, "[CUDPShuntClient] no socket for the shunt server");
        return;
    }
    std::string bytes = record.encode();
    shuntSocket->SendUV(shuntServer, bytes.data(), bytes.size());
}

void CUDPShuntClient::SendShuntInfoToServer(int delayMs) {
    // The new timer replaces a pending one, so at most one registration is waiting. The record is
    // encoded when the timer fires and thus includes changes made during the delay.
    sendTimer = std::make_unique<Timer>(loop);
    sendTimer->onExpire = [this] {
        WriteLog(6, "[CUDPShuntClient][SendShuntInfoToServer]");
        send(regRecord);
    };
    sendTimer->start(delayMs > 0 ? static_cast<uint64_t>(delayMs) : 0, 0);
}

void CUDPShuntClient::DeRegShuntServer() {
    send(deregRecord);
}

// Drives the exchange by state: Registering waits for acceptance, then the connecting side asks
// for its peer (AskingPeer) while the listening side waits to be notified (AwaitingPeer). In the
// punching states an answer changes nothing.
void CUDPShuntClient::OnReceiveData(const char* data, unsigned long length,
                                    const InetAddress& source) {
    if (!sameEndpoint(source, shuntServer)) {
        WriteLog(1, "[CUDPShuntClient][OnReceiveData] %lu bytes from stranger %s", length,
                 source.printIPAddress());
        return;
    }
    _Shunt_Struct answer;
    if (!_Shunt_Struct::decode(data, length, answer)) {
        return;
    }
    if (state_ == State::Registering) {
        // Stored before the command is checked, so a retry after a refusal already carries the
        // value the server sent with it.
        regRecord.serverValue = answer.serverValue;
        deregRecord.serverValue = answer.serverValue;
        if (answer.nShuntCmd != SHUNT_CMD_REGISTER_OK &&
            answer.nShuntCmd != CLIENT_STATUS_SHUNT_NOTIFY) {
            ++retryCount;
            SendShuntInfoToServer(static_cast<int>(kRetryMs));
            return;
        }
        // The connecting side sends its registration twice: once to be accepted itself, then with
        // connectPeerId filled in to ask for that peer's endpoints.
        if (role == STUNUDPRole::Connecting) {
            state_ = State::AskingPeer;
            peerId = connectPeerId;
            regRecord.peerId = peerId;
            send(regRecord);
        } else {
            state_ = State::AwaitingPeer;
        }
    } else if (state_ == State::AskingPeer) {
        // The peer may simply not have registered yet. The same request is repeated after
        // kRetryMs, so the two sides can start in either order.
        if (answer.nShuntCmd == SHUNT_CMD_REGISTER_PEER_ID_NOT_EXIST) {
            ++retryCount;
            WriteLog(0,
                     "[CUDPShuntClient][XConnect][<--] m_queryShuntInfo.nShuntCmd = "
                     "SHUNT_CMD_REGISTER_PEER_ID_NOT_EXIST");
            SendShuntInfoToServer(static_cast<int>(kRetryMs));
        } else if (answer.count > 0) {
            ParsePeerAddrs(answer);
            PingPeer();
        } else {
            WriteLog(0, "[CSTUNUDP][XConnect][<--] Peer's info are invalid.");
        }
    } else if (state_ == State::AwaitingPeer) {
        if (answer.nShuntCmd != CLIENT_STATUS_SHUNT_NOTIFY) {
            WriteLog(0,
                     "[CUDPShuntClient][KeepShuntAlive][<--] m_queryShuntInfo.nShuntCmd(=%d) != "
                     "CLIENT_STATUS_SHUNT_NOTIFY",
                     answer.nShuntCmd);
        }
        if (answer.count == 0) {
            WriteLog(0,
                     "[CUDPShuntClient][KeepShuntAlive][<--] he PeerID's IP or Port is not "
                     "correct.");
        }
        ParsePeerAddrs(answer);
        PingPeer();
    }
}

void CUDPShuntClient::ParsePeerAddrs(const _Shunt_Struct& answer) {
    WriteLog(6, "[CUDPShuntClient][ParsePeerAddrs] %s", answer.addresses.c_str());
    // The listening side learns here who is calling. An answer without an ID leaves the known one
    // in place.
    if (!answer.peerId.empty()) {
        peerId = answer.peerId;
    }
    for (const InetAddress& a : StunUdpText::ParsePeerAddrs(answer.addresses)) {
        peerEndpoints.push_back(a);
    }
}

// Moves the sockets still held by records over to the punching handlers before the first datagram
// goes out. The state becomes Punching only in the first cycle, on a later loop turn; until then
// both handlers ignore what arrives.
void CUDPShuntClient::PingPeer() {
    cycleTimer = std::make_unique<Timer>(loop);
    cycleCount = 0;
    owner->setPeerCallback(
        [this](CUDPClient* s, const InetAddress& own, const InetAddress& from) {
            OnPrePingPeerRecv(s, own, from);
        },
        [this](CUDPClient* s, const char* data, unsigned long length, const InetAddress& from) {
            OnPingPeerRecv(s, data, length, from);
        });
    cycleTimer->onExpire = [this] { onCycle(); };
    cycleTimer->start(0, kCycleMs);
}

// Cycle 0 sends the scout with a low TTL, enough to open a mapping in the near NAT though it may
// expire before reaching the peer. Cycles 1 to kCycles - 1 send string A with a normal TTL, and
// the next tick stops the timer.
void CUDPShuntClient::onCycle() {
    state_ = State::Punching;
    if (cycleCount >= kCycles) {
        cycleTimer->stop();
        return;
    }
    const bool scout = cycleCount == 0;
    const std::string& a = CSTUNUDP::PeerStringA();
    for (const InetAddress& peer : peerEndpoints) {
        if (scout) {
            owner->adjustUDPTTL(peer, true, CSTUNUDP::kScout, sizeof CSTUNUDP::kScout);
        } else {
            owner->adjustUDPTTL(peer, false, a.data(), a.size());
        }
    }
    ++cycleCount;
}

void CUDPShuntClient::OnPrePingPeerRecv(CUDPClient* socket, const InetAddress& own,
                                        const InetAddress& source) {
    if (state_ != State::Punching) {
        return;
    }
    WriteLog(6, "[OnPrePingPeerRecv] myIP:%s srcIP:%s pClient:0x%08lx", own.printIPAddress(),
             source.printIPAddress(),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(socket)));
    bool known = false;
    for (const InetAddress& p : peerEndpoints) {
        known = known || p.ipString == source.ipString;
    }
    if (!known) {
        WriteLog(1, "[CUDPShuntClient][OnPrePingPeerRecv] srcAddr %s not equal to targets addr",
                 source.printIPAddress());
    }
    // More datagrams on the chosen socket change nothing. One on another socket that a record
    // still holds moves the choice there, so the last socket heard wins.
    if (chosen.get() == socket) {
        return;
    }
    // Ownership leaves the record here. OnPingPeerRecv accepts a peer string only on the chosen
    // socket, so this step has to come first for the same datagram.
    std::unique_ptr<CUDPClient> taken = owner->releaseUDPOwnership(socket);
    if (!taken) {
        return;
    }
    chosen = std::move(taken);  // a socket chosen before is closed here (not the current one)
}

// Both sides send A. The listening side answers an A with B and is done; the connecting side
// ignores A and is done when B arrives. A B ends the punching on either side, and other content of
// 20 bytes is ignored.
void CUDPShuntClient::OnPingPeerRecv(CUDPClient* socket, const char* data, unsigned long length,
                                     const InetAddress& source) {
    if (!chosen || chosen.get() != socket || state_ != State::Punching || length != 20) {
        return;
    }
    const std::string text(data, length);
    const bool isA = text == CSTUNUDP::PeerStringA();
    const bool isB = text == CSTUNUDP::PeerStringB();
    if (isA && role == STUNUDPRole::Listening) {
        std::string b = CSTUNUDP::PeerStringB();
        chosen->SendUV(source, b.data(), b.size());
    } else if (!isB) {
        return;
    }
    cycleTimer->stop();
    state_ = State::Punched;
    WriteLog(6,
             "[CUDPShuntClient][OnPingPeerRecv] before continueAfterPingPeert myIP:%s, peerIP:%s, "
             "pClient:0x%08lx",
             chosen->getRequestedAddress().ipString.c_str(), source.printIPAddress(),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(socket)));
    // Once released, the socket is no longer the chosen one, so runVolleys drops datagrams still
    // queued for it and they do not mix with the stream's segments.
    owner->continueAfterPingPeert(source, chosen.release());
}

// --- CSTUNUDP --------------------------------------------------------------------------------

const std::string& CSTUNUDP::PeerStringA() {
    // The 20 characters match the length OnPingPeerRecv tests before it compares, and both peers
    // have to use the same strings.
    static const std::string a(20, 'A');
    return a;
}

const std::string& CSTUNUDP::PeerStringB() {
    static const std::string b(20, 'B');
    return b;
}

CSTUNUDP::CSTUNUDP(uv_loop_t* l, ConnTunnelBase*) : loop(l) {}

// The timers go first because their callbacks use the records, and each detector goes before the
// socket it borrows.
CSTUNUDP::~CSTUNUDP() {
    handOver = nullptr;
    volleyTimer.reset();
    detectTimer.reset();
    for (auto& r : addrInfos) {
        r->detect.reset();
        r->socket.reset();
    }
    addrInfos.clear();
    stream.reset();
}

void CSTUNUDP::XListen(const CP2PProxyInstanceParam& params, HandOver h) {
    role = STUNUDPRole::Listening;
    handOver = std::move(h);
    XInit(params.stunIp1, params.stunIp2, params.shuntIp, params.serverId);
}

void CSTUNUDP::XConnect(const CP2PProxyInstanceParam& params, HandOver h) {
    peerId = params.serverId;
    role = STUNUDPRole::Connecting;
    // The shunt client gets the peer's ID here because its Init receives only the own ID and the
    // role.
    shuntClient.setXConnectPeerString(peerId);
    handOver = std::move(h);
    XInit(params.stunIp1, params.stunIp2, params.shuntIp, params.ownId);
}

void CSTUNUDP::XUnInit() {
    shuntClient.DeRegShuntServer();  // sends only from a socket the registration took
}

void CSTUNUDP::XInit(const std::string& ip1, const std::string& ip2, const std::string& shunt,
                     const std::string& own) {
    serverIp1 = ip1;
    serverIp2 = ip2;
    shuntIp = shunt;
    ownId = own;
    const auto locals = NetworkUtil::GetFilterLocalIPList(3);
    for (size_t i = 0; i < locals.size(); ++i) {
        auto record = std::make_unique<STUNUDPAddrInfo>();
        const uint16_t port = NetworkUtil::GetRandomPort(8192, 65535);
        record->socket = std::make_unique<CUDPClient>(loop, InetAddress(locals[i], port));
        // The record is kept even when the bind fails, so its index in addrInfos stays equal to
        // the recordIndex its detector reports.
        if (record->socket->bindResult() != 0) {
            WriteLog(1, "[CSTUNUDP][XInit] bind %s:%u failed", locals[i].c_str(), port);
        }
        CConnUtils::SetIPString(record->localIp, locals[i]);
        record->localPort = port;
        record->detect = std::make_unique<CUDPNATDetectClient>(loop);
        record->detect->Init(this, ip1, ip2, ownId + "_" + std::to_string(i) + "0",
                             record->socket.get(), static_cast<int>(i));
        addrInfos.push_back(std::move(record));
    }
    if (!detectTimer) {
        detectTimer = std::make_unique<Timer>(loop);
        detectTimer->onExpire = [this] { OnNatDetectTmrCB(); };
    }
    resultCount = 0;
    // Sending starts only when the list is complete: results are counted against addrInfos.size(),
    // and a list still growing could make an early result look like the last one.
    for (auto& r : addrInfos) {
        r->detect->SendBasicDetectNetwork();
    }
    detectTimer->start(kDetectMs, 0);
}

// Ends the wait with the results at hand; with none there is no endpoint to register and it does
// nothing. With 1 of 3 answered, the count is set to 3, the call below makes it 4 and stores
// nothing for index -1, and the registration goes ahead.
void CSTUNUDP::OnNatDetectTmrCB() {
    if (resultCount == 0 || resultCount >= static_cast<int>(addrInfos.size())) {
        return;
    }
    resultCount = static_cast<int>(addrInfos.size());
    continueAfterNATDetect("", 0, -1, -1);
}

void CSTUNUDP::continueAfterNATDetect(const std::string& publicIp, uint16_t publicPort, int natType,
                                      int index) {
    if (addrInfos.empty()) {
        return;
    }
    ++resultCount;
    if (index >= 0 && index < static_cast<int>(addrInfos.size())) {
        STUNUDPAddrInfo& r = *addrInfos[static_cast<size_t>(index)];
        r.publicPort = publicPort;
        r.natType = natType;
        CConnUtils::SetIPString(r.publicIp, publicIp);
        WriteLog(6, "[CSTUNUDP][continueAfterNATDetect] idx:%d, public ip:%s:%d", index,
                 publicIp.c_str(), publicPort);
    }
    if (resultCount < static_cast<int>(addrInfos.size())) {
        return;
    }
    detectTimer->stop();
    // Marks records without a public endpoint so that findFirstValidPeer skips them. A late answer
    // overwrites the -1, and the record then takes part when Init runs again.
    for (auto& r : addrInfos) {
        if (r->publicPort == 0 || r->publicIp[0] == '\0') {
            WriteLog(6, "[CSTUNUDP][continueAfterNATDetect] unfinished peer local ip:%s:%d",
                     r->localIp, r->localPort);
            r->natType = -1;
        }
    }
    if (shuntClient.punchingBegun()) {
        return;  // punching has begun: a late answer changes nothing any more
    }
    if (shuntClient.Init(this, shuntIp, ownId, role, loop) == 0) {
        shuntClient.SendShuntInfoToServer(0);
    }
}

const STUNUDPAddrInfo* CSTUNUDP::findFirstValidPeer() const {
    for (const auto& r : addrInfos) {
        if (r->publicIp[0] != '\0' && r->natType != -1) {
            return r.get();
        }
    }
    return nullptr;
}

bool CSTUNUDP::ownsSocket(const CUDPClient* socket) const {
    for (const auto& r : addrInfos) {
        if (socket && r->socket.get() == socket) {
            return true;
        }
    }
    return false;
}

// The record stays in the list with an empty socket, so the other records keep their indices. Null
// means that no record holds this socket.
std::unique_ptr<CUDPClient> CSTUNUDP::releaseUDPOwnership(const CUDPClient* socket) {
    for (auto& r : addrInfos) {
        if (socket && r->socket.get() == socket) {
            return std::move(r->socket);
        }
    }
    return nullptr;
}

void CSTUNUDP::fillShuntInfo(_Shunt_Struct& record) const {
    for (const auto& r : addrInfos) {
        if (r->publicIp[0] == '\0' || r->publicPort == 0) {
            continue;
        }
        // Entries go in record order and the first one refused ends the list, so an overlong list
        // loses its tail.
        if (!record.appendEntry(CConnUtils::GetFieldString(r->publicIp), r->publicPort,
                                r->natType)) {
            WriteLog(1, "[CSTUNUDP][fillShuntInfo] %d entries fit the registration", record.count);
            break;
        }
    }
}

void CSTUNUDP::setPeerCallback(
    const std::function<void(CUDPClient*, const InetAddress&, const InetAddress&)>& pre,
    const std::function<void(CUDPClient*, const char*, unsigned long, const InetAddress&)>&
        receive) {
    for (auto& r : addrInfos) {
        CUDPClient* s = r->socket.get();
        if (!s) {
            continue;
        }
        // Each callback captures its own socket, because the handlers must know which one heard
        // the peer and need it non-const. The callback is stored in that same socket, so the
        // pointer is valid whenever it runs.
        s->preReceiveCallback = [pre, s](const CUDPClient*, InetAddress own, InetAddress from) {
            pre(s, own, from);
        };
        s->receiveCallback = [receive, s](const char* data, unsigned long length,
                                          const sockaddr* from) {
            receive(s, data, length, sourceOf(from));
        };
    }
}

// Only queues steps; a step without a socket is a pause. Per socket and peer a scout takes 150 ms
// (TTL 3, 4 and 5, each followed by 50 ms), a normal round 200 ms and then one datagram. Two
// sockets and three peers thus need 900 ms for the scouts and 1200 ms for each later round. The
// data is copied because the steps run after the caller's buffer may be gone.
void CSTUNUDP::adjustUDPTTL(const InetAddress& peer, bool lowTtl, const char* data, size_t length) {
    const std::string bytes(data, length);
    // Every record's socket, and the socket punching chose but has not handed on yet: a side
    // whose only socket heard the peer's scout must still send its peer string from it.
    std::vector<const CUDPClient*> sockets;
    for (auto& r : addrInfos) {
        if (r->socket) {
            sockets.push_back(r->socket.get());
        }
    }
    if (shuntClient.chosenSocket()) {
        sockets.push_back(shuntClient.chosenSocket());
    }
    for (const CUDPClient* socket : sockets) {
        if (lowTtl) {
            for (int ttl = 3; ttl <= 5; ++ttl) {
                volleys.push_back({0, socket, ttl, peer, bytes});
                volleys.push_back({50, nullptr, 0, {}, {}});
            }
        } else {
            volleys.push_back({200, nullptr, 0, {}, {}});
            volleys.push_back({0, socket, 64, peer, bytes});
        }
    }
    // During a pause its timer will reach the new steps by itself; running the queue now would cut
    // that pause short.
    if (!volleyWaiting) {
        runVolleys();
    }
}

// Works through the queue until it meets a pause, then returns and lets the timer call it again,
// so the loop is not blocked between datagrams.
void CSTUNUDP::runVolleys() {
    volleyWaiting = false;
    while (!volleys.empty()) {
        VolleyStep step = std::move(volleys.front());
        volleys.pop_front();
        if (!step.socket) {
            if (!volleyTimer) {
                volleyTimer = std::make_unique<Timer>(loop);
                volleyTimer->onExpire = [this] { runVolleys(); };
            }
            volleyWaiting = true;
            // The wait counts from the datagram just sent, not from the loop's cached time
            // (older by however long this turn has run, or since the caller's last turn).
            uv_update_time(loop);
            volleyTimer->start(step.waitMs, 0);
            return;
        }
        // Only a socket a record or the punching still holds: the stream may have taken it.
        if (!ownsSocket(step.socket) && shuntClient.chosenSocket() != step.socket) {
            continue;
        }
        auto* s = const_cast<CUDPClient*>(step.socket);
        // The TTL belongs to the socket, not to the datagram, so each step sets its own right
        // before sending.
        uv_udp_set_ttl(s->handle(), step.ttl);
        s->SendUV(step.to, step.data.data(), step.data.size());
    }
}

void CSTUNUDP::continueAfterPingPeert(const InetAddress& peer, CUDPClient* socket) {
    WriteLog(3, "[UDP] PingPeer success");
    // This callback leads back into the punching, which has let go of the socket.
    socket->preReceiveCallback = nullptr;
    stream = std::make_unique<LWTCPClient>(loop, socket, peer);
    // Across the internet: windows, pacing and recovery sized from the path (a peer that does
    // not tune its side still speaks the same segments).
    stream->TuneForWideArea();
    // The roles must differ: one side opens the stream and the other waits for it. The callback is
    // set before Connect or Listen so that the event cannot be missed.
    if (role == STUNUDPRole::Connecting) {
        stream->connectedCallback = [this](BaseReliableClient* s) { OnStream(s); };
        stream->Connect(peer);
    } else {
        stream->acceptedCallback = [this](LWTCPClient* s) { OnStream(s); };
        stream->Listen();
    }
}

void CSTUNUDP::OnStream(BaseReliableClient* s) {
    // After the hand-over stream is empty, so a repeated event for the same connection ends here.
    if (!stream || stream.get() != s) {
        return;
    }
    // Reading stops before the stream changes hands, so that no data is delivered before the new
    // owner has set its own callbacks.
    stream->DisableReading();
    connected = true;
    std::unique_ptr<BaseReliableClient> taken(stream.release());
    taken->connectedCallback = nullptr;
    if (handOver) {
        handOver(std::move(taken), ConnTunnelBase::kTypeStunUdp);  // refused: already freed
    }
}
