#include "platform/net/IoLoop.h"

#include <curl/curl.h>

#include <cassert>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

// libcurl's global set-up is not thread-safe: do it once, before the first loop runs.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

IoLoop::IoLoop() {
    initCurlOnce();
    int rc = uv_loop_init(&loop_);
    assert(rc == 0);
    rc = uv_async_init(&loop_, &wake_, &IoLoop::onWake);
    assert(rc == 0);
    (void)rc;
    wake_.data = this;
    thread_ = std::thread([this] { run(); });
}

IoLoop::~IoLoop() {
    shutdown();
}

IoLoop& IoLoop::shared() {
    return AppContext::current().singleton<IoLoop>();
}

bool IoLoop::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        if (!accepting_) {
            return false;
        }
        if (pending_.size() >= kMaxPending) {
            log("IoLoop: work queue full, dropping work");
            return false;
        }
        pending_.push_back(std::move(work));
        // Sent under the lock: once the loop stops accepting, no send can reach a closed handle.
        uv_async_send(&wake_);
    }
    return true;
}

bool IoLoop::isLoopThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

uint64_t IoLoop::addCloser(std::function<void()> closer) {
    const uint64_t key = nextCloser_++;
    closers_.emplace(key, std::move(closer));
    return key;
}

void IoLoop::removeCloser(uint64_t key) {
    closers_.erase(key);
}

void IoLoop::run() {
    uv_run(&loop_, UV_RUN_DEFAULT);
    // Every handle is closed by now (see onWake); let close callbacks of late handles run.
    while (uv_loop_close(&loop_) == UV_EBUSY) {
        uv_walk(
            &loop_,
            [](uv_handle_t* h, void*) {
                if (!uv_is_closing(h)) {
                    uv_close(h, nullptr);
                }
            },
            nullptr);
        uv_run(&loop_, UV_RUN_DEFAULT);
    }
}

void IoLoop::drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
    }
    for (auto& work : batch) {
        try {
            work();
        } catch (const std::exception& e) {
            logf("IoLoop: work threw: %s", e.what());
        } catch (...) {
            log("IoLoop: work threw");
        }
    }
}

void IoLoop::onWake(uv_async_t* handle) {
    auto* self = static_cast<IoLoop*>(handle->data);
    self->drain();
    bool stopping;
    {
        std::lock_guard lock(self->mu_);
        stopping = self->stopping_;
    }
    if (!stopping) {
        return;
    }
    // Work submitted before the stop has run; close what is still open.
    self->drain();
    auto closers = std::move(self->closers_);
    self->closers_.clear();
    for (auto& [key, closer] : closers) {
        closer();
    }
    {
        std::lock_guard lock(self->mu_);
        self->accepting_ = false;
    }
    self->drain();  // closers may have submitted final steps of their own
    uv_close(reinterpret_cast<uv_handle_t*>(&self->wake_), nullptr);
}

void IoLoop::shutdown() {
    if (isLoopThread()) {
        log("IoLoop: shutdown() on the loop thread itself is refused (it would wait for itself)");
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        // Work submitted until the loop stops accepting still runs before the final close.
        uv_async_send(&wake_);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace plat
