/* Where the NETC layer finds its master servers: the two region names, the seven fall-back IPv4
 * addresses used when a name does not resolve, the masters' UDP port and the TCP ports tried per
 * master-table index. Every value has a built-in default; a deployment (or a test pointing the
 * layer at loopback) overrides them here. Settings may be changed at any time, from any thread;
 * they apply to the next resolution or TCP connect, never to one already running.
 *
 * Ports are in host byte order in this interface.
 *
 * Compiles as C (C99 or later) and C++.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETC_MASTER_REGIONS 2     /* 0: CN, 1: GLOBAL */
#define NETC_MASTER_NAME_SIZE 43  /* a region name: at most 42 characters */
#define NETC_FALLBACK_MASTERS 7   /* fall-back IPv4 addresses */
#define NETC_MASTER_TABLE_SIZE 12 /* entries of the master table */
#define NETC_DEFAULT_MASTER_PORT 10240

/* The host name of a region's masters (region 0 or 1); an empty name skips the region. 0; -46
 * for another region, a null name or one longer than 42 characters. */
int32_t NETC_Setting_SetMasterName(int32_t region, const char* host);
/* Replaces the fall-back list with count (0 to 7) dotted IPv4 addresses. 0; -46 for a count out
 * of range or a text that is not a dotted IPv4 address (nothing changes then). */
int32_t NETC_Setting_SetFallbackMasters(const char* const* addresses, int32_t count);
/* The masters' UDP port (10240 by default); 0 is refused (-46). */
int32_t NETC_Setting_SetMasterPort(uint16_t port);
/* The TCP ports of master-table entries 0 to count - 1 (count at most 12; later entries keep
 * theirs). A port of 0 means the entry is never reached over TCP. 0; -46. */
int32_t NETC_Setting_SetMasterTcpPorts(const uint16_t* ports, int32_t count);
/* The probe hosts of the network detection (0 to 4 dotted IPv4 addresses; none: the network
 * counts as unreachable at once) and their TCP port (80 by default). 0; -46. */
int32_t NETC_Setting_SetProbeHosts(const char* const* hosts, int32_t count, uint16_t port);
/* The local interfaces the layer uses for its address snapshot and LAN broadcasts: count (0 to
 * 4) dotted IPv4 addresses with their netmasks; count -1 uses the system's again. 0; -46. */
int32_t NETC_Setting_SetInterfaces(const char* const* addresses, const char* const* netmasks,
                                   int32_t count);
/* Restores every master setting to its default. */
void NETC_Setting_ResetMasters(void);

#ifdef __cplusplus
}
#endif
