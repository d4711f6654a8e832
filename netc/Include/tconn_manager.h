/* The NETC connection manager: one process-wide TConnManager owns every socket of the NETC layer
 * as a TConnection and serves all of them on one thread, "netc_conn_hdlr", which waits in
 * poll() on every socket (no descriptor limit) and on an eventfd that wakes it for new work.
 *
 * Threads and callbacks:
 * - Every callback (receive, error, connected, setup failure, break time) runs on
 *   "netc_conn_hdlr", one at a time, without the manager's lock. None fires inside the call that
 *   started the operation: the connected and setup-failure callbacks of a setup are delivered by
 *   the thread right after the setup returns.
 * - Sends run on the caller's thread. A TCP message goes whole: what the kernel does not take at
 *   once is queued (bounded, TCONN_SEND_QUEUE_LIMIT bytes) and written by the thread in order.
 * - The thread reads a ready stream up to 32 times per wake. Meanwhile the TCP messages sent on
 *   that connection (up to 16 KiB) wait in its queue and leave together, in order, once the
 *   wake's reads are done.
 * - Once LinuxConnMgr_destroyConnection has returned no further callback of that connection
 *   starts (one already running on the thread may still finish). The thread closes its sockets
 *   and frees it at its next pass, which the destroy wakes promptly.
 *
 * Ownership: a new connection holds two references, the creator's and the manager's list.
 * LinuxConnMgr_destroyConnection drops the creator's; the thread drops the list's. Further
 * holders take their own with TObject_incRef.
 *
 * Ports are in network byte order everywhere in this interface.
 */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "pfm_net.h"
#include "terror.h"
#include "tobject.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TConnManager TConnManager;
typedef struct TConnection TConnection;

/* Connection types and roles. */
#define TCONN_TYPE_TCP 0
#define TCONN_TYPE_UDP 1
#define TCONN_ROLE_CLIENT 0 /* TCP connects; UDP binds to nothing in particular */
#define TCONN_ROLE_BIND 1   /* TCP listens; UDP is bound */
/* Option bit 0: do not set SO_REUSEADDR. */
#define TCONN_OPTION_NO_REUSEADDR 1

/* Connection states. */
#define TCONN_STATE_CREATED 0
#define TCONN_STATE_CONNECTING 1
#define TCONN_STATE_CONNECTED 2 /* ready to send */
#define TCONN_STATE_LISTENING 3
#define TCONN_STATE_PEER_CLOSED 4
#define TCONN_STATE_SETUP_FAILED 6

/* Failure kinds given to the setup-failure callback. */
#define TCONN_FAIL_UNREACHABLE 1 /* ENETUNREACH */
#define TCONN_FAIL_TIMED_OUT 3   /* ETIMEDOUT */
#define TCONN_FAIL_UNRESOLVED 4  /* the address does not resolve */
#define TCONN_FAIL_REFUSED 6     /* ECONNREFUSED */
#define TCONN_FAIL_OTHER 7

/* Error callback code: the TCP peer closed (or reset) the connection. */
#define TCONN_ERROR_PEER_CLOSED 8

#define TCONN_BUFFER_SIZE 1540       /* receive buffer of a connection */
#define TCONN_MAX_CONNECTIONS 1024   /* connections listed at once */
#define TCONN_SEND_QUEUE_LIMIT 65536 /* unsent TCP bytes a connection queues */

/* Option selector of setOption / getOption: the receive size (1 to 1,540 bytes per read). */
#define TCONN_OPTION_RECEIVE_SIZE 0

/* (connection, sender address text, sender port, buffer, length, user data). The buffer holds
 * the bytes held from earlier reads (see holdPartial) followed by the new ones. */
typedef void (*TConnRecvCallback)(TConnection* connection, const char* address, uint16_t port,
                                  const uint8_t* data, int32_t length, void* user);
/* (connection, code, user data); code 8: the TCP peer closed. */
typedef void (*TConnErrorCallback)(TConnection* connection, int32_t code, void* user);
/* (connection, user data): the socket is ready (UDP set up, TCP connected or accepted). */
typedef void (*TConnConnectedCallback)(TConnection* connection, void* user);
/* (connection, failure kind, user data). */
typedef void (*TConnSetupFailCallback)(TConnection* connection, int32_t kind, void* user);
/* (manager, user data): a pass of the thread ended without socket activity. */
typedef void (*TConnBreakTimeCallback)(TConnManager* manager, void* user);

typedef struct TConnManagerOps {
    uint32_t (*incRef)(void* object);
    uint32_t (*decRef)(void* object);
    TERROR(*createConnection)
    (TConnManager* manager, int32_t type, int32_t role, int32_t options, TConnection** out);
    TERROR (*destroyConnection)(TConnManager* manager, TConnection* connection);
    TERROR (*setWaitTime)(TConnManager* manager, uint32_t ms);
    TERROR(*setBreakTimeCallback)
    (TConnManager* manager, TConnBreakTimeCallback callback, void* user);
} TConnManagerOps;

typedef struct TConnectionOps {
    uint32_t (*incRef)(void* object);
    uint32_t (*decRef)(void* object);
    TERROR(*setup)
    (TConnection* connection, const char* host, uint16_t* port, void* ignored,
     TConnConnectedCallback connected, void* connected_user, TConnSetupFailCallback failed,
     void* failed_user);
    TERROR (*send)(TConnection* connection, const void* data, uint32_t* length);
    TERROR(*sendTo)
    (TConnection* connection, const char* host, uint16_t port, const void* data, uint32_t* length);
    TERROR (*setRecvCallback)(TConnection* connection, TConnRecvCallback callback, void* user);
    TERROR (*setErrorCallback)(TConnection* connection, TConnErrorCallback callback, void* user);
    TERROR (*getState)(TConnection* connection, int32_t* state);
    TERROR (*getLocalAddress)(TConnection* connection, char* text, uint16_t* port);
    TERROR (*setTTL)(TConnection* connection, uint8_t ttl);
    TERROR (*setOption)(TConnection* connection, int32_t selector, const uint32_t* value);
    TERROR (*getOption)(TConnection* connection, int32_t selector, int32_t* value);
    TERROR (*holdPartial)(TConnection* connection);
} TConnectionOps;

/* The public head of both objects; the rest is private to the manager. object.ops points at the
 * TConnManagerOps / TConnectionOps table. */
struct TConnManager {
    TObject object;
};
struct TConnection {
    TObject object;
};

/* The process-wide manager: raises its count and hands it out when it exists, else builds it
 * (thread "netc_conn_hdlr", wait 50 ms) with count 1. TERROR_NO_MEMORY, or the mapped system
 * error when the thread or its wake-up descriptor cannot be made. The last TObject_decRef stops
 * and joins the thread and releases every connection still listed; it must not run on the
 * manager's own thread. */
TERROR TConnManager_create(TConnManager** out);

/* The operation tables of the two objects. */
const TConnManagerOps* TConnManager_ops(const TConnManager* manager);
const TConnectionOps* TConnection_ops(const TConnection* connection);

/* ---- Manager operations (slots 2 to 5). TERROR_INVALID_ARGUMENT for a null manager. ------- */

/* A new connection (count 2: the caller's and the list's). TERROR_CONNECTION_LIMIT when 1,024
 * connections are listed; TERROR_BAD_CONNECTION_TYPE for a type other than TCP and UDP. */
TERROR LinuxConnMgr_createConnection(TConnManager* manager, int32_t type, int32_t role,
                                     int32_t options, TConnection** out);
/* Marks the connection destroyed and drops the caller's reference; the thread drops the list's
 * at its next pass. 0, also when the connection is not listed (or already destroyed). */
TERROR LinuxConnMgr_destroyConnection(TConnManager* manager, TConnection* connection);
/* poll() time-out of one pass; takes effect at the next pass. */
TERROR LinuxConnMgr_setWaitTime(TConnManager* manager, uint32_t ms);
/* The wait as whole seconds and the rest in microseconds. */
TERROR LinuxConnMgr_getWaitTime(TConnManager* manager, int64_t* seconds, int32_t* microseconds);
/* Stores the break-time callback (null clears it); it runs on the thread after every pass whose
 * wait elapsed without socket activity. */
TERROR LinuxConnMgr_setBreakTimeCallback(TConnManager* manager, TConnBreakTimeCallback callback,
                                         void* user);

/* ---- Connection operations (slots 2 to 12). TERROR_INVALID_ARGUMENT for a null connection. - */

/* Creates, configures and starts the socket: host (null: any address) and *port (network byte
 * order; 0 asks for an ephemeral port, which is written back). UDP either role and TCP bind are
 * bound (UDP: state 2; TCP: listening, state 3); a TCP client connects without blocking (state 1,
 * or 2 when the connect completes at once). TERROR_INVALID_ARGUMENT for a TCP client with port
 * 0 or a connection already set up; TERROR_UNRESOLVED when the address does not resolve; the
 * mapped system error of a failed step. The connected callback (state 2) or the setup-failure
 * callback (resolution, bind, connect, port query) follows on the thread. */
TERROR LinuxTConnection_setup(TConnection* connection, const char* host, uint16_t* port,
                              void* ignored, TConnConnectedCallback connected, void* connected_user,
                              TConnSetupFailCallback failed, void* failed_user);
/* Sends *length bytes (state 2 only, else TERROR_INVALID_ARGUMENT). UDP: one datagram to the
 * destination. TCP: the message is sent or queued whole; *length becomes the bytes accepted,
 * 0 when the send queue has no room for the whole message. A hard socket error is returned
 * mapped and drops whatever was queued. */
TERROR LinuxTConnection_send(TConnection* connection, const void* data, uint32_t* length);
/* UDP: a non-null host becomes the destination (TERROR_UNRESOLVED when it does not resolve);
 * IPv4 destinations reach a dual-stack socket as IPv4-mapped addresses. TCP: as _send. */
TERROR LinuxTConnection_sendTo(TConnection* connection, const char* host, uint16_t port,
                               const void* data, uint32_t* length);
TERROR LinuxTConnection_setRecvCallback(TConnection* connection, TConnRecvCallback callback,
                                        void* user);
TERROR LinuxTConnection_setErrorCallback(TConnection* connection, TConnErrorCallback callback,
                                         void* user);
TERROR LinuxTConnection_getState(TConnection* connection, int32_t* state);
/* The local address as numeric text (text must hold PFM_ADDRSTRLEN characters) and port. TCP:
 * the address recorded when the connect completed (or the connection was accepted). UDP: the
 * address the system would use to reach the sender of the last datagram (the mapped system
 * error when there is none), with the port the connection's socket is bound to. */
TERROR LinuxTConnection_getLocalAddress(TConnection* connection, char* text, uint16_t* port);
/* IPv4 time-to-live of the socket; the mapped system error on failure. */
TERROR LinuxTConnection_setTTL(TConnection* connection, uint8_t ttl);
/* Selector 0: receive size := *value when it is 1 to 1,540; anything else is
 * TERROR_INVALID_ARGUMENT and keeps the old size. */
TERROR LinuxTConnection_setOption(TConnection* connection, int32_t selector, const uint32_t* value);
TERROR LinuxTConnection_getOption(TConnection* connection, int32_t selector, int32_t* value);
/* Called from the receive callback: the next read appends to the bytes in the buffer. When
 * 1,540 bytes are held already: TERROR_NO_ROOM and the next read starts afresh. */
TERROR LinuxTConnection_holdPartial(TConnection* connection);
/* Called from the receive callback: keeps only the last tail bytes of the buffer, moved to its
 * start, and the next read appends to them. TERROR_NO_ROOM when tail is 1,540 or more or more
 * than the bytes held; TERROR_INVALID_ARGUMENT for a negative tail. */
TERROR LinuxTConnection_holdTail(TConnection* connection, int32_t tail);

#ifdef __cplusplus
}
#endif
