#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/DispatchQueue.h"

namespace plat {

// A named queue of operations, like an operation queue: width one (one operation at a time,
// in order) or the default width (operations run in parallel on the thread pool). Pending
// operations can be cancelled as a whole. Thread-safe. Destroying the queue cancels what has
// not started and waits for running operations.
class OperationQueue {
  public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    explicit OperationQueue(std::string name = {}, int maxConcurrentOperationCount = 1);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const;
    int maxConcurrentOperationCount() const { return width_; }

    void addOperation(std::function<void()> operation);
    // Operations that have not started yet will not run.
    void cancelAllOperations();
    // Blocks until every added operation has finished or been cancelled.
    void waitUntilAllOperationsAreFinished();
    // Operations added and not yet finished or cancelled.
    size_t operationCount() const;

    // The dispatch queue the operations run on (for APIs that deliver to a queue).
    DispatchQueue underlyingQueue() const { return queue_; }

  private:
    struct State;
    int width_;
    DispatchQueue queue_;
    std::shared_ptr<State> state_;
};

}  // namespace plat
