#pragma once

#include <uv.h>

#include <cstdint>

// Write-queue marks of one libuv stream, kept beside the stream by its owner (libuv as
// distributed has no such fields; the queued size is read with
// uv_stream_get_write_queue_size).
//
// Rules (level tests, not edges; the hooks must tolerate pairs and repetitions):
//  - High: right after a write request has been queued, if the queued size before it plus the
//    request's length is at or above the high mark, the high hook runs, synchronously inside the
//    write call.
//  - Low: whenever the queued size is seen to have shrunk (right after the write call, which
//    libuv tries at once on an idle stream, and at every finished write request) and it is at
//    or below the low mark, the low hook runs.
//  So one write whose bytes reach the high mark on an idle, writable stream gives the high hook
//  and then, when the socket took all the bytes, the low hook, both before the write call
//  returns; and after any high hook a low hook follows once the queue has drained to the low
//  mark. Nothing fires until set() has been called.
// Used only on the stream's loop thread. The hooks may destroy the stream's owner (and with it
// this object); write() then touches nothing afterwards.
class StreamWatermark {
  public:
    using Hook = void (*)(uv_stream_t*);

    // Stores the marks and hooks; returns 0.
    int set(uint64_t highMark, Hook highHook, uint64_t lowMark, Hook lowHook);

    uint64_t highMark() const { return high; }
    uint64_t lowMark() const { return low; }

    // uv_write with the mark tests around it. Returns uv_write's result; on failure nothing was
    // queued and no hook runs.
    int write(uv_stream_t* stream, uv_write_t* req, const uv_buf_t bufs[], unsigned int nbufs,
              uv_write_cb cb);

    // Call from every write completion callback (while the owner is alive).
    void afterWrite(uv_stream_t* stream);

  private:
    uint64_t high = 0;
    uint64_t low = 0;
    Hook highHook = nullptr;
    Hook lowHook = nullptr;
    uint64_t lastSeen = 0;  // queued size at the last observation
};
