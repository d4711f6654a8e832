/*
 * Ties libuv handles to their owners, shuts loops down and supplies the byte copies that pending
 * writes carry. An owner sits in the handle's data field until the handle is closed, and the close
 * callback frees the memory. A loop thread runs, lets the owners go, closes what is left
 * unreferenced and then closes the loop. Write copies pass through a cache held per thread, so
 * they need no lock.
 */
#include "UVUtils.h"

#include <cstring>
#include <vector>

namespace {

void freeOnClose(uv_handle_t* handle) {
    std::free(handle);
}

constexpr int kFinalPasses = 8;

}  // namespace

void uv_free_unused_handle(void* handle) {
    std::free(handle);
}

void uv_alloc_custom_data(uv_handle_t* handle, void* owner) {
    uv_ref(handle);
    handle->data = owner;
}

void* getCustomData(const uv_handle_t* handle) {
    return handle ? handle->data : nullptr;
}

void uv_close_handle(uv_handle_t* handle) {
    if (handle == nullptr) {
        return;
    }
    // In libuv the reference is a flag, not a count, so one uv_unref undoes any number of uv_ref
    // calls.
    uv_unref(handle);
    if (uv_has_ref(handle) || uv_is_closing(handle)) {
        return;
    }
    // Cleared before the close, so a callback that still arrives gets null from getCustomData. The
    // memory must last until freeOnClose runs, as libuv uses the handle until then.
    handle->data = nullptr;
    uv_close(handle, freeOnClose);
}

int uv_run_enhance(uv_loop_t* loop, std::function<void()> onStop) {
    uv_run(loop, UV_RUN_DEFAULT);
    if (onStop) {
        onStop();
    }
    uv_walk(
        loop,
        [](uv_handle_t* handle, void*) {
            // A referenced handle counts as owned and stays open, which makes uv_loop_close report
            // UV_EBUSY. The closing test is needed because uv_close must not be called twice on a
            // handle.
            if (!uv_has_ref(handle) && !uv_is_closing(handle)) {
                handle->data = nullptr;
                uv_close(handle, freeOnClose);
            }
        },
        nullptr);
    int result = UV_EBUSY;
    // uv_close only queues the callback, so the loop must turn again before uv_loop_close can
    // succeed. UV_RUN_NOWAIT keeps a handle left open from blocking the thread here.
    for (int pass = 0; pass < kFinalPasses && result == UV_EBUSY; ++pass) {
        uv_run(loop, UV_RUN_NOWAIT);
        result = uv_loop_close(loop);
    }
    return result;
}

namespace {

// The thread's freed large write copies, for reuse (WriteBuffer).
class WriteCopyCache {
  public:
    static constexpr size_t kLarge = 32 * 1024;    // smaller copies come from the allocator
    static constexpr size_t kGrain = 64 * 1024;    // large capacities are multiples of this
    static constexpr size_t kMostBytes = 8 << 20;  // kept per thread at most
    static constexpr size_t kMostBuffers = 32;

    ~WriteCopyCache() {
        for (const Entry& e : kept_) {
            delete[] e.memory;
        }
    }

    // A buffer of at least `length` bytes and its capacity.
    char* take(size_t length, size_t* capacity) {
        if (length < kLarge) {
            *capacity = length > 0 ? length : 1;
            return new char[*capacity];
        }
        // The smallest kept one that fits.
        size_t best = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (kept_[i].capacity >= length &&
                (best == kept_.size() || kept_[i].capacity < kept_[best].capacity)) {
                best = i;
            }
        }
        if (best < kept_.size()) {
            const Entry e = kept_[best];
            kept_[best] = kept_.back();
            kept_.pop_back();
            bytes_ -= e.capacity;
            *capacity = e.capacity;
            return e.memory;
        }
        *capacity = (length + kGrain - 1) / kGrain * kGrain;
        // Rounding lets writes of slightly different lengths share buffers: 100000 bytes take 2
        // grains, 131072 bytes.
        return new char[*capacity];
    }

    void give(char* memory, size_t capacity) {
        if (memory == nullptr) {
            return;
        }
        if (capacity < kLarge || capacity > kMostBytes) {
            delete[] memory;
            return;
        }
        // Full: the smallest kept one makes room (or this one goes, if it is smaller).
        while (kept_.size() >= kMostBuffers || bytes_ + capacity > kMostBytes) {
            size_t smallest = 0;
            for (size_t i = 1; i < kept_.size(); ++i) {
                if (kept_[i].capacity < kept_[smallest].capacity) {
                    smallest = i;
                }
            }
            if (kept_.empty() || kept_[smallest].capacity > capacity) {
                delete[] memory;
                return;
            }
            bytes_ -= kept_[smallest].capacity;
            delete[] kept_[smallest].memory;
            kept_[smallest] = kept_.back();
            kept_.pop_back();
        }
        kept_.push_back({memory, capacity});
        bytes_ += capacity;
    }

  private:
    struct Entry {
        char* memory;
        size_t capacity;
    };
    std::vector<Entry> kept_;
    size_t bytes_ = 0;
};

// Null once the thread's cache is gone (its exit: later frees go straight to the allocator).
thread_local bool writeCopyCacheGone = false;  // trivially destructible, so valid until the end

WriteCopyCache* writeCopyCache() {
    struct Holder {
        WriteCopyCache cache;
        // Set before the cache member is destroyed, so a later call on this thread does not touch
        // the dead holder.
        ~Holder() { writeCopyCacheGone = true; }
    };
    if (writeCopyCacheGone) {
        return nullptr;
    }
    thread_local Holder holder;
    return &holder.cache;
}

}  // namespace

WriteBuffer* uv_alloc_write_buf(const char* data, size_t length) {
    auto* buffer = new WriteBuffer;
    if (WriteCopyCache* cache = writeCopyCache()) {
        buffer->payloadCopy = cache->take(length, &buffer->capacity);
    } else {
        buffer->capacity = length > 0 ? length : 1;
        buffer->payloadCopy = new char[buffer->capacity];
    }
    if (length > 0 && data != nullptr) {
        std::memcpy(buffer->payloadCopy, data, length);
    }
    buffer->length = length;
    return buffer;
}

void uv_free_write_buf(WriteBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (WriteCopyCache* cache = writeCopyCache()) {
        // The buffer joins the cache of the thread that frees it, which need not be the one that
        // allocated it.
        cache->give(buffer->payloadCopy, buffer->capacity);
    } else {
        delete[] buffer->payloadCopy;
    }
    delete buffer;
}
