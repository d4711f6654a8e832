/*
 * Writes directly to the socket when a CTCPClient has nothing queued and passes what is left to
 * SendUVImpl; true tells the caller that the queue has reached its high-water mark.
 */
#include "ConnTunnelWrite.h"

#include <uv.h>

#include "TCPClient.h"

bool sendOnStream(BaseReliableClient* stream, const char* data, int length) {
    if (stream == nullptr || data == nullptr || length <= 0) {
        return false;
    }
    auto* tcp = dynamic_cast<CTCPClient*>(stream);
    if (tcp != nullptr && tcp->getWriteQueueSize() == 0) {
        const uv_buf_t buf = uv_buf_init(const_cast<char*>(data), static_cast<unsigned>(length));
        const int written = uv_try_write(reinterpret_cast<uv_stream_t*>(tcp->handle()), &buf, 1);
        if (written == length) {
            return false;
        }
        // If 60 of 100 bytes were written, the last 40 are queued; a negative result queues all
        // 100.
        if (written > 0) {
            data += written;
            length -= written;
        }
    }
    stream->SendUVImpl(const_cast<char*>(data), length);
    return tcp != nullptr && tcp->atHighWaterMark();
}
