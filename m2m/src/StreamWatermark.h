#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>

class Timer;

// Write-queue marks of one libuv stream, kept beside the stream by its owner (libuv as
// distributed has no such fields; the queued size is read with
// uv_stream_get_write_queue_size).
//
// Rules (level tests, not edges; the hooks must tolerate pairs and repetitions). No hook ever
// runs inside write(): what write() sees is delivered on a later turn of the loop.
//  - High: right after a write request has been queued, if the queued size before it plus the
//    request's length is at or above the high mark, a high is noted.
//  - Low: whenever the queued size is seen to have shrunk and it is at or below the low mark:
//    right after the write call (libuv tries at once on an idle stream) a low is noted; at a
//    finished write request (afterWrite, called from the write's completion callback) the low
//    hook runs there.
//  - Delivery (the next loop turn after a write that noted something): when the queue is still
//    above the low mark, the high hook runs if a high was noted; when it is at or below the low
//    mark, the low hook runs (a high that has already drained away gives only its low).
//  So after any high hook a low hook follows once the queue has drained to the low mark, and a
//  one-turn delay lets the queue grow past the high mark before the hook runs: a writer that
//  must keep a tight bound checks atHighMark() after its own writes. Nothing fires until set()
//  has been called.
// Used only on the stream's loop thread. The hooks may destroy the stream's owner (and with it
// this object); a pending delivery then never happens.
class StreamWatermark {
  public:
    using Hook = void (*)(uv_stream_t*);

    StreamWatermark();
    ~StreamWatermark();
    StreamWatermark(const StreamWatermark&) = delete;
    StreamWatermark& operator=(const StreamWatermark&) = delete;

    // Stores the marks and hooks; returns 0.
    int set(uint64_t highMark, Hook highHook, uint64_t lowMark, Hook lowHook);

    uint64_t highMark() const { return high; }
    uint64_t lowMark() const { return low; }
    // Whether the marks are set and the bytes waiting on the stream are at or above the high mark
    // now (what a writer checks right after writing).
    bool atHighMark(const uv_stream_t* stream) const;

    // uv_write with the mark tests around it. Returns uv_write's result; on failure nothing was
    // queued and nothing is noted.
    int write(uv_stream_t* stream, uv_write_t* req, const uv_buf_t bufs[], unsigned int nbufs,
              uv_write_cb cb);

    // Call from every write completion callback (while the owner is alive).
    void afterWrite(uv_stream_t* stream);

  private:
    void deliver();

    uint64_t high = 0;
    uint64_t low = 0;
    Hook highHook = nullptr;
    Hook lowHook = nullptr;
    uint64_t lastSeen = 0;  // queued size at the last observation
    // Noted by write(), delivered by the timer on the next loop turn.
    bool highNoted = false;
    uv_stream_t* notedStream = nullptr;
    std::unique_ptr<Timer> delivery;  // made at the first write that notes something
};
