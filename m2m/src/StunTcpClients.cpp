/*
 * Drives two callback-based TCP exchanges on a uv loop: one measures how a NAT maps a local port,
 * the other registers the measured mappings at the shunt server and turns its answer into connect
 * attempts. In both, a finished connect sends the request and a received packet picks the next
 * step. The detect client keeps its control connection open throughout and holds at most one probe
 * connection beside it. The shunt client reads the owner's records twice, to compose the
 * registration and to pair endpoints. Init comes first in both, as it stores the addresses and IDs
 * that later steps use.
 */
#include "StunTcpClients.h"

#include <cstring>

#include "ConnUtils.h"
#include "NetworkUtil.h"
#include "STUNTCPEx.h"
#include "TCPClient.h"
#include "Timer.h"
#include "WriteLog.h"

namespace {

// Probe commands in the order they are sent (index 0 to 3).
constexpr int kProbeCommands[4] = {CMD_TCP_NAT_PROBE1, CMD_TCP_NAT_PROBE2, CMD_TCP_NAT_PROBE3,
                                   CMD_TCP_NAT_PROBE4};

// Takes any of the four acks, whichever probe is open. The caller ties an ack to the current probe
// by its connection, not by its number.
bool isProbeAck(int command) {
    return command == CMD_TCP_NAT_PROBE1_RSP || command == CMD_TCP_NAT_PROBE2_RSP ||
           command == CMD_TCP_NAT_PROBE3_RSP || command == CMD_TCP_NAT_PROBE4_RSP;
}

}  // namespace

// --- CTCPNATDetectClient ---------------------------------------------------------------------

CTCPNATDetectClient::CTCPNATDetectClient(uv_loop_t* l)
    : loop(l), control(createNewTCPClient(l, true)) {}

// Defined here because destroying the unique_ptr members needs the complete CTCPClient type, which
// the header only forward-declares.
CTCPNATDetectClient::~CTCPNATDetectClient() = default;

// Stores the parameters, then binds and connects the control socket. The rest of the measurement
// runs from the callbacks, so this returns before any answer is known.
void CTCPNATDetectClient::Init(CSTUNTCPEx* o, const std::string& ip1, const std::string& ip2,
                               const std::string& id, const std::string& local) {
    owner = o;
    serverIp1 = ip1;
    serverIp2 = ip2;
    detectId = id;
    localIp = local;
    // createNewTCPClient returns null when no socket could be set up. The later steps use control
    // without a check, so nothing is started in that case.
    if (!control) {
        WriteLog(1, "[CTCPNATDetectClient][Init] no socket for %s", id.c_str());
        return;
    }
    const uint16_t port = NetworkUtil::GetRandomPort(8192, 65535);
    bindAddress = InetAddress(localIp, port);
    localBindPort = port;
    const int rc = control->BindUV(bindAddress);
    if (rc != 0) {
        WriteLog(1, "[CTCPNATDetectClient][Init] bind %s failed: %d", bindAddress.printIPAddress(),
                 rc);
    }
    // Both callbacks are in place before ConnectUV starts the connection. They capture this, which
    // holds because control is a member and is destroyed with this object.
    control->connectedCallback = [this](BaseReliableClient*) { OnConnected(); };
    control->packetCallback = [this](const BaseReliableClient* from, const CBasePacket& p) {
        DealWithCCBasePacket(from, p);
    };
    control->ConnectUV(InetAddress(serverIp1, StunTcpSettings::GetPorts().control));
}

void CTCPNATDetectClient::OnConnected() {
    TCPNATDetectInfo request;
    request.id = detectId;
    request.localIp = localIp;
    // The port is read back from the connected socket, so the request and localBindPort carry the
    // port really in use and not just the one that was drawn.
    request.localPort = control->getLocalAddress().hostPort;
    localBindPort = request.localPort;
    const std::string payload = request.encodeRequest();
    control->SendBasePacket(CMD_TCP_NAT_DETECT, payload.size(), payload.data());
}

bool CTCPNATDetectClient::ProcessNatDetectInfo(const CBasePacket& packet) {
    // A short payload leaves answer as it was, so lastAnswer() still gives the last complete
    // record. A full one replaces it, so the 616 record takes the place of the 601 record.
    if (!TCPNATDetectInfo::decode(packet.GetData(), static_cast<size_t>(packet.GetLength()),
                                  answer)) {
        WriteLog(1, "[ProcessNatDetectInfo] %s: answer %d of %d bytes is too short",
                 detectId.c_str(), packet.GetCommandID(), packet.GetLength());
        return false;
    }
    WriteLog(3, "[ProcessNatDetectInfo] local:%s:%d, public:%s:%d, nNATType:%d, nBehind:%d ",
             answer.localIp.c_str(), answer.localPort, answer.publicIp.c_str(), answer.publicPort,
             answer.nNATType, answer.nBehind);
    return true;
}

void CTCPNATDetectClient::DealWithCCBasePacket(const BaseReliableClient* from,
                                               const CBasePacket& packet) {
    // Once the result is out, late packets are dropped before they can overwrite the answer the
    // owner was notified about.
    if (reported) {
        return;
    }
    const int command = packet.GetCommandID();
    if (command == CMD_TCP_NAT_DETECT_RSP) {
        if (!ProcessNatDetectInfo(packet)) {
            report(false);
        } else if (answer.nBehind == 0) {
            report(true);
        } else if (from == control.get()) {
            // The control connection keeps its own port and stays open for the closing query. The
            // four probes share this newly drawn port, so they differ only in the server address
            // and port they go to.
            localBindPort = NetworkUtil::GetRandomPort(8192, 65535);
            probeIdx = 0;
            SendNextPacket();
        } else {
            report(false);  // a first answer on a probe connection is out of order
        }
    } else if (isProbeAck(command) && probe && from == probe.get()) {
        ackPending = true;  // acted on once this read is handled (afterReadCallback)
    } else if (command == CMD_TCP_NAT_QUERY_RSP) {
        // The query's answer ends the measurement either way: a complete record is success, a
        // short one failure.
        report(ProcessNatDetectInfo(packet));
    } else {
        WriteLog(1, "[CTCPNATDetectClient] %s: unexpected command %d", detectId.c_str(), command);
        report(false);
    }
}

// Opens the connection for the probe numbered probeIdx. The probe packet itself follows in
// OnSendCleintConnected once the connection is up.
void CTCPNATDetectClient::SendNextPacket() {
    std::unique_ptr<CTCPClient> next(createNewTCPClient(loop, true));
    if (!next) {
        return;
    }
    // The previous probe is released before the new one binds, since both use the same localIp and
    // localBindPort. Both sockets also ask for address reuse, which lets a port be bound again
    // soon after a connection on it has closed.
    CloseCLient();
    probe = std::move(next);
    const auto ports = StunTcpSettings::GetPorts();
    // The upper half of the index picks the server, its parity the port: 0 is server 1 with
    // probe1, 1 is server 1 with probe2, 2 is server 2 with probe1, 3 is server 2 with probe2.
    const std::string& server = probeIdx < 2 ? serverIp1 : serverIp2;
    const uint16_t port = probeIdx % 2 == 0 ? ports.probe1 : ports.probe2;
    probe->BindUV(InetAddress(localIp, localBindPort));
    probe->connectedCallback = [this](BaseReliableClient*) { OnSendCleintConnected(); };
    probe->packetCallback = [this](const BaseReliableClient* from, const CBasePacket& p) {
        DealWithCCBasePacket(from, p);
    };
    // The next step replaces or drops the probe, which must not happen while its packets are still
    // being handled. The packet handler therefore only sets ackPending, and this hook acts on it.
    probe->afterReadCallback = [this] { afterProbeRead(); };
    probe->ConnectUV(InetAddress(server, port));
}

void CTCPNATDetectClient::OnSendCleintConnected() {
    if (probeIdx >= 4) {
        return;
    }
    probe->SendBasePacket(kProbeCommands[probeIdx], detectId.size(), detectId.data());
    // The index advances on sending, so when the ack arrives it already names the next probe.
    // After the fourth packet it is 4, which makes afterProbeRead send the query.
    ++probeIdx;
}

void CTCPNATDetectClient::CloseCLient() {
    probe.reset();
}

void CTCPNATDetectClient::afterProbeRead() {
    // This runs after reads that brought no ack as well, for example when only part of a packet
    // has arrived. The pending flag keeps those from moving the sequence on.
    if (!ackPending || reported) {
        return;
    }
    // Cleared before the next step, so one read moves the sequence on by one probe at most, even
    // if it held several acks.
    ackPending = false;
    if (probeIdx >= 4) {
        CloseCLient();  // safe here: the stream has finished its read
        control->SendBasePacket(CMD_TCP_NAT_QUERY, detectId.size(), detectId.data());
    } else {
        SendNextPacket();
    }
}

void CTCPNATDetectClient::report(bool ok) {
    if (reported) {
        return;
    }
    // Set before the owner is called, so a packet or call that arrives during the notification
    // cannot cause a second one.
    reported = true;
    if (owner) {
        owner->NotifyNATResult(ok, this);
    }
}

// --- CTCPShuntClient -------------------------------------------------------------------------

CTCPShuntClient::CTCPShuntClient(uv_loop_t* l, CSTUNTCPEx* o)
    : loop(l), owner(o), shunt(createNewTCPClient(l, true)) {}

// Defined here for the same reason as the detect client's destructor: CTCPClient and Timer are
// incomplete types in the header.
CTCPShuntClient::~CTCPShuntClient() = default;

void CTCPShuntClient::Init(const std::string& ip, const std::string& own, const std::string& peer) {
    shuntIp = ip;
    ownId = own;
    peerId = peer;
    // An empty peer ID marks the listening side (0), a given one the connecting side (1). PingPeer
    // hands this value to tryConnect.
    hasPeer = peerId.empty() ? 0 : 1;
    refusalCount = 0;
}

void CTCPShuntClient::RegShuntServer() {
    if (!shunt) {
        return;
    }
    shunt->connectedCallback = [this](BaseReliableClient*) { OnConnected(); };
    shunt->packetCallback = [this](const BaseReliableClient* from, const CBasePacket& p) {
        DealWithCCBasePacket(from, p);
    };
    shunt->ConnectUV(InetAddress(shuntIp, StunTcpSettings::GetPorts().shunt));
}

void CTCPShuntClient::OnConnected() {
    // The text is composed on the first connect and then kept, so every repeat sends the same
    // bytes. The owner's records must be filled in by then.
    if (strRegReq.empty()) {
        ComposeRegShuntPacket();
    }
    repeatTimer = std::make_unique<Timer>(loop);
    repeatTimer->onExpire = [this] {
        // The length includes the terminating NUL, which the receiver's text field needs. The NAT
        // probe commands send their ID without it.
        shunt->SendBasePacket(CMD_TCP_SHUNT_REG, strRegReq.size() + 1, strRegReq.c_str());
    };
    // The zero delay makes the first registration go out without waiting for a full interval. The
    // timer then repeats it until a 701 arrives.
    repeatTimer->start(0, kRepeatMs);
}

void CTCPShuntClient::ComposeRegShuntPacket() {
    size_t listed = 0;
    // The text holds only as many records as fit, and listed tells how many did. The log line
    // below is the one sign that some were left out.
    strRegReq = StunTcpText::ComposeRegText(ownId, peerId, owner->records(), &listed);
    if (listed < owner->records().size()) {
        WriteLog(1, "[CTCPShuntClient][ComposeRegShuntPacket] %zu of %zu records fit", listed,
                 owner->records().size());
    }
    WriteLog(2, "[CTCPShuntClient][ComposeRegShuntPacket] strRegReq=%s", strRegReq.c_str());
}

void CTCPShuntClient::DealWithCCBasePacket(const BaseReliableClient*, const CBasePacket& packet) {
    if (packet.GetCommandID() == CMD_TCP_SHUNT_REG_FAIL_RSP) {
        WriteLog(6, "[CTCPShuntClient][<] CMD_TCP_SHUNT_REG_FAIL_RSP");
        // A refusal is only counted. The repeat timer keeps running, so registration goes on and
        // can still succeed later.
        ++refusalCount;
    } else if (packet.GetCommandID() == CMD_TCP_SHUNT_REG_RSP) {
        // Stops the repeats at the first acceptance. PingPeer below still runs for each further
        // 701, so a newer answer leads to new connect attempts.
        if (repeatTimer) {
            repeatTimer->stop();
        }
        const char* data = packet.GetData();
        // The text up to its NUL, within the payload.
        response = CConnUtils::GetFieldString(data, packet.GetLength());
        PingPeer();
    }
}

void CTCPShuntClient::PingPeer() {
    std::vector<int> natTypes;
    std::vector<InetAddress> endpoints;
    if (!StunTcpText::ParseShuntAnswer(response, natTypes, endpoints)) {
        WriteLog(1, "[CTCPShuntClient][parseRspString] unusable answer %s", response.c_str());
        return;
    }
    WriteLog(2, "[CTCPShuntClient][parseRspString] regRsp %s", response.c_str());
    const auto& records = owner->records();
    // An answer can parse and still carry nothing to pair, and without own records there is no
    // local port to connect from.
    if (endpoints.empty() || records.empty()) {
        return;
    }
    const size_t perAddress = owner->perAddressCount();
    WriteLog(6, "nTargetNIC: %zu, nLocalNIC:%zu", perAddress, records.size() / perAddress);
    // PairTargets leaves out placeholder endpoints and indexes past the list, so both lookups in
    // the loop stay in range.
    for (const auto& pair : StunTcpText::PairTargets(records.size(), perAddress, endpoints)) {
        const STUNTCPAddrInfo& r = records[pair.record];
        // Connects from the local IP and port the record was measured with, because the public
        // endpoint told to the peer belongs to that local port.
        owner->tryConnect(endpoints[pair.endpoint],
                          InetAddress(CConnUtils::GetFieldString(r.localIp), r.localPort),
                          static_cast<int>(hasPeer));
    }
}

void CTCPShuntClient::DeRegShuntServer() {
    // Without a live connection there is nothing to send the deregistration on, so the call does
    // nothing.
    if (shunt && shunt->isConnected()) {
        shunt->SendBasePacket(CMD_TCP_SHUNT_DEREG, ownId.size() + 1, ownId.c_str());
    }
}
