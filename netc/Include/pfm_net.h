/* Addresses, name resolution and interface listing of the NETC SDK's platform layer.
 *
 * Ports: pfm_host_get_sockaddr and the NETC address helpers take and keep ports in network
 * byte order; pfm_sockaddr_get_content hands the port out in host byte order.
 */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "pfm_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any numeric address text this layer writes (an IPv6 text and its zero). */
#define PFM_ADDRSTRLEN 46
/* Room for the text of pfm_sockaddr_get_name: "[address]:port" and its zero. */
#define PFM_NAMESTRLEN 56

/* The NETC layer's address value (20 bytes). */
typedef struct NETCNetAddr {
    uint8_t family;      /* 0 IPv4, 1 IPv6 */
    uint8_t reserved;    /* 0 */
    uint16_t port;       /* stored unchanged from the caller (network byte order in NETC) */
    uint8_t address[16]; /* an IPv4 address occupies the first 4 bytes, the rest are 0 */
} NETCNetAddr;

#define NETC_ADDR_FAMILY_IPV4 0
#define NETC_ADDR_FAMILY_IPV6 1

/* Node of an NETCHostList: a circular doubly linked list whose head's prev is the tail. */
typedef struct NETCHostNode {
    NETCNetAddr addr;
    struct NETCHostNode* prev;
    struct NETCHostNode* next;
} NETCHostNode;

/* Result of netc_lookup_host; freed with netc_free_host_list. */
typedef struct NETCHostList {
    int32_t count;
    pfm_mutex lock; /* "sample_ipv4_list" or "sample_ipv6_list" */
    NETCHostNode* head;
} NETCHostList;

/* Local interfaces as rado_Net_GetInterfaceInfo fills them (fields it does not write are left as
 * the caller had them). */
typedef struct NETCInterfaceInfo {
    uint8_t count;    /* number of IPv4 addresses recorded, at most 4 */
    char macText[18]; /* "%02x:%02x:%02x:%02x:%02x:%02x" and its zero */
    uint8_t unwritten1[54];
    uint8_t mac[6]; /* the same MAC address, raw */
    uint8_t unwritten2[21];
    uint32_t addresses[4]; /* IPv4 addresses, network byte order */
    uint32_t netmasks[4];  /* the matching netmasks, network byte order */
    uint8_t last;          /* cleared on every call */
} NETCInterfaceInfo;

/* Request of rado_Net_DnsResolve: count names of 128 characters each. */
typedef struct NETCDnsRequest {
    uint16_t count;
    char (*names)[128];
} NETCDnsRequest;

/* One answer of the DNS thread (204 bytes), handed to the callback by value. */
typedef struct NETCDnsResult {
    char name[128];
    int32_t error;  /* the resolver's error; 0 when the name resolved */
    uint16_t count; /* number of addresses, 0 to 2 */
    uint8_t pad[2];
    struct sockaddr_in addresses[2];
    uint8_t reserved[36]; /* zero */
} NETCDnsResult;

typedef void (*NETCDnsCallback)(NETCDnsResult result);

/* Resolves host (null: the any-address, passive, IPv6) and port for type 0 stream or 1 datagram
 * sockets into *out (16 bytes for IPv4, 28 for IPv6 with the port written into it). 0; -46 for
 * another type or a null out; TERROR_UNRESOLVED when the resolver fails. */
int32_t pfm_host_get_sockaddr(const char* host, int32_t type, uint16_t port_net,
                              struct sockaddr_storage* out);
/* Numeric address text into text of PFM_ADDRSTRLEN characters ("?ipaddr?" when it cannot be
 * formatted) and the port in host byte order (either output may be null). -46 for a null
 * address. */
int32_t pfm_sockaddr_get_content(const struct sockaddr* address, int32_t size, char* text,
                                 uint16_t* port_host);
/* "[%s]:%s" for IPv6, "%s:%s" for IPv4, "(%s):%s" for other families, numeric host and service,
 * into text of PFM_NAMESTRLEN characters; "?ipaddr?:?port?" when it cannot be formatted. -46 for
 * a bad argument. */
int32_t pfm_sockaddr_get_name(const struct sockaddr* address, int32_t size, char* text);
/* Parses "%d.%d.%d.%d" into an IPv4 address (the low byte of each number). -46 unless four
 * numbers are read. */
int32_t pfm_ipaddr_str2bin(const char* text, struct sockaddr_in* out);
/* Resolves host for stream sockets and takes the first IPv4 result; -2 when there is none. */
int32_t pfm_lookup_hostname(const char* host, struct sockaddr_in* out);
/* Interface index of the first non-loopback interface that is up and has an IPv6 link-local
 * address, cached for the life of the process; -1 when none is found. */
int32_t pfm_sockaddr_get_scope_id(void);

/* Resolves host into two new lists: the first stays empty, the second holds every distinct
 * address in the resolver's order as family 1 (IPv4 as IPv4-mapped IPv6), port 0. Lists not
 * asked for (null) are not made. 0; -58 when a list cannot be allocated; -2 when the resolver
 * fails. */
int32_t netc_lookup_host(const char* host, NETCHostList** out4, NETCHostList** out6);
/* Frees every node, the list's mutex and the list; -1 for null. */
int32_t netc_free_host_list(NETCHostList* list);
/* IPv4 as "%d.%d.%d.%d"; IPv6 as eight groups of four hex digits with no zero compression. The
 * port and family are copied out (each output optional; the text only when size > 0 and text
 * is given). -46 for a null address or a family other than 0 and 1. */
int32_t netc_netaddr_get_content(const NETCNetAddr* address, int32_t size, char* text,
                                 uint16_t* port, uint8_t* family);
/* Clears *out and stores a numeric address text (family 0 with 4 bytes, or 1 with 16) and the
 * port unchanged. -46 when the text is not a numeric address. */
int32_t netc_netaddr_put_content(const char* text, uint16_t port, NETCNetAddr* out);
/* An IPv4 socket address as IPv6 text (::ffff:a.b.c.d). -1 for a null argument. */
int32_t netc_sockaddr_to_ip_string(const struct sockaddr_in* address, int32_t size, char* text);
/* An IPv4 socket address in IPv6 form: 64:ff9b::a.b.c.d with nat64 set, else ::ffff:a.b.c.d;
 * family 1 and the address's port (network byte order). -1 for a null argument. */
int32_t netc_sockaddr_to_ip_addr(const struct sockaddr_in* address, int32_t nat64,
                                 NETCNetAddr* out);
/* 0: an IPv4 address text (unchanged); 2: an IPv4-mapped IPv6 text, rewritten in place as dotted
 * IPv4; 1: any other IPv6 text (unchanged); -2 when the text does not resolve. */
int32_t netc_convert_to_IPv4_addr(char* text);

/* Fills the interface record: the MAC of the first interface that is up, not loopback and has a
 * non-zero 6-byte hardware address; the IPv4 addresses and netmasks of interfaces that are up
 * and not loopback, in the order listed, at most 4. Returns the count; -1 when the interface
 * list cannot be read. */
/* Replaces the system's interface list with count (0 to 4) IPv4 addresses and netmasks
 * (network byte order) for rado_Net_GetInterfaceInfo; count -1 restores the system's. 0; -1. */
int32_t rado_Net_SetInterfaces(const uint32_t* addresses, const uint32_t* netmasks, int32_t count);
int32_t rado_Net_GetInterfaceInfo(NETCInterfaceInfo* info);
/* Copies the names and starts a detached thread "netc_dnsresolve" that resolves each name (IPv4,
 * stream) and calls callback once per name, in order, on that thread. Returns the thread handle;
 * 0 when the copy cannot be allocated or the thread cannot start. */
rado_thread_t rado_Net_DnsResolve(const NETCDnsRequest* request, NETCDnsCallback callback);
/* Always 1. */
int32_t rado_Net_IsNetworkReachable(void);

#ifdef __cplusplus
}
#endif
