// SocketBuffer: a ring of bytes that grows by doubling, with a non-blocking send from its front.
#include "netc/Include/socket_buffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Queues bytes in a circular store: pushes copy in behind the last byte, growing the storage when
// needed, and sends or pops take from the front. Calls that touch the stored bytes hold the
// buffer's mutex through Guard, and the Locked helpers rely on that. Size and capacity are
// published atomically so that they can be read without the mutex. Initialize must come first and
// Deinitialize last.
class Guard {
  public:
    explicit Guard(SocketBuffer* b) : lock_(&b->lock) { pthread_mutex_lock(lock_); }
    ~Guard() { pthread_mutex_unlock(lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    pthread_mutex_t* lock_;
};

uint64_t loadSize(const SocketBuffer* b) {
    return __atomic_load_n(&b->size, __ATOMIC_ACQUIRE);
}

void storeSize(SocketBuffer* b, uint64_t size) {
    __atomic_store_n(&b->size, size, __ATOMIC_RELEASE);
}

// The caller holds the lock and the storage exists.
void popLocked(SocketBuffer* b, uint64_t length) {
    const uint64_t size = loadSize(b);
    // Emptying resets head to 0, so the next push starts unwrapped. A length beyond the size just
    // empties the ring.
    if (length >= size) {
        storeSize(b, 0);
        b->head = 0;
        return;
    }
    b->head = static_cast<int32_t>((static_cast<uint64_t>(b->head) + length) % b->capacity);
    storeSize(b, size - length);
}

// Returns 0 when the capacity suffices or was grown, 1 when the limit or memory forbids it, and -1
// without storage.
int32_t reserveLocked(SocketBuffer* b, uint64_t wanted) {
    if (b->data == nullptr) {
        return -1;
    }
    const uint64_t old = b->capacity;
    if (wanted <= old) {
        return 0;
    }
    if (wanted > SOCKET_BUFFER_MAX_CAPACITY) {
        return 1;
    }
    uint64_t capacity = old;
    while (capacity < wanted) {
        capacity *= 2;
    }
    // On failure realloc leaves the old block alone, so the ring stays usable as it was.
    auto* data = static_cast<uint8_t*>(std::realloc(b->data, capacity));
    if (data == nullptr) {
        return 1;
    }
    const uint64_t head = static_cast<uint64_t>(b->head);
    // For example, capacity 8 with head 6 and size 5 grows to 16: the bytes at 6 and 7 move to 14
    // and 15, head becomes 14, and the three at the start still follow by wrap-around.
    if (head + loadSize(b) > old) {
        // The bytes wrapped: move the part from head to the old end to the end of the storage.
        const uint64_t growth = capacity - old;
        std::memmove(data + head + growth, data + head, old - head);
        b->head = static_cast<int32_t>(head + growth);
    }
    b->data = data;
    __atomic_store_n(&b->capacity, capacity, __ATOMIC_RELEASE);
    return 0;
}

ssize_t sendSome(int fd, const uint8_t* data, uint64_t length) {
    return send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

extern "C" {

int32_t SocketBuffer_Initialize(SocketBuffer* buffer, uint64_t capacity) {
    if (capacity < SOCKET_BUFFER_MIN_CAPACITY) {
        capacity = SOCKET_BUFFER_MIN_CAPACITY;
    }
    buffer->size = 0;
    buffer->head = 0;
    buffer->capacity = capacity;
    buffer->data = capacity <= SOCKET_BUFFER_MAX_CAPACITY
                       ? static_cast<uint8_t*>(std::malloc(capacity))
                       : nullptr;
    // Set up even when the allocation failed, because the other calls lock before they look at
    // data.
    pthread_mutex_init(&buffer->lock, nullptr);
    return buffer->data != nullptr ? 1 : 0;
}

void SocketBuffer_Deinitialize(SocketBuffer* buffer) {
    {
        // The guard has its own scope because the mutex must be unlocked before it is destroyed.
        Guard guard(buffer);
        std::free(buffer->data);
        buffer->data = nullptr;
        storeSize(buffer, 0);
        buffer->head = 0;
    }
    pthread_mutex_destroy(&buffer->lock);
}

void SocketBuffer_Clear(SocketBuffer* buffer) {
    Guard guard(buffer);
    if (buffer->data != nullptr) {
        storeSize(buffer, 0);
        buffer->head = 0;
    }
}

uint64_t SocketBuffer_Size(const SocketBuffer* buffer) {
    return loadSize(buffer);
}

uint64_t SocketBuffer_Capacity(const SocketBuffer* buffer) {
    return __atomic_load_n(&buffer->capacity, __ATOMIC_ACQUIRE);
}

int32_t SocketBuffer_Reserve(SocketBuffer* buffer, uint64_t wanted) {
    Guard guard(buffer);
    return reserveLocked(buffer, wanted);
}

int32_t SocketBuffer_Push(SocketBuffer* buffer, const void* bytes, uint64_t length) {
    Guard guard(buffer);
    if (buffer->data == nullptr) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    const uint64_t size = loadSize(buffer);
    // Subtracting keeps a huge length from overflowing the sum and slipping past the limit.
    if (length > SOCKET_BUFFER_MAX_CAPACITY - size) {
        return 1;
    }
    if (int32_t rc = reserveLocked(buffer, size + length); rc != 0) {
        return rc;
    }
    const uint64_t capacity = buffer->capacity;
    // Head is read after the reserve, which may have moved it.
    const uint64_t tail = (static_cast<uint64_t>(buffer->head) + size) % capacity;
    // With capacity 8, tail 6 and length 5, two bytes go to the end and three to the start.
    const uint64_t first = length < capacity - tail ? length : capacity - tail;
    const auto* source = static_cast<const uint8_t*>(bytes);
    std::memcpy(buffer->data + tail, source, first);
    std::memcpy(buffer->data, source + first, length - first);
    storeSize(buffer, size + length);
    return 0;
}

void SocketBuffer_Pop(SocketBuffer* buffer, uint64_t length) {
    Guard guard(buffer);
    if (buffer->data != nullptr) {
        popLocked(buffer, length);
    }
}

// Returns the bytes sent and removed, or 0 when empty. If the first send fails the result is
// negative and the content is kept.
int64_t SocketBuffer_Send(SocketBuffer* buffer, int fd) {
    Guard guard(buffer);
    if (buffer->data == nullptr) {
        return -1;
    }
    const uint64_t size = loadSize(buffer);
    if (size == 0) {
        return 0;
    }
    const uint64_t head = static_cast<uint64_t>(buffer->head);
    const uint64_t firstPart = size < buffer->capacity - head ? size : buffer->capacity - head;
    ssize_t n = sendSome(fd, buffer->data + head, firstPart);
    if (n < 0) {
        return n;
    }
    popLocked(buffer, static_cast<uint64_t>(n));
    int64_t total = n;
    if (static_cast<uint64_t>(n) == firstPart && firstPart < size) {
        // The bytes wrapped and the first part went whole: the rest starts at the storage's start.
        ssize_t m = sendSome(fd, buffer->data, size - firstPart);
        // A failure here is not reported, since the first part has already left; the unsent bytes
        // stay queued.
        if (m > 0) {
            popLocked(buffer, static_cast<uint64_t>(m));
            total += m;
        }
    }
    return total;
}

}  // extern "C"
