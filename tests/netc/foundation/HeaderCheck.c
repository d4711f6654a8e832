/* The public headers compile as C, and the records keep their wire and interface layouts. */
#include <stddef.h>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/netc_message.h"
#include "netc/Include/pfm_net.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Include/rado_bst.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Include/socket_buffer.h"
#include "netc/Include/tconn_manager.h"
#include "netc/Include/terror.h"
#include "netc/Include/tlist.h"
#include "netc/Include/tobject.h"

/* These checks run at compile time, so a changed field width, order or packing stops the build
   instead of shifting data at run time. Offsets are checked beside the size because two fields can
   swap places while the total stays at 156. */
_Static_assert(sizeof(NETCSessionInfo) == 156, "NETCSessionInfo is 156 bytes");
_Static_assert(offsetof(NETCSessionInfo, mode) == 4, "mode at 4");
_Static_assert(offsetof(NETCSessionInfo, uid) == 6, "uid at 6");
/* The port starts at 74, which leaves 47 bytes for the address, the same room as in the short
   record (23 to 70). */
_Static_assert(offsetof(NETCSessionInfo, remoteAddress) == 27, "peer address at 27");
_Static_assert(offsetof(NETCSessionInfo, remotePort) == 74, "peer port at 74");
_Static_assert(offsetof(NETCSessionInfo, sentCount) == 76, "sent at 76");
_Static_assert(offsetof(NETCSessionInfo, remoteVersion) == 84, "version at 84");
_Static_assert(offsetof(NETCSessionInfo, deviceValues) == 88, "device values at 88");
_Static_assert(offsetof(NETCSessionInfo, localNatType) == 95, "local NAT at 95");
_Static_assert(offsetof(NETCSessionInfo, relayType) == 97, "relay type at 97");
_Static_assert(offsetof(NETCSessionInfo, flags) == 100, "flags at 100");
_Static_assert(offsetof(NETCSessionInfo, localAddress) == 104, "local address at 104");
_Static_assert(offsetof(NETCSessionInfo, localPort) == 152, "local port at 152");
/* The peer address, port and version each sit 4 bytes lower than in NETCSessionInfo (23, 70 and 80
   against 27, 74 and 84), so a pointer to one record cannot be read as the other. */
_Static_assert(sizeof(NETCSessionInfoShort) == 92, "NETCSessionInfoShort is 92 bytes");
_Static_assert(offsetof(NETCSessionInfoShort, remoteAddress) == 23, "peer address at 23");
_Static_assert(offsetof(NETCSessionInfoShort, remotePort) == 70, "peer port at 70");
_Static_assert(offsetof(NETCSessionInfoShort, remoteVersion) == 80, "version at 80");
_Static_assert(offsetof(NETCSessionInfoShort, remoteNatType) == 90, "remote NAT at 90");
_Static_assert(sizeof(NETCCapability) == 48, "NETCCapability is 48 bytes");
/* The message tests also index raw header bytes, such as the flags at 3 and the body length at 4
   and 5, so they depend on this layout too. */
_Static_assert(sizeof(NETCMessageHeader) == 16, "the message header is 16 bytes");
_Static_assert(offsetof(NETCMessageHeader, type) == 8, "type at 8");
_Static_assert(offsetof(NETCMessageHeader, sessionId) == 12, "session id at 12");
_Static_assert(offsetof(NETCMessageHeader, mark) == 15, "mark at 15");
_Static_assert(sizeof(NETCNetAddr) == 20, "NETCNetAddr is 20 bytes");
_Static_assert(offsetof(NETCInterfaceInfo, macText) == 1, "MAC text at 1");
_Static_assert(offsetof(NETCInterfaceInfo, mac) == 73, "raw MAC at 73");
_Static_assert(offsetof(NETCInterfaceInfo, addresses) == 100, "addresses at 100");
_Static_assert(offsetof(NETCInterfaceInfo, netmasks) == 116, "netmasks at 116");
_Static_assert(offsetof(NETCInterfaceInfo, last) == 132, "last byte at 132");
_Static_assert(sizeof(NETCDnsResult) == 204, "NETCDnsResult is 204 bytes");
_Static_assert(offsetof(NETCDnsResult, addresses) == 136, "addresses at 136");
/* Only the two ends of the range are compared. */
_Static_assert(NETC_ER_NO_SERVER_ANSWER == -1 && NETC_ER_NO_FIRST_MASTER == -91,
               "error codes -1 to -91");

/* Called from the C++ tests so that this unit is compiled and linked. */
int netc_header_check_c(void) {
    /* The result is 156 + 92 = 248. The function has C linkage, so a C++ caller must declare it
       extern "C". */
    return (int)sizeof(NETCSessionInfo) + (int)sizeof(NETCSessionInfoShort);
}
