/*
 * Hands acknowledgements from one thread to another: push copies each one in under the mutex, and
 * sendAll takes out the whole queue before it calls the sink.
 */
#include "netc/Src/RDX/RdxAckQueue.h"

#include <cstring>

#include "netc/Src/RDX/RdxSink.h"

bool RdxAckQueue::push(const uint8_t* ack, uint64_t nowUs, bool* becameNonEmpty) {
    std::lock_guard<std::mutex> lock(mutex_);
    *becameNonEmpty = items_.empty();
    if (items_.size() >= kMaxItems) {
        return false;
    }
    Item item;
    std::memcpy(item.bytes, ack, kRdxHeaderSize);
    item.queuedUs = nowUs;
    items_.push_back(item);
    return true;
}

int RdxAckQueue::sendAll(RdxSink& sink) {
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Acknowledgements pushed from here on wait for the next call.
        batch.swap(items_);
    }
    int result = 0;
    for (const Item& item : batch) {
        const int r = sink.send(item.bytes, kRdxHeaderSize);
        // A failed send does not stop the loop, and its item is not queued again.
        if (r < 0 && result == 0) {
            result = r;
        }
    }
    return result;
}

size_t RdxAckQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

void RdxAckQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}
