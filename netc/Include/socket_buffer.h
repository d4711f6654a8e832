/* SocketBuffer: a growable ring of bytes with a non-blocking send, guarded by its own lock (a
 * plain mutex, taken by each call below and by nothing else; size and capacity are read without
 * it). */
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOCKET_BUFFER_MIN_CAPACITY 16
#define SOCKET_BUFFER_MAX_CAPACITY (1u << 30)

typedef struct SocketBuffer {
    uint64_t size; /* bytes held */
    uint64_t capacity;
    uint8_t* data; /* null when never allocated or released */
    int32_t head;  /* offset of the first byte; the bytes wrap at the capacity */
    pthread_mutex_t lock;
} SocketBuffer;

/* size 0, head 0, capacity max(capacity, 16); 1 when the storage exists, 0 when it could not be
 * allocated (or the capacity is above SOCKET_BUFFER_MAX_CAPACITY). */
int32_t SocketBuffer_Initialize(SocketBuffer* buffer, uint64_t capacity);
/* Frees the storage (data null) and destroys the lock. */
void SocketBuffer_Deinitialize(SocketBuffer* buffer);
/* size and head := 0. */
void SocketBuffer_Clear(SocketBuffer* buffer);
uint64_t SocketBuffer_Size(const SocketBuffer* buffer);
uint64_t SocketBuffer_Capacity(const SocketBuffer* buffer);
/* Doubles the capacity until it holds wanted bytes, keeping the ring's order. -1 without
 * storage; 1 when it cannot grow (nothing changed); 0 on success. */
int32_t SocketBuffer_Reserve(SocketBuffer* buffer, uint64_t wanted);
/* Appends length bytes; -1 without storage, 1 when it cannot grow (unchanged), 0 on success. */
int32_t SocketBuffer_Push(SocketBuffer* buffer, const void* bytes, uint64_t length);
/* Drops up to length bytes from the front. */
void SocketBuffer_Pop(SocketBuffer* buffer, uint64_t length);
/* Sends from the front on a non-blocking socket (no SIGPIPE): the bytes sent, 0 when empty, -1
 * without storage, or the failing send's negative result with errno set. */
int64_t SocketBuffer_Send(SocketBuffer* buffer, int fd);

#ifdef __cplusplus
}
#endif
