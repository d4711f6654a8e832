// Routines the NETC units call across each other: the receive dispatcher, the small senders and
// helpers the dispatcher shares with the connect procedure, the LAN search pieces the dispatcher
// feeds, and the device-side pre-session tasks. Ports are in network byte order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/tconn_manager.h"

struct NETCSession;
struct NETCSessionHead;

// Task types of a session's task list (the connect's numbers).
constexpr int32_t kTaskLanSearch = 0;
constexpr int32_t kTaskTcp = 4;
constexpr int32_t kTaskPreSessionTimeout = 10;

// The LAN search result lists the dispatcher fills while a search runs (the search operations
// set them up). Guarded by gDeviceSearchLock.
namespace netc {
struct LanSearchResults {
    bool searching = false;                // a LAN search call runs
    NETCLanSearchInfo* array = nullptr;    // NETC_Lan_Search's caller array, or
    NETCLanSearchInfo2* array2 = nullptr;  // NETC_Lan_Search2's
    int32_t capacity = 0;
    int32_t count = 0;          // results recorded in the caller's array
    int32_t resultCounter = 0;  // every result recorded
    // The device search's growing list (open from NETC_Search_Device_Start until it is reset).
    bool deviceSearchRunning = false;
    bool deviceListOpen = false;
    std::vector<NETCSearchDeviceInfo> deviceList;
    void (*deviceCallback)(NETCSearchDeviceInfo* list, int32_t count) = nullptr;
    // The older list of short results (88-byte entries).
    std::vector<std::array<uint8_t, 88>> shortList;
};
extern LanSearchResults gLanResults;
// Frees the result lists (de-initialisation).
void freeLanResults();
// Clears the pending LAN search sends (initialisation).
void clearLanSearchSends();
}  // namespace netc

extern "C" {

// The receive dispatcher (installed with netc_Set_Packet_Handler).
void _NETC_Packet_Handler(const uint8_t* message, const char* address, uint16_t port,
                          TConnection* connection, int32_t transport);

// True when the first 20 characters are letters or digits.
int32_t _IsUIDVaild(const char* uid);
// A random 16-bit value, never 0.
uint16_t GenShortRandomID(void);
// Hello 0x0a01 (kind non-zero) or 0x8003 with the per-kind counter and the hello id; the
// Locked form for a caller that holds gSessionLock.
int32_t _NETC_SendHello1(TConnection* connection, const char* address, uint16_t port, int32_t kind,
                         int32_t ignored);
int32_t _NETC_SendHello1Locked(TConnection* connection, const char* address, uint16_t port,
                               int32_t kind, int32_t ignored);
// A connecting session whose LAN state is 5 becomes connected over the LAN (LAN state 6).
void _NETC_LAN_Connection_Check(int32_t sid, TConnection* connection, const char* address,
                                uint16_t port);
// Punch-to 0x0301 to (address, port) naming the 16-byte address record to punch; nothing when
// the record is that same address and port.
void _NETC_Send_Punch_To(const char* address, uint16_t port, const char* uid,
                         const uint8_t* sockaddr16);
// The connect report 0x0804 to the session's candidate servers of version 12 or more.
void SendConnectResultLocked(int32_t sid, int32_t code, int32_t kind, const char* address,
                             uint16_t port, int32_t tcp);
// The error upload 0x0805 of a session (route 0x24 for a client, 0x14 for a device), and its
// forms that pick the client flag (a client unless logged in as a device) and take an id:
// the number of messages sent, or a negative error (see NETC_SendErrorCode).
int32_t SendConnectErrorCode_inner(NETCSession* session, int32_t code, const char* text,
                                   const void* data, int32_t length, int32_t client);
int32_t SendConnectErrorCodeBySession(NETCSession* session, int32_t code, const char* text,
                                      const void* data, int32_t length);
int32_t SendConnectErrorCodeBySID(int32_t sid, int32_t code, const char* text, const void* data,
                                  int32_t length);
// Opens a new main UDP socket on a port the system picks and only then releases the old one:
// 0, or -6 (the old socket stays).
int32_t _ReopenMainUdpOnNewPort(void);
// Records the local address the connection uses (a TCP connection's own end; for a UDP socket
// the address the system picks towards its last sender) as the own local address; with
// onlyFirst, only when none was recorded yet.
void _RecordLocalAddress(TConnection* connection, int32_t onlyFirst);
// Try-port sockets (NAT port prediction): a session keeping one as its connection adds a use;
// the job of a random id ends when its session joins.
void _RetainTryPortSocket(TConnection* connection);
void _RemoveTryPortJob(const NETCRandomID* id);
// A try-port probe 0x0401 (28-byte body: UID and both random-id words, no openers) from the
// connection to (address, port).
int32_t _SendTryPortProbe(TConnection* connection, const char* address, uint16_t port,
                          const char* uid, const NETCRandomID* id);
// The device's register 0x0105 (272 bytes, its own send counter grown by one) to (address,
// port) over the connection; with notify, a registered login-packet callback sees it first.
// Requires gSessionLock held.
int32_t _SendMasterRegister(TConnection* connection, const char* address, uint16_t port,
                            int32_t notify);
// Sends message to every interface's broadcast address and to ff02::1 at port.
void Broadcast_Message_By_Netmask(TConnection* connection, void* message, int32_t length,
                                  uint16_t port);

// The five LAN search senders below require gSessionLock held (they run in the dispatcher's
// handlers and in tasks).
// LAN search request (0x0601 / 0x0603) to an address, or broadcast on the LAN search port when
// address is null.
void _SendLanSearch(uint8_t mark, const NETCSession* session, const uint8_t* randomId8,
                    int32_t mode, const char* address, uint16_t port, int32_t group);
// LAN search answer 0x0602 (184 bytes) on the main UDP socket.
void _SendLanSearchAnswer(const char* address, uint16_t port, const uint8_t* randomId8,
                          int32_t result);
// Queues a LAN search request or answer to be sent after delay passes of 10 ms.
void AddSendLANSearch(const NETCSession* session, const uint8_t* randomId12, int32_t mode,
                      const char* address, uint16_t port, int32_t delay, uint8_t answer,
                      int32_t group);
// Device side: answers a client's LAN connect request every 100 ms for 30 s (task type 0).
int32_t AddLanSearchPrecheckRTask(NETCSessionHead* record);
// Device side: frees a record still connecting after 60 s (task type 10).
int32_t _AddPreSessionTimeoutTask(NETCSessionHead* record);

// 192.168/16, 172.16/12, 10/8, and the IPv6 forms of the layer's rule.
int32_t _IsPrivateAddress(const char* address);
int32_t _IsPrivateIPv4(const char* address);
// Records one LAN search answer in the active result lists (UID, numeric address, port in
// network order, name); the older short list only takes UID, address and port.
void _NETC_Handle_LanSearchAnswer(const char* uid, const char* address, uint16_t port,
                                  const char* name);
void _AddLanSearchResultShort(const char* uid, const char* address, uint16_t port);
// The device-table index of a UID, -1 when none.
int32_t _FindDeviceTableEntry(const char* uid);

}  // extern "C"
