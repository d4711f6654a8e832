#include "StreamWatermark.h"

int StreamWatermark::set(uint64_t highMark, Hook highHook_, uint64_t lowMark, Hook lowHook_) {
    high = highMark;
    low = lowMark;
    highHook = highHook_;
    lowHook = lowHook_;
    return 0;
}

int StreamWatermark::write(uv_stream_t* stream, uv_write_t* req, const uv_buf_t bufs[],
                           unsigned int nbufs, uv_write_cb cb) {
    uint64_t requestBytes = 0;
    for (unsigned int i = 0; i < nbufs; ++i)
        requestBytes += bufs[i].len;
    const uint64_t before = uv_stream_get_write_queue_size(stream);

    const int rc = uv_write(req, stream, bufs, nbufs, cb);
    if (rc != 0)
        return rc;

    const uint64_t queued = before + requestBytes;  // the size once this request was added
    const uint64_t after = uv_stream_get_write_queue_size(stream);
    lastSeen = after;
    // Copies: a hook may destroy the owner of this object.
    const Hook highCopy = highHook;
    const Hook lowCopy = lowHook;
    const uint64_t lowMarkCopy = low;
    const bool fireHigh = highCopy != nullptr && queued >= high;
    const bool fireLow = lowCopy != nullptr && after < queued && after <= lowMarkCopy;
    if (fireHigh)
        highCopy(stream);
    // The owner may be gone now; the stream handle stays valid until its close callback, which
    // cannot run before we return to the loop.
    if (fireLow && stream->data != nullptr)
        lowCopy(stream);
    return 0;
}

void StreamWatermark::afterWrite(uv_stream_t* stream) {
    const uint64_t now = uv_stream_get_write_queue_size(stream);
    const bool shrank = now < lastSeen;
    lastSeen = now;
    if (shrank && lowHook != nullptr && now <= low)
        lowHook(stream);
}
