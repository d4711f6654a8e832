/* The NETC layer's interface: lifecycle and options, sessions and channels, and the NETC error
 * codes. Declarations only; the NETC layer implements them over the platform layer
 * (pfm_platform.h, tconn_manager.h, rado_taskmng.h) and the message codec (netc_message.h).
 *
 * Conventions:
 * - Every operation returns a signed 32-bit code: 0 or a non-negative value (a session id, a
 *   length, a channel) for success, a negative NETC_ER_* code for failure. Results go out through
 *   pointer arguments; nothing throws.
 * - Private entry points act only when their last argument is NETC_PRIVATE_MAGIC; otherwise they
 *   return the fixed wrong-magic value given beside them (or do nothing).
 * - Operations may be called from any thread. Callbacks run on the layer's threads:
 *   "netc_conn_hdlr" (receive dispatch, idle pump) or "netc_sktaskmgr" (tasks: keep-alive,
 *   time-outs), some with the session lock held (see each callback).
 * - Ports are in network byte order unless stated.
 *
 * Compiles as C (C99 or later) and C++.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants -------------------------------------------------------------------------- */

#ifndef NETC_PRIVATE_MAGIC
#define NETC_PRIVATE_MAGIC 0x5b3e90c7u
#endif
#define NETC_VERSION_WORD 0x0301042Eu /* 3.1.4.46, written by NETC_Get_Version */

/* Wrong-magic results of the private entry points. */
#define NETC_WRONG_MAGIC 99999       /* NETC_Initialize_Internal, NETC_Get_Nat_Type, RT */
#define NETC_WRONG_MAGIC_AT 255      /* AT */
#define NETC_WRONG_MAGIC_MAC 9999    /* NETC_SetMACAddr */
#define NETC_WRONG_MAGIC_CAP (-9999) /* NETC_Get_Capability */

/* Module state (gNETCInitState). */
#define NETC_STATE_NOT_INITIALISED 0
#define NETC_STATE_INITIALISED_INTERNAL 1 /* NETC_Initialize_Internal */
#define NETC_STATE_INITIALISED 2          /* NETC_Initialize2 */
#define NETC_STATE_DEINITIALISING 3

/* Option set defaults. */
#define NETC_DEFAULT_MAX_SESSIONS 128
#define NETC_DEFAULT_LAN_SEARCH_PORT 32761
#define NETC_DEFAULT_ALIVE_TIMEOUT_S 60
#define NETC_DEFAULT_DETECT_TIMEOUT_MS 10000
#define NETC_MAX_DEVICE_NAME 128
#define NETC_MAX_MASTER_NAME 127
#define NETC_UID_LENGTH 20

/* Sessions and channels. */
#define NETC_MAX_CHANNELS 32
#define NETC_MAX_WRITE 1388        /* NETC_Session_Write refuses more */
#define NETC_SESSION_INFO_SIZE 156 /* size field of NETCSessionInfo */
#define NETC_SESSION_INFO_SHORT_SIZE 92

/* Session states. */
#define NETC_SESSION_FREE 0
#define NETC_SESSION_CONNECTING 1 /* also: slot reserved */
#define NETC_SESSION_CONNECTED 2
#define NETC_SESSION_CLOSED_BY_PEER 3
#define NETC_SESSION_TIMED_OUT 4

/* Session roles. */
#define NETC_ROLE_CLIENT 0
#define NETC_ROLE_DEVICE 1

/* Send paths of a session (the connection-mode callback reports them). */
#define NETC_PATH_NONE (-1)
#define NETC_PATH_LAN 0
#define NETC_PATH_P2P 1
#define NETC_PATH_UDP_RELAY 2
#define NETC_PATH_TCP_RELAY 3

/* Modes of NETCSessionInfo.mode (and connection kinds). */
#define NETC_MODE_P2P 0
#define NETC_MODE_RELAY 1
#define NETC_MODE_LAN 2
#define NETC_MODE_NONE 255

/* Relay types of NETCSessionInfo.relayType. */
#define NETC_RELAY_NONE 0
#define NETC_RELAY_UDP 1
#define NETC_RELAY_TCP 2

/* Reasons given to a channel's close callback. */
#define NETC_CLOSE_BY_DEINITIALIZE 1
#define NETC_CLOSE_BY_SESSION_CLOSE 2

/* Random-id kinds. */
#define NETC_RANDOM_ID_LONG 0  /* both words identify the session */
#define NETC_RANDOM_ID_SHORT 1 /* only the low 16 bits of the id word */

/* ---- NETC error codes ------------------------------------------------------------------- */

#define NETC_ER_NO_SERVER_ANSWER                                                        \
    (-1)                               /* no server answered (login hello); hello timed \
                                          out while the TCP path also failed (connect) */
#define NETC_ER_NO_MASTER_ADDRESS (-2) /* no master server address could be resolved */
#define NETC_ER_ALREADY_INITIALISED (-3)
#define NETC_ER_LOGIN_TASK (-5)       /* the device login task could not be created */
#define NETC_ER_SOCKET_SETUP (-6)     /* connection manager or main UDP socket */
#define NETC_ER_INVALID_UID (-10)     /* not 20 letters or digits, or unknown UID */
#define NETC_ER_LOGIN_RUNNING (-11)   /* device login already running */
#define NETC_ER_NOT_INITIALISED (-12) /* or being de-initialised */
#define NETC_ER_TIMEOUT (-13)         /* read, listen, online check, non-blocking connect */
#define NETC_ER_INVALID_SESSION (-14) /* invalid id, or the session is not connected */
#define NETC_ER_LISTEN_RUNNING (-17)
#define NETC_ER_NO_FREE_SESSION (-18)
#define NETC_ER_DEVICE_UNREACHABLE (-19) /* not reachable through its servers */
#define NETC_ER_CLOSED_BY_PEER (-22)
#define NETC_ER_SESSION_TIMEOUT (-23)  /* no reception for longer than the alive time-out */
#define NETC_ER_PEER_REFUSED_OLD (-24) /* peer of protocol version 6 or lower refused */
#define NETC_ER_INVALID_CHANNEL (-26)  /* out of range, or not turned on */
#define NETC_ER_CONNECT_STOPPED (-27)  /* stopped by the caller */
#define NETC_ER_NO_MASTER_HOST (-28)   /* internal initialisation without a master host */
#define NETC_ER_NO_FREE_CHANNEL (-31)
#define NETC_ER_TCP_MASTERS_FAILED (-32) /* TCP-relay-only or TCP mode: masters over TCP */
#define NETC_ER_TCP_PATH_FAILED (-33)
#define NETC_ER_LISTEN_EXIT (-39) /* NETC_Listen ended by NETC_Listen_Exit */
#define NETC_ER_REFUSED (-40)     /* refused by a server answer; login refused */
#define NETC_ER_NO_NETWORK (-41)
#define NETC_ER_ALL_PATHS_FAILED (-42) /* P2P, UDP relay and TCP relay all failed */
#define NETC_ER_RELAY_STATUS_5 (-43)   /* a relay answered 0x0206 with status -5 */
#define NETC_ER_NO_SERVER_LIST (-44)   /* the device's server list is unknown */
#define NETC_ER_RELAY_STATUS_6 (-45)   /* a relay answered 0x0206 with status -6 */
#define NETC_ER_INVALID_ARGUMENT (-46)
#define NETC_ER_NO_PARTIAL_SCRAMBLING (-47) /* the peer does not support it */
#define NETC_ER_PEER_REFUSED (-48)          /* peer (version 7+) refused, or relay status -1 */
#define NETC_ER_NO_RELIABLE (-51)           /* the peer does not support reliable messages */
#define NETC_ER_RELIABLE_ABORTED (-52)
#define NETC_ER_RELIABLE_TOO_LONG (-53) /* reliable message longer than 1,384 bytes */
#define NETC_ER_RELAY_NO_RELIABLE (-54)
#define NETC_ER_NO_SEND_PATH (-55)
#define NETC_ER_SEARCH_NOT_RUNNING (-56)
#define NETC_ER_SEARCH_RUNNING (-57)
#define NETC_ER_NO_MEMORY (-58)
#define NETC_ER_SERVICE_REFUSED (-59)     /* every read, write, listen, accept then fails */
#define NETC_ER_MASTERS_SILENT (-60)      /* network reachable, masters did not answer */
#define NETC_ER_RESOURCE (-61)            /* task, reliance or connection manager */
#define NETC_ER_RELIABLE_QUEUE_FULL (-62) /* 20 reliable messages already wait */
#define NETC_ER_NOT_SUPPORTED (-63)       /* NETC_Listen2, NETC_Connect_ByUID2 */
#define NETC_ER_SERVERS_REPORT_64 (-64)   /* the device's servers report -64 */
#define NETC_ER_SERVERS_UNREACHABLE (-90) /* none of the device's servers can be reached */
#define NETC_ER_NO_FIRST_MASTER (-91)     /* NETC_Add_MasterServer without a first name */

/* ---- Types ---------------------------------------------------------------------------- */

/* Objects of the layers below, used here by pointer only. */
typedef struct TConnection TConnection;
typedef struct TConnManager TConnManager;
typedef struct TaskMngTask TaskMngTask;

/* A session record of the session table and a channel's slice of it; their layout is the NETC
 * layer's own. */
typedef struct NETCSession NETCSession;
typedef struct NETCChannel NETCChannel;
/* A channel's queue of reliable messages (reliable-message unit). */
typedef struct NETCReliance NETCReliance;

/* The random id that identifies a session on the wire. */
typedef struct NETCRandomID {
    uint32_t id;     /* id word (the 16-bit short id in the short kind) */
    uint32_t second; /* second word (0 in the short kind) */
    uint32_t kind;   /* NETC_RANDOM_ID_LONG or NETC_RANDOM_ID_SHORT */
} NETCRandomID;

/* The record NETC_Session_Check_Ex fills (156 bytes). The caller sets size to 156 (or 92, which
 * leaves localNatType and flags 0) and supplies 156 bytes in either case. */
typedef struct NETCSessionInfo {
    int32_t size;             /*   0: 156 or 92, kept */
    uint8_t mode;             /*   4: NETC_MODE_* */
    uint8_t role;             /*   5: NETC_ROLE_* */
    char uid[21];             /*   6: the UID and a NUL */
    char remoteAddress[47];   /*  27: peer address text (IPv4-mapped written as dotted IPv4) */
    uint16_t remotePort;      /*  74: network byte order */
    uint32_t sentCount;       /*  76: sum of the send counters of the channels that are on */
    uint32_t receivedCount;   /*  80: sum of their receive counters */
    uint32_t remoteVersion;   /*  84: the peer's 32-bit protocol version */
    uint16_t deviceValues[3]; /*  88: the device's entry in the device table (0 when none) */
    uint8_t zero94;           /*  94 */
    uint8_t localNatType;     /*  95: size 156 only */
    uint8_t remoteNatType;    /*  96 */
    uint8_t relayType;        /*  97: NETC_RELAY_* */
    uint8_t zero98[2];        /*  98 */
    uint32_t flags;           /* 100: bit 0 while the local NAT type is undetermined (156 only) */
    char localAddress[47];    /* 104: the local address text */
    uint8_t zero151;          /* 151 */
    uint16_t localPort;       /* 152: network byte order */
    uint8_t zero154[2];       /* 154 */
} NETCSessionInfo;

/* The short record NETC_Session_Check fills (92 bytes, no size field). */
typedef struct NETCSessionInfoShort {
    uint8_t mode;             /*  0 */
    uint8_t role;             /*  1 */
    char uid[21];             /*  2 */
    char remoteAddress[47];   /* 23 */
    uint16_t remotePort;      /* 70: network byte order */
    uint32_t sentCount;       /* 72 */
    uint32_t receivedCount;   /* 76 */
    uint32_t remoteVersion;   /* 80 */
    uint16_t deviceValues[3]; /* 84 */
    uint8_t remoteNatType;    /* 90 */
    uint8_t zero91;           /* 91 */
} NETCSessionInfoShort;

/* Capability record (48 bytes). */
typedef struct NETCCapability {
    char id[28];    /* the identity string it concerns */
    int32_t result; /* > 0 answer count, < 0 error */
    uint8_t capability[7];
    uint8_t reserved[9];
} NETCCapability;

/* One entry of the feature-bitmap table. */
typedef struct NETCFeatureBitmap {
    char uid[20];
    uint8_t* bitmap; /* a copy of the bitmap */
    int32_t length;
} NETCFeatureBitmap;

/* A session's task list and its nodes (task types are the connect's numbers). */
typedef struct NETCSessionTaskNode {
    TaskMngTask* task;
    int32_t type;
    struct NETCSessionTaskNode* next;
} NETCSessionTaskNode;

typedef struct NETCSessionTaskList {
    NETCSessionTaskNode* head;
    NETCSessionTaskNode* tail;
} NETCSessionTaskList;

/* ---- Callbacks ------------------------------------------------------------------------ */

/* A channel's receive callback, for each data message (status 0), and once with (no data, 0,
 * -22 or -23) when the session is lost. Data and -22 (the peer closed) come on "netc_conn_hdlr"
 * without the session lock; -23 (timed out) on "netc_sktaskmgr" with the session lock held. */
typedef int32_t (*NETCChannelRecvCallback)(int32_t sid, uint8_t channel, const char* data,
                                           int32_t length, int32_t status);
/* A channel's idle callback: messages went to the receive callback since the last call and the
 * connection manager's wait then elapsed quietly. Runs on "netc_conn_hdlr" with the session
 * lock held. */
typedef void (*NETCChannelIdleCallback)(int32_t sid, uint8_t channel);
/* A channel's close callback: reason NETC_CLOSE_BY_SESSION_CLOSE or NETC_CLOSE_BY_DEINITIALIZE.
 * Runs on the closing thread once the layer has released the session lock (the session is being
 * closed: reads give up, a second close does nothing). */
typedef void (*NETCChannelCloseCallback)(int32_t sid, uint8_t channel, int32_t reason);
/* The session-status callback: -22 when the peer closes the session (on "netc_conn_hdlr",
 * without the session lock), -23 when the keep-alive times it out (on "netc_sktaskmgr", with the
 * session lock held: it must not wait for a thread that needs the lock). */
typedef void (*NETCSessionStatusCallback)(int32_t sid, int32_t error);
/* Called whenever a session's send path changes: (session id, new NETC_PATH_*), on the thread
 * that recorded the path, without the session lock. */
typedef void (*NETCConnModeCallback)(int32_t sid, int32_t path);
/* Device side: the device login's flags. */
typedef void (*NETCLoginResultCallback)(uint32_t flags);
/* Device side: sees each register message before it is sent: (message, length, IPv4 address of
 * the destination, port, whether the masters are reached only by TCP). It runs on the layer's
 * task thread with the session lock held, so it must not call into the layer. */
typedef void (*NETCLoginPacketCallback)(const uint8_t* message, int32_t length, uint32_t address,
                                        uint16_t port, int32_t tcpOnly);

/* ---- Lifecycle ------------------------------------------------------------------------ */

/* Brings the layer up with the main UDP socket on port (0 = any; opened lazily). 0; -3 when the
 * state is not 0; -58 when the session table cannot be allocated; -61 when the connection
 * manager, its callback and wait, or the keep-alive task cannot be set up. */
int32_t NETC_Initialize2(uint16_t port);
/* NETC_Initialize2(0); the arguments are ignored. */
int32_t NETC_Initialize(uint16_t port, const char* host1, const char* host2, const char* host3,
                        const char* host4);
/* Private: masters given as four host strings (at most 59 characters each), never resolved.
 * 99999 with a wrong magic; -3; -28 when the first two hosts are absent; -6; -61; else 0. */
int32_t NETC_Initialize_Internal(uint16_t port, const char* host1, const char* host2,
                                 const char* host3, const char* host4, void* ignored,
                                 uint32_t magic);
/* 0; -12 when not initialised (or de-initialising); -61 when no connection manager exists, or
 * when a call inside the layer did not leave it within 30 s (the layer then stays initialised). */
int32_t NETC_DeInitialize(void);
/* Writes NETC_VERSION_WORD when version is not null. */
void NETC_Get_Version(uint32_t* version);
/* Does nothing. */
void NETC_Set_Log_Path(const char* path);

/* ---- Option set (none needs the layer to be initialised) ----------------------------- */

/* Sessions allocated at the next initialisation; n <= 0 is ignored. */
void NETC_Set_Max_Session_Number(int32_t n);
/* option[0]: 1 allows the parallel UDP mode (0 or 1, else -46); option[1]: 1 suppresses the
 * port-predicted punch. Byte 0 is stored before byte 1 is checked. 0 or -46. */
int32_t NETC_Set_Connection_Option(const uint8_t* option);
/* 0: no LAN search; > 0: its time-out in ms; < 0: 60,000 ms. */
void NETC_Setup_LANConnection_Timeout(int32_t ms);
/* 0: no P2P punching; > 0: its time-out in ms; <= 0: 6,000 ms sequential, 60,000 ms parallel. */
void NETC_Setup_P2PConnection_Timeout(int32_t ms);
/* How long the device login waits for its master login (default 10,000 ms). */
void NETC_Setup_DetectNetwork_Timeout(int32_t ms);
/* Seconds of silence before a session times out; 0 is stored as 1. Returns the stored value. */
int32_t NETC_Setup_Session_Alive_Timeout(int32_t seconds);
/* UDP port of LAN search and the local capability query (host byte order). 0; -46 above 65535. */
int32_t NETC_Set_LanSearchPort(int32_t port);
/* Connects use only the TCP path until NETC_ReInitSocket or NETC_DeInitialize. */
void NETC_TCPRelayOnly_TurnOn(void);
/* Any non-zero value lets negative connect results be uploaded. */
void NETC_Setup_ErrorUpload(int32_t flag);
/* Sent in LAN search answers; names longer than 128 characters are cut. */
void NETC_Set_Device_Name(const char* name);
/* Private: a MAC text (xx:xx:xx:xx:xx:xx) used instead of the interface's for the random ids.
 * 9999 with a wrong magic; -46 when longer than 17 characters; else 0. */
int32_t NETC_SetMACAddr(const char* text, uint32_t magic);
/* Up to four custom master host names (up to 127 characters each); the first is required.
 * -12 when not initialised; -91 when the first is null or empty; a null later name leaves its
 * slot as it was; 0. */
int32_t NETC_Add_MasterServer(const char* name1, const char* name2, const char* name3,
                              const char* name4);
/* The first non-null registration stays. */
void NETC_ConnModeChange_CallBack(NETCConnModeCallback callback);
/* Private; the first registration stays. */
void NETC_Register_LoginPacketCallback(NETCLoginPacketCallback callback, uint32_t magic);
void NETC_UnRegister_LoginPacketCallback(uint32_t magic);

/* ---- Small accessors and private entry points ------------------------------------------ */

/* Stores the version byte for every server-list address equal to (address, port). */
void NETC_Update_Server_ProtoVer(const char* address, uint16_t port, uint8_t version);
/* Device side: hello passes to every known server; 0 when one answered, -1 when none did. */
int32_t _NETC_Check_Server(void);
/* Private: the local NAT type (0 unknown, 10 TCP mode). 99999 with a wrong magic. */
int32_t NETC_Get_Nat_Type(uint32_t magic);
/* Private: 0 unless the session's first answer came; else 10 (delay < 3 ms), delay + 10
 * (<= 1,000 ms) or 500. 99999 with a wrong magic. */
int32_t RT(int32_t sid, uint32_t magic);
/* Private: the session's seconds without reception. 255 with a wrong magic. */
int32_t AT(int32_t sid, uint32_t magic);
/* Always -1. */
int32_t XD(void);
/* Private: asks the device on this host for its capabilities (message 0x0802 to 127.0.0.1 at the
 * LAN search port, one second's wait). -9999 with a wrong magic; the error of opening the main
 * socket; else 0 (out untouched when no answer came). */
int32_t NETC_Get_Capability(const char* id, NETCCapability* out, uint32_t magic);
/* Clears the 44 leading bytes of a 51-byte session form and sets its 7 capability bytes. */
void setCapability(uint8_t* sessionForm, int32_t value);
/* Clears a 48-byte record and sets its bytes 32 to 38. */
void setCapability2(NETCCapability* record, int32_t value);
/* Private: stores a copy of a device's feature bitmap. */
void setNETC_Feature_Bitmap(const char* uid, const uint8_t* data, int32_t length, uint32_t magic);
/* Always 1. */
int32_t isNETC_Feature_Enable(const char* uid, int32_t feature);
void NETC_Feature_Bitmap_Release(void);

/* ---- Module-internal operations shared by the NETC units ------------------------------- */

/* The connection manager's break-time callback: the channels' idle pump. */
void breakTimeCallBack(TConnManager* manager, void* user);
/* Sets the connection manager's wait; its result, or ms when no manager exists. */
int32_t setIdleTimeOut(uint32_t ms);
/* Takes the local network snapshot when there is none (again each time with a configured port).
 * Neither call needs the session lock: the snapshot has a lock of its own. */
void UpdateLocalNetworkInfo(void);
/* Writes the configured local UDP port into every local address entry; returns the port. */
uint16_t UpdateLocalPort(void);
/* Opens the main UDP socket when there is none: 0 or -6. */
int32_t _OpenMainUdpSocket(void);
void _ReadNoTimeoutMarker(void);
/* Fills an IPv4 socket address (port already in network order); returns the address word. */
uint32_t make_ipv4_sockaddr(void* out, const char* address, uint16_t port);
/* True unless fcntl(F_GETFL) fails with EBADF. */
int32_t is_valid_fd(int fd);

/* ---- Sessions ------------------------------------------------------------------------- */

/* -12; -14 invalid id; 0 connected; -22 closed by the peer; -23 timed out; -14 otherwise. */
int32_t NETC_Check_Session_Status(int32_t sid);
/* -12; -46 when info->size is neither 156 nor 92; the status when not 0; else fills and 0. */
int32_t NETC_Session_Check_Ex(int32_t sid, NETCSessionInfo* info);
/* The short record; what NETC_Session_Check_Ex returned. */
int32_t NETC_Session_Check(int32_t sid, NETCSessionInfoShort* info);
/* -12; the status when not 0; else stores the status callback (null clears it), 0. */
int32_t NETC_Session_Check_ByCallBackFn(int32_t sid, NETCSessionStatusCallback callback);
/* Closes the session: tells a connected peer (3 direct or 5 relay close messages), calls every
 * channel's close callback, frees the slot. Nothing for an invalid id or a free slot. */
void NETC_Session_Close(int32_t sid);
/* NETC_Session_Read_Check_Lost without the sequence and loss outputs. */
int32_t NETC_Session_Read(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                          uint8_t channel);
/* The next message of the channel's queue: its length (cut to size), 0 at once with a time-out
 * of 0, or -12, -59, the status, -14, -26, -22, -23, -13 (after the time-out, polled in 10 ms
 * steps). *sequence gets its channel sequence, *lost 1 when it is not the expected one. */
int32_t NETC_Session_Read_Check_Lost(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                                     uint16_t* sequence, uint8_t* lost, uint8_t channel);
/* Sends one message of up to 1,388 bytes on the current path: the data bytes sent, or -12, -59,
 * -46, the status, -26, -55, a send error. */
int32_t NETC_Session_Write(int32_t sid, const char* data, int32_t length, uint8_t channel);
/* Private: NETC_Session_Write for a caller that holds the session lock (NETC_Session_Lock); it
 * does not take the lock again. The message leaves once the caller releases the lock. */
int32_t NETC_Session_Write_Locked(int32_t sid, const char* data, int32_t length, uint8_t channel);
/* -12; the status; -26 for channels of 32 and above; -61 when the reliance cannot be made; 0. */
int32_t NETC_Session_Channel_ON(int32_t sid, uint8_t channel);
/* As _ON; channel 0 stays on (0). */
int32_t NETC_Session_Channel_OFF(int32_t sid, uint8_t channel);
/* -12; the status; -46 for channels of 32 and above; 1 on, 0 off. */
int32_t NETC_Session_Channel_Check_ON_OFF(int32_t sid, uint8_t channel);
/* The first channel 1..31 that is off, turned on afresh; -12; the status; -31 when all are on. */
int32_t NETC_Session_Get_Free_Channel(int32_t sid);
/* Private: store a channel's receive, idle or close callback (null removes it). */
void NETC_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, NETCChannelRecvCallback callback,
                                    uint32_t magic);
void NETC_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel,
                                        NETCChannelIdleCallback callback, uint32_t magic);
void NETC_Session_Set_CloseCb(int32_t sid, uint8_t channel, NETCChannelCloseCallback callback,
                              uint32_t magic);
/* Private: a channel whose idle callback only now and then has work (on 1) gets it only when it
 * asks with NETC_Session_Want_Channel_Idle, not after every message; on 0 (the default, and again
 * after each NETC_Session_Set_Channel_RcvIdleCb) gets it after every message. */
void NETC_Session_Set_Channel_Idle_On_Request(int32_t sid, uint8_t channel, int32_t on,
                                              uint32_t magic);
/* Private: the channel holds work for its idle callback: the call comes as it would after a message
 * (once the connection manager's wait elapses quietly). Meant for the channel's receive callback,
 * on "netc_conn_hdlr", with or without the session lock. */
void NETC_Session_Want_Channel_Idle(int32_t sid, uint8_t channel, uint32_t magic);
/* Lock and unlock the session lock (lock order: before a reliance's locks). The lock lives for the
 * whole process, so it may be taken before initialisation and after de-initialisation. The calls
 * count per thread: a thread that holds it may take it again, and the NETC calls it makes
 * meanwhile run under its hold; the lock goes when the thread has unlocked as often as it
 * locked. Messages written while a thread holds it leave when the thread releases it. */
void NETC_Session_Lock(void);
void NETC_Session_unLock(void);
/* The status when not 0; else the peer's protocol version byte. */
int32_t NETC_Get_Remote_ProtocolVersion(int32_t sid);
/* -12; the status; -47 when the peer does not support it; else sets partial scrambling; 0. */
int32_t NETC_Set_Partial_Encryption(int32_t sid, int32_t on);

/* ---- Reliable messages ----------------------------------------------------------------- */

#define NETC_MAX_RELIABLE 1384     /* NETC_Session_Write_Reliable_NB refuses more */
#define NETC_RELIABLE_CAPACITY 20  /* reliable messages waiting per channel, on each side */
#define NETC_RELIABLE_RESEND_MS 50 /* unacknowledged messages are sent again this often */

/* Queues one reliable message of up to 1,384 bytes on the channel; it is sent every 50 ms until
 * the peer acknowledges it, and the peer delivers reliable messages in order into the channel's
 * receive queue. 0, or -53 (too long), -12, the status, -54 (the relay does not carry them), -51
 * (the peer does not support them), -26, -52 (the queue was aborted), -62 (20 already wait),
 * -61. */
int32_t NETC_Session_Write_Reliable_NB(int32_t sid, const char* data, int32_t size,
                                       uint8_t channel);
/* Aborts the channel's reliable queue: the queued messages are dropped at the next resend pass
 * and writes fail with -52 until then. 0, or the status, -51, -26. */
int32_t NETC_Session_Write_Reliable_NB_Abort(int32_t sid, uint8_t channel);
/* -12; the status; -26 (channel out of range or off); -46 (no queue); 1 when every reliable
 * message of the channel was acknowledged, else 0. */
int32_t NETC_Reliable_All_MSG_Is_Sent(int32_t sid, uint8_t channel);

/* ---- Master servers --------------------------------------------------------------------- */

/* Starts a resolution of the master servers' names (called by every client connect); returns at
 * once. The names, fall-back addresses and ports are settings (NETCSettings.h). */
void NETC_Resolve_MasterServer_Name(void);

/* ---- LAN search result records (filled by the receive dispatcher) ----------------------- */

/* One device found by NETC_Lan_Search (42 bytes). Address texts are numeric, ports in host byte
 * order. */
typedef struct NETCLanSearchInfo {
    char uid[20];
    uint8_t zero20;
    char address[17];
    uint16_t port;
    uint8_t reserved[2];
} NETCLanSearchInfo;

/* One device found by NETC_Lan_Search2 (174 bytes). */
typedef struct NETCLanSearchInfo2 {
    char uid[20];
    uint8_t zero20;
    char address[17];
    uint16_t port;
    char name[133];
    uint8_t reserved;
} NETCLanSearchInfo2;

/* One device of the device search (208 bytes). */
typedef struct NETCSearchDeviceInfo {
    char uid[20];
    uint8_t zero20;
    char address[47];
    uint16_t port;
    char name[133];
    uint8_t reserved;
    int32_t isNew; /* 1 until fetched */
} NETCSearchDeviceInfo;

/* ---- LAN search ------------------------------------------------------------------------ */

/* Broadcasts LAN search requests every 50 ms for the time-out (a plain request, then groups 1 to
 * 15 in turn) and collects the devices that answer into the caller's array: the number found.
 * -46 for no array or a capacity or time-out of 0 or less; -12; -6. */
int32_t NETC_Lan_Search(NETCLanSearchInfo* array, int32_t capacity, int32_t timeout);
int32_t NETC_Lan_Search2(NETCLanSearchInfo2* array, int32_t capacity, int32_t timeout);
/* As NETC_Lan_Search2 with a plain request every interval ms (-46 for an interval <= 0). */
int32_t NETC_Lan_Search2_Ex(NETCLanSearchInfo2* array, int32_t capacity, int32_t timeout,
                            int32_t interval);
/* The background device search: a request every period ms (0: 50, below 10: 10) until the
 * time-out (0: none). 0, -12, -46, -57 (one runs), -58, the socket's error. */
int32_t NETC_Search_Device_Start(int32_t timeout, int32_t period);
/* Copies results found so far: mode 0 the new ones, 1 all. The number copied, -46, or -56 when
 * no search runs (its results are then dropped). */
int32_t NETC_Search_Device_Result(NETCSearchDeviceInfo* array, int32_t capacity, int32_t mode);
/* Ends the device search and drops its results: 0, or -56 when none runs. */
int32_t NETC_Search_Device_Stop(void);

/* ---- Device side ---------------------------------------------------------------------- */

/* -12; else writes the device login flags and returns the login's attempt counter. */
int32_t NETC_Get_Login_Info(uint32_t* flags);
/* Stores the login-result callback when not null. */
void NETC_Get_Login_Info_ByCallBackFn(NETCLoginResultCallback callback);
/* Waits (10 ms steps; 0 = no limit) for a device session not yet accepted and returns its id;
 * -12, -17, -18, -59, -13, -39. */
int32_t NETC_Listen(uint32_t timeout_ms);
/* Makes a running NETC_Listen return -39. */
void NETC_Listen_Exit(void);
/* The next unaccepted device session into *sid (-1 when none); -46, -12, -18, -59; 0. */
int32_t NETC_Accept(int32_t* sid);
/* Always -63. */
int32_t NETC_Listen2(uint32_t timeout_ms);

/* ---- Connect by UID -------------------------------------------------------------------- */

/* The non-blocking connect's callback: (0, 0) accepted, (1, 0) running, (2, 0) connected, (-1,
 * error) failed. Runs on "netc_sktaskmgr" (or the calling thread for 0 and 1). */
typedef void (*NETCConnectNBCallback)(int32_t state, int32_t result, void* user);

/* Connects to the device with this UID (its first 20 characters, letters and digits; lower case
 * is stored upper-cased) over the LAN, P2P, a UDP relay or a TCP relay, whichever comes first,
 * and returns the session id; blocks until then. Errors: -12, -10, -18, -6, -2, -1, -19, -24,
 * -27, -32, -33, -40, -41, -42, -43, -45, -48, -60, -64, -90. Plain connects run one at a time. */
int32_t NETC_Connect_ByUID(const char* uid);
/* As NETC_Connect_ByUID on the given reserved session (sid >= 0) or a free one (sid < 0). */
int32_t NETC_Connect_UDP(const char* uid, int32_t sid);
/* Reserves a free session for a parallel connect: its id, or -12, -18. */
int32_t NETC_Get_SessionID(void);
/* Connects on a session reserved with NETC_Get_SessionID (-14 otherwise; -64 counts as none).
 * Several such connects run side by side; NETC_Connect_Stop_BySID stops one. */
int32_t NETC_Connect_ByUID_Parallel(const char* uid, int32_t sid);
/* Always -63. */
int32_t NETC_Connect_ByUID2(const char* uid);
/* Non-blocking connects: the session id at once (or -12, -10, -18, -6, -61); the outcome
 * through the callback. */
int32_t NETC_Connect_UDPNB(const char* uid, int32_t sid, NETCConnectNBCallback callback,
                           void* user);
int32_t NETC_Connect_ByUIDNB(const char* uid, NETCConnectNBCallback callback, void* user);
int32_t NETC_Connect_ByUID_ParallelNB(const char* uid, int32_t sid, NETCConnectNBCallback callback,
                                      void* user);
/* Ends every running connect that has no reserved session with -27. */
void NETC_Connect_Stop(void);
/* Ends the connect on that reserved session with -27: 0, -12, -14. */
int32_t NETC_Connect_Stop_BySID(int32_t sid);
/* The online check's callback: (0 the device's servers answered, or a connect error, or -13 at
 * the time-out; user). Runs on "netc_sktaskmgr". */
typedef void (*NETCOnlineCheckCallback)(int32_t result, void* user);
/* Asks the masters and the device's servers whether the device is reachable, within timeout
 * ms: 0 when started (the outcome through the callback), or -12, -10, -18, -6, -58. */
int32_t NETC_Check_Device_On_Line(const char* uid, int32_t timeout,
                                  NETCOnlineCheckCallback callback, void* user);
/* record[4]: {status, device sessions, device sessions not accepted, error}. 0. */
int32_t NETC_Get_Device_Status(int32_t* record);
/* Reopens the main UDP socket on the port (host order; 0 any) forgetting the NAT state: 0, -6. */
int32_t NETC_ReInitSocket(uint16_t port);
int32_t ReopenP2PSocket(uint16_t port);
/* Uploads an error of the session to its servers (message 0x0805) while the error upload is on
 * (NETC_Setup_ErrorUpload) and the code is negative: the text (first 128 characters) and up to
 * 1,248 bytes of data go with it. Sent as a client's upload unless this process is logged in as
 * a device. The number of messages sent (0 when off or the code is not negative), the send's
 * error when none went, or -12, -14. */
int32_t NETC_SendErrorCode(int32_t sid, int32_t code, const char* text, const void* data,
                           int32_t length);
/* Private: asks the servers of the device with the UID to wake it (message 0x0228 to each of
 * them): the last send's result; -1 with a wrong magic or when the device or its server group
 * is not known here (a connect or query to it learns them). */
int32_t NETC_Send_WakeUp_Internal(const char* uid, uint32_t magic);
/* Diagnostic: runs the network detection on a free session and waits. It returns only when
 * NETC_Connect_Stop is called (-27) or the layer is de-initialised (-12), with the detection's
 * outcome printed; -18 when no session is free, -12 when not initialised. */
int32_t qarvTestDetectNetwork(void);

/* ---- Device login ------------------------------------------------------------------------ */

/* The device login's callback: (state, result, user): 1 started, 2 sockets open, 4 tasks
 * started, 8 logged in, 16 lost, 32 the masters' second state, -1 failed with result. */
typedef void (*NETCDeviceLoginCallback)(int32_t state, int32_t result, void* user);
/* Registers this process as the device with the UID at its masters and keeps it registered
 * (a register every 1 s or 10 s, a NAT keep-alive every 5 s). When the masters do not answer
 * over UDP it asks the custom masters (NETC_Add_MasterServer), then the masters over TCP (TCP
 * mode: it registers over a TCP connection to a server of its group). 0, or -10, -11, -12, -6,
 * -61, -41, -2, -60, -27, -40, -44, -1, -32 (no master over TCP), -33 (no server of the group
 * over TCP). The non-blocking login reports the same through its callback, and -13 when it
 * found no way within its time while a probe host answered (-41 when none did). */
int32_t NETC_Device_Login(const char* uid, const char* name, const char* password);
int32_t NETC_Device_LoginNB(const char* uid, const char* name, const char* password,
                            NETCDeviceLoginCallback callback, void* user);

/* ---- Session internals shared by the NETC units ----------------------------------------- */

void SessionTaskAddNode(NETCSessionTaskList* list, int32_t type, TaskMngTask* task);
void SessionTaskCleanNodesWithType(NETCSessionTaskList* list, int32_t type);
void SessionTaskDeleteNode(NETCSessionTaskList* list, TaskMngTask* task, int32_t deleteTask);
void SessionTaskCleanAllNodes(NETCSessionTaskList* list);
/* Records path (NETC_PATH_*) of a session; a lower path number becomes the current one. */
void _SetSessionPath(int32_t path, int32_t sid, TConnection* connection, const char* address,
                     uint16_t port);
void _SetSessionPathLocked(int32_t path, int32_t sid, TConnection* connection, const char* address,
                           uint16_t port);
void _ResetSession(NETCSession* session);
void _ResetSessionLocked(NETCSession* session);
void RandomIDValueUpdate(NETCRandomID* record, uint32_t kind, uint32_t first, uint32_t second);
/* 1 when equal (kinds equal; long: both words; short: id words), else 0. */
int32_t RandomIDCompare(const NETCRandomID* a, const NETCRandomID* b);
void PrintRecentClosedRandomID(void);
/* Queues a received message on the channel: 0; -1 channel off; -2 no memory. */
int32_t __Fill_ReadBuf(int32_t sid, const void* data, int32_t length, uint16_t sequence,
                       uint8_t channel);
int32_t __Fill_ReadBufLocked(int32_t sid, const void* data, int32_t length, uint16_t sequence,
                             uint8_t channel);
/* The session's id, -1 when not in the table. */
int32_t FindSID_BySessionInfo(const NETCSession* session);

#ifdef __cplusplus
}
#endif
