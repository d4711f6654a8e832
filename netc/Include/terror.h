/* Error codes of the platform and socket layers of the NETC SDK.
 *
 * A TERROR is a signed 32-bit value: 0 is success, every failure is 0xFEEFFF00 - n for an index
 * n from 0 to 125 (all negative as signed values). System error numbers map onto the same
 * indexes by their names (never by their values), so the codes are the same on every platform.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TERROR;

#define TERROR_OK 0
/* The failure code of index n. */
#define TERROR_CODE(n) ((TERROR)(0xFEEFFF00u - (uint32_t)(n)))

#define TERROR_NOT_FOUND TERROR_CODE(1)            /* 0xFEEFFEFF: tlistRemove found nothing */
#define TERROR_NO_MEMORY TERROR_CODE(11)           /* 0xFEEFFEF5 */
#define TERROR_INVALID_ARGUMENT TERROR_CODE(21)    /* 0xFEEFFEEB */
#define TERROR_INDEX_OUT_OF_RANGE TERROR_CODE(46)  /* 0xFEEFFED2: tlistInsert */
#define TERROR_NO_PROBE_HOST TERROR_CODE(61)       /* 0xFEEFFEC3: network check found no host */
#define TERROR_BAD_CONNECTION_TYPE TERROR_CODE(91) /* 0xFEEFFEA5: neither TCP nor UDP */
#define TERROR_NO_ROOM TERROR_CODE(102)            /* 0xFEEFFE9A: no room for partial data */
#define TERROR_UNRESOLVED TERROR_CODE(122)         /* 0xFEEFFE86: host or port does not resolve */
#define TERROR_CONNECTION_LIMIT TERROR_CODE(123)   /* 0xFEEFFE85: 1,024 connections listed */
#define TERROR_NOT_CONNECTING TERROR_CODE(124)     /* 0xFEEFFE84 */
#define TERROR_UNMAPPED TERROR_CODE(125)           /* 0xFEEFFE83: system error with no mapping */

/* The TERROR of a system error number (errno), mapped by the error's name. Values below 1 and
 * names outside the table give TERROR_UNMAPPED. */
TERROR tos_convert_error(int system_error);

/* "TERROR_OK" for 0, "RADO ERROR" for any other value. The text is static. */
const char* terror_to_string(TERROR code);

#ifdef __cplusplus
}
#endif
