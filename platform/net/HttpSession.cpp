/*
 * Forwards the public session and task calls to a shared CurlMulti, which does the work on the IO
 * loop, and looks up reply headers by name.
 */
#include "platform/net/HttpSession.h"

#include <strings.h>

#include "platform/net/detail/CurlMulti.h"
#include "platform/net/detail/HttpTransfer.h"

namespace plat {

std::string HttpHeaders::get(std::string_view name) const {
    for (const auto& [k, v] : items) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) {
            return v;
        }
    }
    return {};
}

void HttpTask::cancel() {
    if (!transfer_) {
        return;
    }
    // The task holds its engine weakly, so a late cancel, made once the engine has been freed,
    // does nothing.
    if (auto m = transfer_->multi.lock()) {
        m->cancel(transfer_);
    }
}

uint64_t HttpTask::id() const {
    return transfer_ ? transfer_->id : 0;
}

HttpSession::HttpSession(DispatchQueue queue, IoLoop& loop)
    : multi_(std::make_shared<detail::CurlMulti>(std::move(queue), loop)) {}

HttpSession::~HttpSession() {
    multi_->close();
}

HttpTask HttpSession::start(HttpRequest request, HttpCallbacks callbacks) {
    return HttpTask(multi_->start(std::move(request), std::move(callbacks)));
}

void HttpSession::cancelAll() {
    multi_->cancelAll();
}

}  // namespace plat
