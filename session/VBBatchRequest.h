#pragma once

#include <functional>
#include <memory>
#include <vector>

class VBHttpRequest;

// Requests sent together. Success runs once all have succeeded (each request's reply is then
// in its responseJSONObject()); at the first failure the others are cancelled and failure runs
// once, with failedRequest() set. The token hook does not run for batched requests.
//
// The batch keeps itself alive while it runs. Callbacks run on the main queue.
class VBBatchRequest : public std::enable_shared_from_this<VBBatchRequest> {
  public:
    using Completion = std::function<void(VBBatchRequest& batch)>;

    static std::shared_ptr<VBBatchRequest> batch(
        std::vector<std::shared_ptr<VBHttpRequest>> requests);
    explicit VBBatchRequest(std::vector<std::shared_ptr<VBHttpRequest>> requests);

    void startWithCompletionBlockWithSuccess(Completion success, Completion failure);
    // Cancels every running request; no completion follows.
    void stop();

    const std::vector<std::shared_ptr<VBHttpRequest>>& requestArray() const { return requests_; }
    std::shared_ptr<VBHttpRequest> failedRequest() const { return failed_; }

  private:
    void succeed();

    std::vector<std::shared_ptr<VBHttpRequest>> requests_;
    std::shared_ptr<VBHttpRequest> failed_;
    Completion success_;
    Completion failure_;
    size_t finished_ = 0;
    bool running_ = false;
};
