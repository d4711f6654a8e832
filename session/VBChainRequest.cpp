/*
 * Drives a list of requests one at a time. start() sets running_ and startNext() sends the request
 * at next_; its success block runs the callback at the same index, then calls startNext() again
 * until the list is used up. requests_ and callbacks_ grow together in addRequest(), so one index
 * fits both.
 */
#include "session/VBChainRequest.h"

#include "session/VBHttpRequest.h"

std::shared_ptr<VBChainRequest> VBChainRequest::chain() {
    return std::make_shared<VBChainRequest>();
}

void VBChainRequest::addRequest(std::shared_ptr<VBHttpRequest> request, Callback callback) {
    requests_.push_back(std::move(request));
    callbacks_.push_back(std::move(callback));
}

void VBChainRequest::start() {
    // next_ is not reset, so a later start() goes on after the last request sent.
    if (running_ || next_ >= requests_.size()) {
        return;
    }
    running_ = true;
    startNext();
}

void VBChainRequest::startNext() {
    // While request 0 runs next_ is already 1, which is why stop() cancels next_ - 1.
    const size_t index = next_++;
    auto self = shared_from_this();
    requests_[index]->startWithCompletionBlockWithSuccess(
        [self, index](const std::shared_ptr<VBHttpRequest>& r) {
            if (self->callbacks_[index]) {
                self->callbacks_[index](*self, *r);
            }
            if (!self->running_) {
                return;  // stopped in the callback
            }
            if (self->next_ < self->requests_.size()) {
                self->startNext();
            } else {
                self->running_ = false;
                if (self->chainRequestFinished) {
                    self->chainRequestFinished(*self);
                }
            }
        },
        [self](const std::shared_ptr<VBHttpRequest>& r) {
            self->running_ = false;
            if (self->chainRequestFailed) {
                self->chainRequestFailed(*self, *r);
            }
        });
}

void VBChainRequest::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    if (next_ > 0) {
        requests_[next_ - 1]->stop();
    }
}
