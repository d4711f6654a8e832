/* Reference-counting base of the SDK's objects (the connection manager and its connections).
 *
 * An object derived from TObject starts with these three fields. It lives from creation until
 * its count drops to 0, when its release function frees it; nothing may use it afterwards.
 * The count changes atomically, so holders on different threads may raise and drop it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TObject {
    const void* ops;   /* table of operations; slots 0 and 1 are the two below */
    uint32_t refCount; /* starts at 0 and is raised by the creator */
    void (*release)(struct TObject* self); /* called when the count drops to 0; frees the object */
} TObject;

/* count := count + 1; returns the new count. 0 for a null object. */
uint32_t TObject_incRef(void* object);
/* count := count - 1; at 0 calls the release function (when set). Returns the new count; 0 for a
 * null object or one whose count is already 0 (then nothing changes). */
uint32_t TObject_decRef(void* object);

#ifdef __cplusplus
}
#endif
