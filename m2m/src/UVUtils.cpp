#include "UVUtils.h"

#include <cstring>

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
    if (handle == nullptr)
        return;
    uv_unref(handle);
    if (uv_has_ref(handle) || uv_is_closing(handle))
        return;
    handle->data = nullptr;
    uv_close(handle, freeOnClose);
}

int uv_run_enhance(uv_loop_t* loop, std::function<void()> onStop) {
    uv_run(loop, UV_RUN_DEFAULT);
    if (onStop)
        onStop();
    uv_walk(
        loop,
        [](uv_handle_t* handle, void*) {
            if (!uv_has_ref(handle) && !uv_is_closing(handle)) {
                handle->data = nullptr;
                uv_close(handle, freeOnClose);
            }
        },
        nullptr);
    int result = UV_EBUSY;
    for (int pass = 0; pass < kFinalPasses && result == UV_EBUSY; ++pass) {
        uv_run(loop, UV_RUN_NOWAIT);
        result = uv_loop_close(loop);
    }
    return result;
}

WriteBuffer* uv_alloc_write_buf(const char* data, size_t length) {
    auto* buffer = new WriteBuffer;
    buffer->payloadCopy = new char[length > 0 ? length : 1];
    if (length > 0 && data != nullptr)
        std::memcpy(buffer->payloadCopy, data, length);
    buffer->length = length;
    return buffer;
}

void uv_free_write_buf(WriteBuffer* buffer) {
    if (buffer == nullptr)
        return;
    delete[] buffer->payloadCopy;
    delete buffer;
}
