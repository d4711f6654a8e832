#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdlib>
#include <functional>

// Glue between the kit's objects and their libuv handles.
//
// Handle ownership convention (every kit object that owns a libuv handle follows it):
//  1. The handle is allocated with uv_alloc_handle<T>() (zeroed heap memory), initialised on
//     the owner's loop and bound to its owner with uv_alloc_custom_data(handle, owner): the
//     handle is referenced (uv_ref) and the owner is stored in handle->data.
//  2. Every libuv callback finds its object with getCustomData(handle); a callback that finds
//     no owner (null) does nothing.
//  3. The owner's destructor calls uv_close_handle(handle): the handle is unreferenced, its
//     data cleared, and it is closed with a close callback that frees its memory. From then on
//     no callback of the handle reaches the destroyed owner.
// All of this happens on the thread that runs the handle's loop.

// Zeroed heap memory for a libuv handle of type T; freed by the close callback that
// uv_close_handle and uv_run_enhance install (or by uv_free_unused_handle when the handle was
// never initialised).
template <class T>
T* uv_alloc_handle() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Frees a handle that uv_alloc_handle gave but that was never initialised on a loop.
void uv_free_unused_handle(void* handle);

// uv_ref(handle), then handle->data = owner.
void uv_alloc_custom_data(uv_handle_t* handle, void* owner);

// The owner stored in the handle (null once released).
void* getCustomData(const uv_handle_t* handle);

// Releases an owned handle (step 3 above). Null is ignored. A handle that is already closing
// is only unreferenced.
void uv_close_handle(uv_handle_t* handle);

// The body of every kit loop thread:
//  1. runs the loop until it stops (no more active referenced handles, or uv_stop);
//  2. calls onStop (skipped when empty), which destroys the objects that own handles;
//  3. closes every handle that is neither referenced nor closing (its data cleared, its memory
//     freed: such handles must come from uv_alloc_handle);
//  4. runs the loop without blocking until the close callbacks have run (a few passes at most);
//  5. closes the loop and returns uv_loop_close's result (UV_EBUSY while a handle that still
//     has an owner is open: the owner must be destroyed in onStop).
int uv_run_enhance(uv_loop_t* loop, std::function<void()> onStop);

// One pending write: a private copy of the bytes, so the caller's buffer may be reused at once.
// Travels with the write or send request (as req->data) until its completion frees it.
// Large copies (a tunnel's frames that the socket did not take at once) come from a small cache
// of the thread's freed ones: allocating and freeing a few hundred kilobytes per write would
// have the allocator map, fault in and return fresh pages every time.
struct WriteBuffer {
    char* payloadCopy = nullptr;
    size_t length = 0;
    size_t capacity = 0;  // of payloadCopy
};

WriteBuffer* uv_alloc_write_buf(const char* data, size_t length);
void uv_free_write_buf(WriteBuffer* buffer);
