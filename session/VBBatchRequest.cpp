/*
 * Starts a group of requests and reports one outcome for all of them. A run ends in succeed(), in
 * the failure callback or in stop(), and each clears running_ so that callbacks arriving later do
 * nothing. The fields have no lock, so starting and stopping belong on the main queue, where the
 * callbacks run.
 */
#include "session/VBBatchRequest.h"

#include "platform/foundation/DispatchQueue.h"
#include "session/VBHttpRequest.h"

std::shared_ptr<VBBatchRequest> VBBatchRequest::batch(
    std::vector<std::shared_ptr<VBHttpRequest>> requests) {
    return std::make_shared<VBBatchRequest>(std::move(requests));
}

VBBatchRequest::VBBatchRequest(std::vector<std::shared_ptr<VBHttpRequest>> requests)
    : requests_(std::move(requests)) {}

void VBBatchRequest::startWithCompletionBlockWithSuccess(Completion success, Completion failure) {
    // A start during a run is ignored and its completions are dropped; once the run has ended the
    // batch can be started again.
    if (running_) {
        return;
    }
    success_ = std::move(success);
    failure_ = std::move(failure);
    failed_.reset();
    finished_ = 0;
    running_ = true;
    // Throws std::bad_weak_ptr unless a shared_ptr owns the batch, as batch() arranges.
    auto self = shared_from_this();
    if (requests_.empty()) {
        // Nothing to wait for: success, still never inside this call.
        plat::mainQueue().async([self] {
            if (self->running_) {
                self->succeed();
            }
        });
        return;
    }
    for (auto& r : requests_) {
        r->startWithCompletionBlockWithSuccess(
            [self](const std::shared_ptr<VBHttpRequest>&) {
                // With three requests, the third success brings finished_ to 3 and ends the run.
                if (self->running_ && ++self->finished_ == self->requests_.size()) {
                    self->succeed();
                }
            },
            [self](const std::shared_ptr<VBHttpRequest>& failed) {
                if (!self->running_) {
                    return;
                }
                // Cleared before the others are stopped, so a callback set off by stop() finds the
                // run already over.
                self->running_ = false;
                self->failed_ = failed;
                for (auto& other : self->requests_) {
                    if (other != failed) {
                        other->stop();
                    }
                }
                Completion done = std::move(self->failure_);
                self->success_ = nullptr;
                if (done) {
                    done(*self);
                }
            });
    }
}

void VBBatchRequest::succeed() {
    running_ = false;
    // Moved out before the call because `done` may start the batch again, which assigns both
    // completions anew.
    Completion done = std::move(success_);
    failure_ = nullptr;
    if (done) {
        done(*this);
    }
}

void VBBatchRequest::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    for (auto& r : requests_) {
        r->stop();
    }
    success_ = nullptr;
    failure_ = nullptr;
}
