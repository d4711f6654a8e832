/* RDX: a reliable, ordered byte stream in both directions over one channel of an NETC session.
 *
 * Every entry point may be called from any thread and returns a signed code: 0 or a
 * non-negative value on success, an RDX error (-10000 range) or an NETC error passed through.
 * Nothing blocks the caller except the waits that are documented below, and those always
 * release the NETC session lock while they sleep. Each channel runs one thread of its own,
 * "rdx_send", from RDX_Create until RDX_Destroy or RDX_Abort returns.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RDX_API_VERSION 0x0301042E /* 3.1.4.46 */
#define RDX_PRIVATE_MAGIC 0x1d6f37a9u
#define RDX_MAX_URGENT_DATA 1280

#define RDX_ER_NOT_INITIALIZED (-10000)
#define RDX_ER_ALREADY_INITIALIZED (-10001)
#define RDX_ER_EXCEED_MAX_CHANNEL (-10002)
#define RDX_ER_FAIL_CREATE_BUFFER (-10003)
#define RDX_ER_FAIL_CREATE_THREAD (-10004)
#define RDX_ER_NOT_ALLOWED (-10006) /* channel does not accept the operation */
#define RDX_ER_TIMEOUT (-10007)
#define RDX_ER_INVALID_RDX_ID (-10008) /* bad id, record not in use, wrong state */
#define RDX_ER_REMOTE_CLOSED (-10009)  /* peer finished and every byte was read */
#define RDX_ER_REMOTE_ABORT (-10010)
#define RDX_ER_LOCAL_ABORT (-10011)
#define RDX_ER_CHANNEL_EXIST (-10012)
#define RDX_ER_INVALID_ARG (-10014)
#define RDX_ER_LOCAL_EXIT (-10015)  /* RDX_Create stopped by RDX_Create_Exit here */
#define RDX_ER_REMOTE_EXIT (-10016) /* the peer gave up while the channel was created */
#define RDX_ER_SEND_BUFFER_FULL (-10017)
#define RDX_ER_RDX_CHANNEL_IN_USE (-10018)

/* Filled by RDX_Status_Check. */
typedef struct RDXStatus {
    uint16_t silence;       /* heartbeat periods since the peer was last heard (120 - watchdog) */
    uint16_t watchdogLimit; /* always 120 */
    uint32_t unackedBytes;  /* queued for sending and not yet acknowledged */
    uint32_t unreadBytes;   /* received and not yet read */
} RDXStatus;

/* Filled by RDX_Private_Status_Check. */
typedef struct RDXPrivateStatus {
    uint16_t silence;
    uint16_t watchdogLimit;
    uint32_t unackedBytes;
    uint32_t unreadBytes;
    uint16_t sendLimit;     /* the channel's window in packets */
    uint16_t channelsTaken; /* channel records taken by RDX_Create since the process started */
    uint32_t heldBytes;     /* of the unread bytes, those behind a packet still missing */
} RDXPrivateStatus;

/* Sets up the channel table. The channel count, or -10001. Reads the marker file "notimeout" in
 * the current directory: when present the heartbeat watchdog never ends a channel. */
int RDX_Initialize(void);
/* 0; -10000; -10018 while a channel is in use (nothing changes). */
int RDX_DeInitialize(void);
/* Channel count for the next RDX_Initialize (128 by default); 0 is ignored. */
void RDX_Set_Max_Channel_Number(unsigned int n);
/* The same count; 0 included. */
void RDX_Set_Max_Session_Number(unsigned int n);
int RDX_GetRDXApiVer(void);

/* Opens a channel on NETC channel `channel` of session `sessionId` and waits until the peer's
 * channel answers: up to timeoutMs (0: until the peer answers or the session fails). The RDX id,
 * or -10000, -14, -10012, -10002, -10003, -10004, -10007, -10015, -10016, an NETC code. */
int RDX_Create(int sessionId, int timeoutMs, unsigned char channel);
/* Makes an RDX_Create waiting on (sessionId, channel) return -10015 and tells the peer. 0; -10014,
 * -10008. */
int RDX_Create_Exit(int sessionId, unsigned char channel);
/* Orderly close: queued data is sent and acknowledged, then the FIN; waits for that (or for the
 * peer's silence). 0; -10010 when the peer had aborted; -10000, -10008. */
int RDX_Destroy(int rdxId);
/* Immediate close; queued data is dropped. 0; -10010 when the peer had aborted; -10000, -10008. */
int RDX_Abort(int rdxId);
/* Queues len bytes (copied) in one piece. Waits while 1 MiB or more is unacknowledged unless a
 * send buffer limit was set. len; -10000, -10008, -10010, -10006, -10011, -10014, -10017, the
 * channel's error, an NETC code. */
int RDX_Write(int rdxId, const char* buf, int len);
/* With RDX_PRIVATE_MAGIC: queues 1 to 1,280 bytes as one urgent packet, sent at once and again on
 * every pass until acknowledged. 0; -10014 for a wrong magic or a length outside 1..1,280;
 * -10000, -10008, the channel's error. */
int RDX_Write_UrgentData(unsigned int magic, int rdxId, const void* buf, int len);
/* Reads up to len in-order bytes, waiting up to timeoutMs for the first. Bytes read; -10007 when
 * none came; -10009 when the peer finished and all was read; -10000, -10008, -10010, -10011,
 * -10014, -10016, -10006, the channel's error (a lost session's NETC code). */
int RDX_Read(int rdxId, char* buf, int len, int timeoutMs);
/* Packs the bytes written so far so that they leave on the next pass. 0 or an error as Write. */
int RDX_Flush(int rdxId);
int RDX_Status_Check(int rdxId, RDXStatus* out);
/* With RDX_PRIVATE_MAGIC only; a wrong magic returns 0 and fills nothing. */
int RDX_Private_Status_Check(unsigned int magic, int rdxId, RDXPrivateStatus* out);
/* bytes > 0: a hard limit on unacknowledged bytes (RDX_Write then fails with -10017); -1: the
 * default wait above 1 MiB; other values: no limit. */
int RDX_Set_Max_SendBuffer_Size(int rdxId, int bytes);
/* In-order packets received before a cumulative acknowledgement is sent (default 0). */
int RDX_Set_Max_Pending_ACK_Number(int rdxId, int n);
void RDX_Set_Log_Path(const char* path);

#ifdef __cplusplus
}
#endif
