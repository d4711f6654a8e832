#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The records of the sessions' control link to the TaT server and the command ids that carry
// them. Fixed layouts, integers little-endian (this platform's order), texts NUL-terminated in
// zero-filled fields. Records from the network are read with the Read* functions below, which
// copy at most the record's size, zero-fill what the payload lacks and report whether the
// payload held the whole layout; texts are read with CConnUtils::GetFieldString, never past
// their field.
enum ConnControlCommand : int {
    CMD_CONN_REG_HOST = 100,
    CMD_CONN_REG_HOST_RSP = 101,
    CMD_CONN_REG_HOST_FAIL_RSP = 102,
    CMD_CONN_REG_CLIENT = 103,
    CMD_CONN_REG_CLIENT_RSP = 104,
    CMD_CONN_REG_CLIENT_FAIL_RSP = 105,
    CMD_CONN_CONN_NOTIFY_HOST = 106,
    CMD_CONN_CONN_RSP = 108,
    CMD_CONN_CONN_FAIL_RSP = 109,
    CMD_CONN_DEREG_HOST = 112,
    CMD_CONN_DEREG_HOST_RSP = 113,
    CMD_CONN_DEREG_HOST_FAIL_RSP = 114,
    CMD_CONN_DEREG_CLIENT = 115,
    CMD_CONN_DEREG_CLIENT_RSP = 116,
    CMD_CONN_CLIENT_CLOSE = 117,
    CMD_CONN_HOST_ALIVE = 118,
    CMD_CONN_REG_NIC_CLIENT = 119,
    CMD_CONN_REG_NIC_CLIENT_RSP = 120,
    CMD_CONN_NOTIFY_HOST_NIC = 121,
    CMD_CONN_REG_NIC_HOST = 122,
    CMD_CONN_REG_NIC_FAIL_RSP = 123,
};

// Payload of 104: five dotted IPv4 addresses (slot 0: STUN-over-TCP shunt and first probe,
// 1: second STUN-over-TCP probe, 2: UDP shunt, 3 and 4: STUN-over-UDP probes).
struct CONN_SERVER_LIST_STRUCT {
    char slot[5][32];
};
static_assert(sizeof(CONN_SERVER_LIST_STRUCT) == 160, "wire size");

// The NIC record both sessions exchange through the server (119 to 122).
struct CONN_NIC_STRUCT {
    char sessionId[255];     // 0
    char connectionId[255];  // 255: the client's ConnClientID, in both sides' records
    char reserved[2];        // 510
    int32_t nicCount;        // 512: usable local IPv4 addresses of the sender
    int32_t typeMask;        // 516: the sender's path mask
    int32_t timeoutMs;       // 520: the client's connect time-out; 0 from the host
};
static_assert(sizeof(CONN_NIC_STRUCT) == 524, "wire size");
static_assert(offsetof(CONN_NIC_STRUCT, nicCount) == 512, "wire layout");
static_assert(offsetof(CONN_NIC_STRUCT, typeMask) == 516, "wire layout");
static_assert(offsetof(CONN_NIC_STRUCT, timeoutMs) == 520, "wire layout");

// The client's connect request (106, client to server).
#pragma pack(push, 1)
struct CONN_HOST_REQ_STRUCT {
    char sessionId[256];     // 0
    uint16_t reserved;       // 256
    char connClientId[255];  // 258
    char clientToken[255];   // 513
    char relayIp[32];        // 768
    uint16_t relayPort;      // 800
};
static_assert(sizeof(CONN_HOST_REQ_STRUCT) == 802, "wire size");
static_assert(offsetof(CONN_HOST_REQ_STRUCT, relayPort) == 800, "wire layout");

// The connect notice the server builds from the request (106, server to host).
struct CONN_NOTIFY_HOST_STRUCT {
    char unused[2];          // 0
    char ignored[255];       // 2
    char connClientId[255];  // 257
    char slot[5][32];        // 512
    char relayIp[32];        // 672
    uint16_t relayPort;      // 704
};
#pragma pack(pop)
static_assert(sizeof(CONN_NOTIFY_HOST_STRUCT) == 706, "wire size");
static_assert(offsetof(CONN_NOTIFY_HOST_STRUCT, slot) == 512, "wire layout");
static_assert(offsetof(CONN_NOTIFY_HOST_STRUCT, relayPort) == 704, "wire layout");

namespace ConnControlRecords {

// Each copies min(length, sizeof record) bytes of data into a zeroed record; true when the
// payload held the whole layout. A null data pointer reads as an empty payload.
bool ReadServerList(const char* data, int length, CONN_SERVER_LIST_STRUCT& out);
bool ReadNic(const char* data, int length, CONN_NIC_STRUCT& out);
bool ReadHostReq(const char* data, int length, CONN_HOST_REQ_STRUCT& out);
bool ReadNotifyHost(const char* data, int length, CONN_NOTIFY_HOST_STRUCT& out);

// A NIC record filled as the sessions send it (texts cut to their fields).
CONN_NIC_STRUCT MakeNic(const std::string& sessionId, const std::string& connectionId,
                        int32_t nicCount, int32_t typeMask, int32_t timeoutMs);

}  // namespace ConnControlRecords
