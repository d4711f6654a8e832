/* The LAN inquiry library: finds boxes on the local network by a UDP inquiry sent to the
 * broadcast targets and reports every answer through a callback on the library's own thread.
 *
 * The three entry points keep the names and shapes the client was written against; everything
 * else (wire format, settings) is ours and lives in TrvpProtocol.h.
 *
 * Threads: TRVP_Start_V30 starts one receive thread ("trvp_recv") that sends an inquiry at once
 * and again every repeat interval, and calls the callback for each valid answer it hears (the
 * same box may be reported many times). The record pointer is valid during the call only.
 * TRVP_Stop ends the thread and returns when it has ended; it must not be called from inside the
 * callback. All three functions may be called from any thread.
 *
 * Compiles as C and C++. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte offsets and size of the device record passed to the callback (TrvpProtocol.h has the
 * field lengths). The callback sees at least TRVP_RECORD_SIZE bytes. */
#define TRVP_RECORD_SIZE 512
#define TRVP_OFFSET_SERIAL 12
#define TRVP_OFFSET_ADDRESS 80
#define TRVP_OFFSET_VERSION 128
#define TRVP_OFFSET_DESCRIPTION 276
#define TRVP_OFFSET_ACTIVATION 459

/* Called once per answer heard: (record, record length, user value given to TRVP_Start_V30). */
typedef void (*TrvpDeviceCallback)(const void* record, int32_t length, intptr_t user);

/* Starts the search. 0 on success, 1 when already running (the callback is replaced), -1 when
 * the socket cannot be made (the search then reports nothing). */
int32_t TRVP_Start_V30(TrvpDeviceCallback callback, intptr_t user, int32_t flags);
/* Sends one inquiry now. 0 on success, -1 when the search is not running. */
int32_t TRVP_SendInquiry(void);
/* Stops the search; 0, or -1 when it was not running. */
int32_t TRVP_Stop(void);

#ifdef __cplusplus
}
#endif
