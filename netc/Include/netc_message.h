/* NETC messages: the 16-byte header, the catalogue of message types, the fixed-key scrambling,
 * the one send routine and the UDP and TCP receive paths.
 *
 * Every message is a NETCMessageHeader followed by its body, multi-byte fields little-endian.
 * Before sending, the header and the whole body (or, with NETC_FLAG_PARTIAL, the header and the
 * first 48 body bytes) are scrambled; the receive paths unscramble the header, then the body, and
 * hand each whole message to the packet handler installed with netc_Set_Packet_Handler.
 *
 * Ports are in network byte order everywhere in this interface.
 */
#pragma once

#include <stdint.h>

#include "tconn_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "NETCMessageHeader is laid out for little-endian hosts"
#endif

typedef struct NETCMessageHeader {
    uint16_t magic;       /* NETC_MAGIC */
    uint8_t protoVersion; /* NETC_PROTOCOL_VERSION in every message this SDK sends */
    uint8_t flags;        /* NETC_FLAG_* */
    uint16_t bodyLength;  /* body bytes after the header */
    uint16_t sequence;    /* channel sequence; on 0x0404 the peer's session id */
    uint16_t type;        /* NETC_MSG_* */
    uint8_t route;        /* per-type constant set by the sender, never interpreted */
    uint8_t infoFlags;    /* NETC_INFO_NO_FREE_SESSION on 0x0401/0x0402/0x0404/0x0602 */
    uint16_t sessionId;   /* short random id, or relay session id */
    uint8_t channel;      /* 0..31 on data and reliable messages */
    uint8_t mark;         /* sender's mark (0x0601, 0x0401) */
} NETCMessageHeader;

#define NETC_HEADER_SIZE 16
#define NETC_MAGIC 0x0204
#define NETC_PROTOCOL_VERSION 18
#define NETC_SDK_VERSION 0x0301042Eu

/* Header flags. */
#define NETC_FLAG_PARTIAL 0x01   /* only the header and the first 48 body bytes are scrambled */
#define NETC_FLAG_SCRAMBLED 0x02 /* set by netc_SendMessage on every message */
#define NETC_FLAG_RELIABLE 0x04  /* the body starts with a reliable block */
#define NETC_FLAG_RANDOM_ID 0x08 /* the 8-byte random id travels in the body */
#define NETC_INFO_NO_FREE_SESSION 0x02

/* Sizes. */
#define NETC_MAX_CHANNEL_DATA 1388 /* channel data in one data message */
#define NETC_MAX_MESSAGE 1416      /* largest message: header, 12-byte id block, 1,388 bytes */
#define NETC_MAX_BODY (NETC_MAX_MESSAGE - NETC_HEADER_SIZE)
#define NETC_SEND_BUFFER 1500
#define NETC_PARTIAL_SPAN 64 /* header and 48 body bytes */
#define NETC_PARTIAL_BODY_SPAN 48
#define NETC_TRYPORT_RECEIVE \
    1416 /* receive size of the try-port sockets: a whole message (a session may keep one) */
#define NETC_ID_BLOCK_SIZE 12 /* u32 length 12, u32 id word 0, u32 id word 1 */
#define NETC_RELIABLE_BLOCK_LONG 16
#define NETC_RELIABLE_BLOCK_SHORT 12
#define NETC_SOCKADDR_FORM_SIZE 16

/* The SDK's private magic for private entry points. */
#define NETC_PRIVATE_MAGIC 0x5b3e90c7u

/* Message types (header offset 8). Route bytes the SDK sets are given where it sends them. */
#define NETC_MSG_UID_REFUSED 0x0008
#define NETC_MSG_UID_NOTICE 0x000a
#define NETC_MSG_QUERY_DEVICE_OLD 0x000b /* route 0x18 */
#define NETC_MSG_QUERY_DEVICE_OLD_R 0x000c
#define NETC_MSG_NAT_NOTICE_OLD 0x000d
#define NETC_MSG_LOGIN_ACCEPTED 0x0102
#define NETC_MSG_SESSION_REQUEST 0x0103 /* route 0x14 */
#define NETC_MSG_REGISTER 0x0105        /* route 0x14 */
#define NETC_MSG_LOGIN_SERVER_INFO 0x0106
#define NETC_MSG_NAT_NOTICE_2 0x0108
#define NETC_MSG_LOGIN_FLAG_SET 0x0109
#define NETC_MSG_LOGIN_FLAG_CLEAR 0x010a
#define NETC_MSG_P2P_PUNCH_REQUEST 0x0203 /* route 0x34 */
#define NETC_MSG_RELAY_CONNECT 0x0205     /* route 0x24 */
#define NETC_MSG_RELAY_CONNECT_R 0x0206
#define NETC_MSG_RELAY_SESSION_INFO 0x0209 /* route 0x24 */
#define NETC_MSG_PRECHECK 0x0211           /* route 0x24 */
#define NETC_MSG_PRECHECK_R 0x0212
#define NETC_MSG_PRECHECK_REFUSED 0x0213
#define NETC_MSG_CANDIDATE_NOTICE 0x0227
#define NETC_MSG_WAKEUP 0x0228 /* route 0x24 */
#define NETC_MSG_CANDIDATE_VALUE 0x0229
#define NETC_MSG_PUNCH_TO 0x0301 /* route 0x21 (client on the LAN) */
#define NETC_MSG_RELAY_SESSION_READY 0x0303
#define NETC_MSG_RELAY_SESSION_ACK 0x030c /* route 0x24 client, 0x14 device */
#define NETC_MSG_PUNCH_PROBE 0x0401       /* route 0x33 */
#define NETC_MSG_PUNCH_PROBE_R 0x0402     /* route 0x33 */
#define NETC_MSG_PUNCH_CONFIRM 0x0404     /* route 0x33 */
#define NETC_MSG_DATA_CLIENT 0x0407       /* route 0x21 */
#define NETC_MSG_DATA_DEVICE 0x0408       /* route 0x12 */
#define NETC_MSG_CLOSE_CLIENT 0x0417      /* route 0x21 */
#define NETC_MSG_CLOSE_DEVICE 0x0418      /* route 0x12 */
#define NETC_MSG_ALIVE_CLIENT 0x0427      /* route 0x21 */
#define NETC_MSG_ALIVE_DEVICE 0x0428      /* route 0x12 */
#define NETC_MSG_RELAY_DATA_1 0x0501
#define NETC_MSG_RELAY_DATA_DEVICE 0x0502 /* route 0x14 */
#define NETC_MSG_RELAY_DATA_3 0x0503
#define NETC_MSG_RELAY_DATA_CLIENT 0x0504 /* route 0x24 */
#define NETC_MSG_RELAY_CLOSE_1 0x0511
#define NETC_MSG_RELAY_CLOSE_DEVICE 0x0512 /* route 0x14 */
#define NETC_MSG_RELAY_CLOSE_3 0x0513
#define NETC_MSG_RELAY_CLOSE_CLIENT 0x0514 /* route 0x24 */
#define NETC_MSG_RELAY_ALIVE_1 0x0521
#define NETC_MSG_RELAY_ALIVE_DEVICE 0x0522 /* route 0x14 */
#define NETC_MSG_RELAY_ALIVE_3 0x0523
#define NETC_MSG_RELAY_ALIVE_CLIENT 0x0524 /* route 0x24 */
#define NETC_MSG_LAN_SEARCH 0x0601         /* route 0x21 */
#define NETC_MSG_LAN_SEARCH_R 0x0602       /* route 0x12 */
#define NETC_MSG_LAN_SEARCH_GROUP 0x0603   /* route 0x21 */
#define NETC_MSG_CONNECT_SUCCESS 0x0801    /* route 0x24 */
#define NETC_MSG_CAPABILITY_QUERY 0x0802   /* route 0x21 */
#define NETC_MSG_CAPABILITY_R 0x0803       /* route 0x12 */
#define NETC_MSG_CONNECT_RESULT 0x0804     /* route 0x24 */
#define NETC_MSG_ERROR_UPLOAD 0x0805       /* route 0x24 or 0x14 */
#define NETC_MSG_HELLO 0x0a01              /* route 0x3f */
#define NETC_MSG_HELLO_R 0x0a02
#define NETC_MSG_HELLO_R_NOADDR 0x0a03
#define NETC_MSG_TIME_PROBE 0x0a07
#define NETC_MSG_TIME_PROBE_R 0x0a08 /* route 0x14 */
#define NETC_MSG_QUERY_DEVICE_R2 0x1005
#define NETC_MSG_NAT_NOTICE 0x1006
#define NETC_MSG_QUERY_DEVICE 0x1007 /* route 0x18 */
#define NETC_MSG_QUERY_DEVICE_TLV_R 0x1008
#define NETC_MSG_QUERY_DEVICE6_R 0x100a
#define NETC_MSG_HELLO1 0x8003 /* route 0x3f */
#define NETC_MSG_HELLO1_R 0x8004
#define NETC_MSG_HELLO1_R_NOADDR 0x8005
#define NETC_MSG_OPENER 0xffff /* route 0x33 */

/* Transports given to the packet handler. */
#define NETC_TRANSPORT_UDP 0
#define NETC_TRANSPORT_TCP 1

/* The dispatcher of received messages: message is an unscrambled header followed by its body,
 * in a zero-filled buffer of NETC_MAX_MESSAGE bytes (so fields past the body read as 0); only
 * header.bodyLength body bytes came from the wire. It runs on "netc_conn_hdlr", one message at
 * a time, and must not keep the pointer. */
typedef void (*NETCPacketHandler)(const uint8_t* message, const char* address, uint16_t port,
                                  TConnection* connection, int32_t transport);

/* Installs the dispatcher (null: received messages are dropped). */
void netc_Set_Packet_Handler(NETCPacketHandler handler);

/* Scrambles / unscrambles length bytes from source into destination (which must not overlap):
 * the first min(span, length) bytes are transformed in 16-byte blocks and a tail, the rest are
 * copied unchanged. */
void _NETC_Scramble(const void* source, void* destination, uint16_t length, uint16_t span);
void _NETC_Unscramble(const void* source, void* destination, uint16_t length, uint16_t span);
/* The byte permutation of a tail of 2, 4 or 8 bytes (its own inverse); other lengths are
 * copied unchanged. */
void _NETC_ScrambleTail(const void* source, void* destination, uint16_t length);
/* Private entry points: _NETC_Scramble / _NETC_Unscramble when magic is NETC_PRIVATE_MAGIC,
 * otherwise nothing. */
void Luffy(const void* source, void* destination, uint16_t length, uint16_t span, uint32_t magic);
void Zoro(const void* source, void* destination, uint16_t length, uint16_t span, uint32_t magic);

/* Sends one message (header and body, length = 16 + body length, at most NETC_SEND_BUFFER) on the
 * connection to address and port. Sets NETC_FLAG_SCRAMBLED in the caller's header, scrambles a
 * copy (over 64 bytes when NETC_FLAG_PARTIAL is set, else over the whole length) and sends it
 * with the connection's send-to. Returns the bytes the connection reports as sent; 0 when an
 * argument is missing or out of range or the send fails. */
int32_t netc_SendMessage(TConnection* connection, void* message, int32_t length,
                         const char* address, uint16_t port);

/* Receive callback of the UDP sockets: one datagram. Datagrams shorter than a header, longer
 * than NETC_MAX_MESSAGE, or whose header announces more body bytes than arrived are dropped. */
void _NETC_UdpRecvCB(TConnection* connection, const char* address, uint16_t port,
                     const uint8_t* data, int32_t length, void* user);
/* Receive callback of the TCP connections: frames the stream into messages. Every whole message
 * in the bytes is dispatched, a trailing partial one is held and the next read is sized to what
 * it lacks (16 bytes after a whole message). Bytes that do not form a header (wrong magic, or a
 * body that could never fit in a message) are skipped one at a time until a header lines up, so
 * a stream that lost its alignment recovers. Installed on a TConnection only: it keeps the
 * partial bytes in the connection's buffer. */
void _NETC_TcpRecvCB(TConnection* connection, const char* address, uint16_t port,
                     const uint8_t* data, int32_t length, void* user);
/* The empty connected and setup-failure callbacks of the main UDP socket. */
void _NoopConnectedCB(TConnection* connection, void* user);
void _NoopErrorCB(TConnection* connection, int32_t kind, void* user);
/* Prints "NETC_Handler_MSG_QUERY_DEVICE6_R" when the message type is 0x100a; nothing else. */
void _NETC_Packet_Handler_V6(const uint8_t* message);

#ifdef __cplusplus
}
#endif
