// netc_session_peer: the far end of the two-process session tests. It initialises the NETC layer
// (port 0), prints "ready <udp port>" and then serves one command per line on standard input,
// answering one line on standard output:
//
//   pin <role> <path> <peer port> <id hex> <second hex> <kind>   -> sid <n>
//   tick <ms>                      keep-alive clock period       -> ok
//   alive <seconds>                session-alive time-out        -> ok <stored>
//   watch <sid>                    count status callbacks        -> rc <n>
//   events                         status callbacks seen         -> events <n22> <n23>
//   on <sid> <ch>                                                -> rc <n>
//   write <sid> <ch> <hex>                                       -> rc <n>
//   read <sid> <ch> <size> <timeout ms>                          -> read <rc> <seq> <lost> <hex>
//   rsend <sid> <ch> <count> <size> <seed>   reliable messages   -> rc <n> <index>
//   rrecv <sid> <ch> <count> <size> <seed> <timeout ms>          -> rc <n> <index>
//   sent <sid> <ch>                NETC_Reliable_All_MSG_Is_Sent -> rc <n>
//   status <sid>                                                 -> rc <n>
//   close <sid>                                                  -> ok
//   rdx_init / rdx_deinit                                        -> rc <n>
//   rdx_create <sid> <ch> <timeout ms>                           -> rc <rdx id>
//   rdx_transfer <rdx id> <bytes> <send seed> <receive seed> <limit s>
//                                   (RdxStream.h)                -> rc <n> <received>
//   rdx_digest <rdx id> <bytes> <send seed> <receive seed> <limit s>
//                                   the same with the SHA-256 of what was written and read
//                                                  -> rc <n> <received> <sent sha> <read sha>
//   rdx_destroy <rdx id>                                         -> rc <n>
//   masters <host1> <host2> <port>  master names, UDP and TCP port  -> ok
//   lanport <port>                  NETC_Set_LanSearchPort             -> rc <n>
//   interfaces <address> <mask>     the one local interface the layer uses -> rc <n>
//   nomasters <detect ms>           no master names, no fall-backs     -> ok
//   probes <host> <port>            network-detection probe host     -> rc <n>
//   probes2 <host> <host> <port>    two probe hosts                   -> rc <n>
//   mastertcp <port>                every master's TCP port            -> rc <n>
//   custom <host>                   NETC_Add_MasterServer(host)        -> rc <n>
//   option <lan ms> <p2p ms>        LAN and P2P connection time-outs  -> ok
//   daily <ms>                      the login's server-list refresh period -> ok
//   login <uid>                     NETC_Device_Login                 -> rc <n>
//   loginnb <uid>                   NETC_Device_LoginNB               -> rc <n>
//   loginstates                     the NB login's callbacks so far   -> states <s,r> ...
//   logininfo                       NETC_Get_Login_Info               -> rc <n> <flags>
//   listen <timeout ms>             NETC_Listen                       -> rc <n>
//   echo <sid> <ch>                 echo what arrives on the channel  -> ok
//   connect <uid>                   NETC_Connect_ByUID
//                                       -> rc <sid> <mode> <relay type> <own NAT> <device's NAT>
//   connopt <byte 0> <byte 1>       NETC_Set_Connection_Option        -> rc <n>
//   modes                           connection-mode callbacks so far  -> modes <sid,path> ...
//   reinit <max sessions>           initialise again with that table  -> rc <n>
//   scale <n>                       task clock n times faster         -> ok
//   errorcode <sid> <code> <text>   error upload on, NETC_SendErrorCode -> rc <n>
//   quit
//
// The process ends on "quit" or when standard input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/RDXAPIs.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "tests/netc/session/RdxStream.h"
#include "tests/netc/session/SessionPattern.h"

namespace {

std::atomic<int> gClosed{0};
std::atomic<int> gTimedOut{0};

void onStatus(int32_t /*sid*/, int32_t error) {
    if (error == NETC_ER_CLOSED_BY_PEER) {
        ++gClosed;
    } else if (error == NETC_ER_SESSION_TIMEOUT) {
        ++gTimedOut;
    }
}

std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::mutex gLoginLock;
std::string gLoginStates;
std::string gModes;

void onMode(int32_t sid, int32_t path) {
    std::lock_guard<std::mutex> g(gLoginLock);
    gModes += " " + std::to_string(sid) + "," + std::to_string(path);
}

void onLoginState(int32_t state, int32_t result, void* /*user*/) {
    std::lock_guard<std::mutex> g(gLoginLock);
    gLoginStates += " " + std::to_string(state) + "," + std::to_string(result);
}

// Echoes what arrives on a channel until the session ends.
void echo(int sid, uint8_t ch) {
    std::thread([sid, ch] {
        std::vector<char> buffer(NETC_MAX_WRITE);
        for (;;) {
            const int n =
                NETC_Session_Read(sid, buffer.data(), static_cast<int>(buffer.size()), 1000, ch);
            if (n > 0) {
                NETC_Session_Write(sid, buffer.data(), n, ch);
            } else if (n != NETC_ER_TIMEOUT) {
                return;
            }
        }
    }).detach();
}

std::string serve(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "pin") {
        netc_test::PinnedPeer peer;
        std::string id;
        std::string second;
        int port = 0;
        int kind = 0;
        in >> peer.role >> peer.path >> port >> id >> second >> kind;
        peer.port = static_cast<uint16_t>(port);
        peer.randomId = {static_cast<uint32_t>(std::stoul(id, nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(second, nullptr, 16)),
                         static_cast<uint32_t>(kind)};
        return "sid " + std::to_string(netc_test::pinSession(peer));
    }
    if (command == "tick") {
        uint32_t ms = 0;
        in >> ms;
        netc_test::setKeepAliveTickMs(ms);
        return "ok";
    }
    if (command == "alive") {
        int seconds = 0;
        in >> seconds;
        return "ok " + std::to_string(NETC_Setup_Session_Alive_Timeout(seconds));
    }
    if (command == "watch") {
        int sid = -1;
        in >> sid;
        return "rc " + std::to_string(NETC_Session_Check_ByCallBackFn(sid, onStatus));
    }
    if (command == "events") {
        return "events " + std::to_string(gClosed.load()) + " " + std::to_string(gTimedOut.load());
    }
    int sid = -1;
    int ch = 0;
    if (command == "on") {
        in >> sid >> ch;
        return "rc " + std::to_string(NETC_Session_Channel_ON(sid, static_cast<uint8_t>(ch)));
    }
    if (command == "write") {
        std::string hex;
        in >> sid >> ch >> hex;
        const std::vector<uint8_t> data = bytesOf(hex);
        return "rc " + std::to_string(NETC_Session_Write(
                           sid, reinterpret_cast<const char*>(data.data()),
                           static_cast<int>(data.size()), static_cast<uint8_t>(ch)));
    }
    if (command == "read") {
        int size = 0;
        int timeout = 0;
        in >> sid >> ch >> size >> timeout;
        std::vector<uint8_t> buffer(static_cast<size_t>(size) + 1);
        uint16_t sequence = 0;
        uint8_t lost = 0;
        const int rc = NETC_Session_Read_Check_Lost(sid, buffer.data(), size, timeout, &sequence,
                                                    &lost, static_cast<uint8_t>(ch));
        return "read " + std::to_string(rc) + " " + std::to_string(sequence) + " " +
               std::to_string(lost) + " " +
               (rc > 0 ? netctest::hexOf(buffer.data(), static_cast<size_t>(rc)) : "-");
    }
    if (command == "rsend" || command == "rrecv") {
        int count = 0;
        int size = 0;
        uint32_t seed = 0;
        in >> sid >> ch >> count >> size >> seed;
        if (command == "rsend") {
            return netctest::sendReliableStream(sid, ch, count, size, seed);
        }
        int timeout = 0;
        in >> timeout;
        return netctest::receiveReliableStream(sid, ch, count, size, seed, timeout);
    }
    if (command == "sent") {
        in >> sid >> ch;
        return "rc " + std::to_string(NETC_Reliable_All_MSG_Is_Sent(sid, static_cast<uint8_t>(ch)));
    }
    if (command == "status") {
        in >> sid;
        return "rc " + std::to_string(NETC_Check_Session_Status(sid));
    }
    if (command == "rdx_init") {
        return "rc " + std::to_string(RDX_Initialize());
    }
    if (command == "rdx_deinit") {
        return "rc " + std::to_string(RDX_DeInitialize());
    }
    if (command == "rdx_create") {
        int timeout = 0;
        in >> sid >> ch >> timeout;
        return "rc " + std::to_string(RDX_Create(sid, timeout, static_cast<unsigned char>(ch)));
    }
    if (command == "rdx_transfer" || command == "rdx_digest") {
        int id = -1;
        uint64_t bytes = 0;
        uint32_t sendSeed = 0;
        uint32_t receiveSeed = 0;
        int limit = 0;
        in >> id >> bytes >> sendSeed >> receiveSeed >> limit;
        if (command == "rdx_transfer") {
            return netctest::transferRdxStream(id, bytes, sendSeed, receiveSeed, limit);
        }
        netctest::StreamDigests d;
        const std::string answer =
            netctest::transferRdxStream(id, bytes, sendSeed, receiveSeed, limit, &d);
        return answer + " " + d.sent + " " + d.received;
    }
    if (command == "rdx_destroy") {
        int id = -1;
        in >> id;
        return "rc " + std::to_string(RDX_Destroy(id));
    }
    if (command == "masters") {
        std::string a;
        std::string b;
        int port = 0;
        in >> a >> b >> port;
        NETC_Setting_SetMasterName(0, a.c_str());
        NETC_Setting_SetMasterName(1, b.c_str());
        NETC_Setting_SetMasterPort(static_cast<uint16_t>(port));
        std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, static_cast<uint16_t>(port));
        NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
        NETC_Setting_SetFallbackMasters(nullptr, 0);
        return "ok";
    }
    if (command == "mastertcp") {
        int port = 0;
        in >> port;
        std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, static_cast<uint16_t>(port));
        return "rc " +
               std::to_string(NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE));
    }
    if (command == "custom") {
        std::string host;
        in >> host;
        return "rc " +
               std::to_string(NETC_Add_MasterServer(host.c_str(), nullptr, nullptr, nullptr));
    }
    if (command == "lanport") {
        int port = 0;
        in >> port;
        return "rc " + std::to_string(NETC_Set_LanSearchPort(port));
    }
    if (command == "interfaces") {
        std::string address;
        std::string mask;
        in >> address >> mask;
        const char* a[1] = {address.c_str()};
        const char* m[1] = {mask.c_str()};
        const int rc = NETC_Setting_SetInterfaces(a, m, 1);
        netc_test::refreshLocalNetwork();
        return "rc " + std::to_string(rc);
    }
    if (command == "nomasters") {
        NETC_Setting_SetMasterName(0, "");
        NETC_Setting_SetMasterName(1, "");
        NETC_Setting_SetFallbackMasters(nullptr, 0);
        int ms = 0;
        in >> ms;
        NETC_Setup_DetectNetwork_Timeout(ms);
        return "ok";
    }
    if (command == "probes" || command == "probes2") {
        std::string host;
        std::string second;
        int port = 0;
        in >> host;
        if (command == "probes2") {
            in >> second;
        }
        in >> port;
        const char* hosts[2] = {host.c_str(), second.c_str()};
        return "rc " + std::to_string(NETC_Setting_SetProbeHosts(
                           hosts, command == "probes2" ? 2 : 1, static_cast<uint16_t>(port)));
    }
    if (command == "option") {
        int lan = 0;
        int p2p = 0;
        in >> lan >> p2p;
        NETC_Setup_LANConnection_Timeout(lan);
        NETC_Setup_P2PConnection_Timeout(p2p);
        return "ok";
    }
    if (command == "login" || command == "loginnb") {
        std::string uid;
        in >> uid;
        const int rc = command == "login" ? NETC_Device_Login(uid.c_str(), nullptr, nullptr)
                                          : NETC_Device_LoginNB(uid.c_str(), nullptr, nullptr,
                                                                onLoginState, nullptr);
        return "rc " + std::to_string(rc);
    }
    if (command == "loginstates") {
        std::lock_guard<std::mutex> g(gLoginLock);
        return "states" + gLoginStates;
    }
    if (command == "logininfo") {
        uint32_t flags = 0;
        const int rc = NETC_Get_Login_Info(&flags);
        return "rc " + std::to_string(rc) + " " + std::to_string(flags);
    }
    if (command == "listen") {
        int timeout = 0;
        in >> timeout;
        return "rc " + std::to_string(NETC_Listen(static_cast<uint32_t>(timeout)));
    }
    if (command == "connect") {
        std::string uid;
        in >> uid;
        const int rc = NETC_Connect_ByUID(uid.c_str());
        NETCSessionInfo info{};
        info.size = NETC_SESSION_INFO_SIZE;
        if (rc >= 0) {
            NETC_Session_Check_Ex(rc, &info);
        }
        return "rc " + std::to_string(rc) + " " + std::to_string(info.mode) + " " +
               std::to_string(info.relayType) + " " + std::to_string(info.localNatType) + " " +
               std::to_string(info.remoteNatType);
    }
    if (command == "connopt") {
        int a = 1;
        int b = 0;
        in >> a >> b;
        const uint8_t option[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
        return "rc " + std::to_string(NETC_Set_Connection_Option(option));
    }
    if (command == "modes") {
        std::lock_guard<std::mutex> g(gLoginLock);
        return "modes" + gModes;
    }
    if (command == "reinit") {
        int n = 0;
        in >> n;
        NETC_DeInitialize();
        NETC_Set_Max_Session_Number(n);
        return "rc " + std::to_string(NETC_Initialize2(0));
    }
    if (command == "daily") {
        uint32_t ms = 0;
        in >> ms;
        netc_test::setDailyRefreshMs(ms);
        return "ok";
    }
    if (command == "scale") {
        uint32_t n = 1;
        in >> n;
        rado_TaskMng_SetTimeScale(n);
        return "ok";
    }
    if (command == "echo") {
        in >> sid >> ch;
        echo(sid, static_cast<uint8_t>(ch));
        return "ok";
    }
    if (command == "errorcode") {
        int code = 0;
        std::string text;
        in >> sid >> code >> text;
        NETC_Setup_ErrorUpload(1);
        return "rc " + std::to_string(NETC_SendErrorCode(sid, code, text.c_str(), nullptr, 0));
    }
    if (command == "close") {
        in >> sid;
        NETC_Session_Close(sid);
        return "ok";
    }
    return "error";
}

}  // namespace

int main() {
    if (NETC_Initialize2(0) != 0) {
        std::printf("failed\n");
        return 1;
    }
    NETC_ConnModeChange_CallBack(onMode);
    std::printf("ready %u\n", netc_test::mainUdpPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        const std::string answer = serve(line);
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    // Channels a test left open stay open: RDX refuses to de-initialise under them, NETC goes
    // away beneath them, and the process still ends cleanly.
    RDX_DeInitialize();
    NETC_DeInitialize();
    return 0;
}
