// What the client connect, the device login and the dispatcher of server messages share: the
// task creators the dispatcher starts, the server and device tables' helpers, the relay senders
// and the device login's bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Include/tconn_manager.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcTables.h"

struct NETCSession;

// Task types of a session's task list (the connect's numbers; see also NetcInternal.h).
constexpr int32_t kTaskUdpPreConnect = 1;
constexpr int32_t kTaskP2P = 2;
constexpr int32_t kTaskUdpRelay = 3;
constexpr int32_t kTaskNonBlocking = 6;
constexpr int32_t kTaskDetect = 7;
constexpr int32_t kTaskKnock = 14;

namespace netc {

// An IPv4 sockaddr form of a body (16 bytes) as an NETCNetAddr; false for an empty entry or
// another family.
bool fromSockaddrForm(const uint8_t* p, NETCNetAddr* out);
// An IPv4 NETCNetAddr in the sockaddr form (zeros for another family or an empty address).
void toSockaddrForm(const NETCNetAddr& a, uint8_t* out16);
// The local address entries and the own local address: NetcLocalNetwork.h.

// ---- server and device tables: NetcTables.h

// Fills the session's candidates from its server group (gSessionLock held).
void addServerCandidates(NETCSession* s);

// ---- senders

// 0x0209 to a relay: the 20-byte form, or the 44-byte form for newer relays.
void sendRelaySessionInfoRequest(TConnection* connection, const char* address, uint16_t port,
                                 const NETCSession* s, uint32_t value, bool newer);

// ---- device side

// The device login: a login answer arrived (0x0102 / 0x0106), flag bit 3 set or cleared, the
// masters refused the UID.
void deviceLoginAnswered();
void deviceFlag3(bool on);
void deviceUidRefused();
// The device's own UID: NetcDeviceIdentity.h.
// A query answer named the device's own group: the query of the login may end.
void deviceServersKnown();
// The register 0x0105 of the device (its send counter grown by one; gSessionLock taken inside,
// or held by the caller of the Locked form).
void buildRegister(NetcMessage& m);
void buildRegisterLocked(NetcMessage& m);
// The daily server-list refresh's period (tests shorten it; takes effect at the next login).
void setDailyRefreshPeriod(uint32_t ms);
// Deletes a module task and clears the pointer.
void deleteModuleTaskPointer(TaskMngTask*& task);

}  // namespace netc

namespace netc {
// NAT port prediction (netc_punch_to.cpp): every job ended and the sockets forgotten
// (de-initialisation, after the sockets were destroyed; gExtraSocketLock held), or only the
// sockets forgotten (the sockets were re-opened); try-port probes sent so far and the jobs
// running (for tests).
void resetTryPortLocked();
void forgetTryPortSockets();
// Ends every job and releases the jobs' use of the sockets (the task then ends itself).
void endTryPortJobs();
uint32_t tryPortProbesSent();
size_t tryPortJobCount();
// Probe hosts of the network detection (at most four IPv4 texts) and their TCP port.
void setProbeHosts(const std::vector<std::string>& hosts, uint16_t port);
void probeHosts(std::vector<std::string>* hosts, uint16_t* port);
// Forgets the TCP port of the masters that worked (de-initialisation).
void resetMasterTcpPort();
// Forgets what connects learned for the process (de-initialisation, gSessionLock held).
void resetConnectState();
}  // namespace netc

extern "C" {
// The connect's task creators (0, or -1 when the task cannot be created).
int32_t AddLanSearchTask(NETCSession* session);
int32_t AddDetectNetworkTask(NETCSession* session);
int32_t AddUDPQueryDeviceInfoTask(NETCSession* session);
int32_t AddHelloServerTask(NETCSession* session);
int32_t AddUDPPreCheckTask(NETCSession* session);
int32_t AddUDPP2PConnectTask(NETCSession* session, uint32_t defaultTimeout);
int32_t AddUDPRelayConnectTask(NETCSession* session);
int32_t AddUDPRelaySessionInfoRequestTask(NETCSession* session);
int32_t AddTCPConnectTask(NETCSession* session);
int32_t AddTCPRelayConnectTask(NETCSession* session);
int32_t AddSendKnockRWhenDeviceNotResponseTask(NETCSession* session);
// The P2P request 0x0203 (36, 96 or 272 bytes by the relay kind and the server's version) to
// (address, port), and again to a predicted port unless connection-option byte 1 is set.
void _SendP2PPunch(uint8_t version, const char* address, uint16_t port, NETCSession* session,
                   const NETCRandomID* id, uint8_t relayKind);
// "%d.%d.%d.%d" of an IPv4 address (first byte lowest) in a buffer of the calling thread: the
// same thread's next call overwrites it, other threads' calls do not.
const char* ipAddrInt2Str(uint32_t address);
// Public-address bookkeeping: -1 not one of the server list's addresses, 1 first record, 0 same,
// 2 same address other port (the change counter into *count), 3 other address.
int32_t _CheckDeviceWANAddr(const char* address, uint16_t port, const uint8_t* public16,
                            int32_t* count);
}
