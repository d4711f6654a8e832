/* PeerTunnel: maps local TCP ports to TCP ports of a device reached by its UID, over one RDX
 * channel per NETC session (or, on a LAN session with a capable device, over plain TCP), and the
 * device role that serves such sessions.
 *
 * Every entry point returns a signed code: 0 or a non-negative value (a session id, a mapping
 * index) for success, a negative PTNL_ER_* code, or an NETC or RDX code passed through. Entry
 * points may be called from any thread, also concurrently. Mapped ports listen on 127.0.0.1 only.
 *
 * Compiles as C (C99 or later) and C++.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTNL_VERSION_WORD 0x0301042Eu /* 3.1.4.46 */
#define PTNL_MAX_SESSIONS 256
#define PTNL_MAX_LOGIN_DATA 1000
#define PTNL_LAN_MAPPING_BASE 10000

#define PTNL_ER_NOT_INITIALISED (-30000) /* or a teardown is already running */
#define PTNL_ER_NO_FREE_MAPPING (-30001)
#define PTNL_ER_BIND (-30002)         /* bind failed; listen failed on a LAN mapping */
#define PTNL_ER_LISTEN (-30003)       /* listen failed on an RDX-mode mapping */
#define PTNL_ER_THREAD (-30004)       /* a thread failed to start */
#define PTNL_ER_SESSION_LOST (-30006) /* no login reply, read failed, status report */
#define PTNL_ER_ALREADY_INITIALISED (-30007)
#define PTNL_ER_LOGIN_REFUSED (-30008)
#define PTNL_ER_SESSION_NOT_IN_USE (-30010)
#define PTNL_ER_INVALID_UID (-30011)     /* NETC -10; in the LAN probe: wrong probe reply */
#define PTNL_ER_REFUSED (-30012)         /* NETC -40 */
#define PTNL_ER_PROBE_CONNECT (-30017)   /* LAN probe: TCP connection or token exchange */
#define PTNL_ER_NO_FREE_SESSION (-30019) /* NETC -18 */
#define PTNL_ER_DEVICE_NOT_STARTED (-30020)
#define PTNL_ER_BAD_ARGUMENT (-30021)
#define PTNL_ER_SOCKET (-30022) /* socket set-up, memory, NETC -8, -7, -6 */
#define PTNL_ER_NOT_CONNECTING (-30023)
#define PTNL_ER_NO_SESSION_ID (-30024)
#define PTNL_ER_STOPPED (-30025) /* a connect stopped while in progress */

/* (error code, session id, user argument); called on a short-lived thread "tnl_sessionstat"
 * with -30006 when a tunnel session is lost. */
typedef void (*PeerTunnelStatusCallback)(int32_t errorCode, int32_t sessionId, void* userArg);

/* What the device role's login check sees of an agent's login. */
typedef struct PeerTunnelSessionInfo {
    int32_t sessionId;
    uint8_t mode; /* NETC_MODE_* */
    uint8_t remoteNatType;
    char remoteAddress[16];
    uint16_t remotePort; /* network byte order */
    uint32_t version;    /* the login's version word */
    int32_t loginLength;
    const void* loginData; /* a private copy, NULL when the length is 0 */
} PeerTunnelSessionInfo;

/* A negative result refuses the login (the agent gets -30008 and the result word). */
typedef int (*PeerTunnelSessionInfoCallback)(PeerTunnelSessionInfo* info, void* userArg);

/* ---- Agent (client) role ---------------------------------------------------------------- */

int PeerTunnelAgentInitialize(int sessions);
int PeerTunnelAgentDeInitialize(void);
int PeerTunnelAgent_Connect(const char* uid, const void* authData, int authLen,
                            unsigned* deviceResult);
int PeerTunnelAgent_GetFreeSession(void);
int PeerTunnelAgent_Connect_Parallel(const char* uid, int sessionId, const void* authData,
                                     int authLen, int* deviceResult);
int PeerTunnelAgent_Connect_Stop(const char* uid);
int PeerTunnelAgent_Connect_Stop_Parallel(const char* uid, int sessionId);
/* Index 0..255 (RDX mode) or 10000 + i (direct LAN). */
int PeerTunnelAgent_PortMapping(int sessionId, int localPort, int remotePort);
int PeerTunnelAgent_StopPortMapping(int mappingIndex);
int PeerTunnelAgent_StopPortMapping_byIndexArray(unsigned* indexes, unsigned count);
int PeerTunnelAgent_Disconnect(int sessionId);
int PeerTunnelAgent_Abort(int sessionId);
void PeerTunnelAgent_GetStatus(PeerTunnelStatusCallback callback, void* userArg);
void PeerTunnelAgent_Set_Log_Path(const char* path);

/* ---- Shared ------------------------------------------------------------------------------ */

void PeerTunnelServer_GetStatus(PeerTunnelStatusCallback callback, void* userArg);
int PeerTunnelServerDeInitialize(void);
int PeerTunnel_SetBufSize(int sessionId, int size);
int PeerTunnel_LastIOTime(int sessionId);
unsigned PeerTunnel_Version(void);
/* With the NETC private magic: value != 0 chooses NETC_Initialize over NETC_Initialize2. */
int PeerTunnel_SetMaster(int value, unsigned magic);
unsigned PeerTunnel_GetTickCount(void);
void p2p_mSecSleep(int ms);

/* ---- Device (server) role --------------------------------------------------------------- */

int PeerTunnelServerInitialize(int sessions);
int PeerTunnelServer_Start(const char* uid);
void PeerTunnelServer_Stop(void);
int PeerTunnelServer_Disconnect(int sessionId);
int PeerTunnelServer_GetSessionInfo(PeerTunnelSessionInfoCallback callback, void* userArg);

#ifdef __cplusplus
}
#endif
