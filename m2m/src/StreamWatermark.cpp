#include "StreamWatermark.h"

#include "Timer.h"

StreamWatermark::StreamWatermark() = default;
StreamWatermark::~StreamWatermark() = default;

int StreamWatermark::set(uint64_t highMark, Hook highHook_, uint64_t lowMark, Hook lowHook_) {
    high = highMark;
    low = lowMark;
    highHook = highHook_;
    lowHook = lowHook_;
    return 0;
}

bool StreamWatermark::atHighMark(const uv_stream_t* stream) const {
    return highHook != nullptr && uv_stream_get_write_queue_size(stream) >= high;
}

int StreamWatermark::write(uv_stream_t* stream, uv_write_t* req, const uv_buf_t bufs[],
                           unsigned int nbufs, uv_write_cb cb) {
    uint64_t requestBytes = 0;
    for (unsigned int i = 0; i < nbufs; ++i) {
        requestBytes += bufs[i].len;
    }
    const uint64_t before = uv_stream_get_write_queue_size(stream);

    const int rc = uv_write(req, stream, bufs, nbufs, cb);
    if (rc != 0) {
        return rc;
    }

    const uint64_t queued = before + requestBytes;  // the size once this request was added
    const uint64_t after = uv_stream_get_write_queue_size(stream);
    lastSeen = after;
    const bool noteHigh = highHook != nullptr && queued >= high;
    const bool noteLow = lowHook != nullptr && after < queued && after <= low;
    if (!noteHigh && !noteLow) {
        return 0;
    }
    highNoted = highNoted || noteHigh;
    notedStream = stream;
    if (!delivery) {
        delivery = std::make_unique<Timer>(stream->loop);
        delivery->onExpire = [this] { deliver(); };
    }
    if (!delivery->isStarted()) {
        delivery->start(0, 0);
    }
    return 0;
}

void StreamWatermark::deliver() {
    uv_stream_t* stream = notedStream;
    const bool wasHigh = highNoted;
    highNoted = false;
    if (stream == nullptr) {
        return;
    }
    const uint64_t now = uv_stream_get_write_queue_size(stream);
    lastSeen = now;
    // By the level now: a high still above the low mark, else a low (for a low noted, and for
    // a high that drained away meanwhile). The hook may destroy the owner and with it this
    // object: nothing of it is touched after.
    if (now > low) {
        if (wasHigh && highHook != nullptr) {
            highHook(stream);
        }
    } else if (lowHook != nullptr) {
        lowHook(stream);
    }
}

void StreamWatermark::afterWrite(uv_stream_t* stream) {
    const uint64_t now = uv_stream_get_write_queue_size(stream);
    const bool shrank = now < lastSeen;
    lastSeen = now;
    if (shrank && lowHook != nullptr && now <= low) {
        lowHook(stream);
    }
}
