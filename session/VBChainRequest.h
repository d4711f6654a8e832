#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class VBHttpRequest;

// Requests sent one after another, in the order they were added. Each request's callback runs
// when that request has succeeded (it may add more requests); then the next one starts. After
// the last one `chainRequestFinished` runs; when one fails (transport error, status outside
// 200..299, a reply that is no JSON) the chain stops and `chainRequestFailed` runs with it
// (its error() holds the error). Replies' "code" is not looked at, and the token hook does not
// run for chained requests.
//
// `path` is the caller's: the box folder a chain of "mkdir" requests builds.
//
// The chain keeps itself alive while it runs. Callbacks run on the main queue.
class VBChainRequest : public std::enable_shared_from_this<VBChainRequest> {
  public:
    using Callback = std::function<void(VBChainRequest& chain, VBHttpRequest& request)>;

    static std::shared_ptr<VBChainRequest> chain();

    std::string path;
    std::function<void(VBChainRequest& chain)> chainRequestFinished;
    std::function<void(VBChainRequest& chain, VBHttpRequest& failed)> chainRequestFailed;

    void addRequest(std::shared_ptr<VBHttpRequest> request, Callback callback = {});
    // Sends the first request; does nothing when none was added or the chain runs already.
    void start();
    // Cancels the running request; no callback follows.
    void stop();

    const std::vector<std::shared_ptr<VBHttpRequest>>& requestArray() const { return requests_; }

  private:
    void startNext();

    std::vector<std::shared_ptr<VBHttpRequest>> requests_;
    std::vector<Callback> callbacks_;
    size_t next_ = 0;
    bool running_ = false;
};
