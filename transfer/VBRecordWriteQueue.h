#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/store/Store.h"

// Runs changes of the default database off the main thread. Changes queued close together
// (while an earlier batch is being written) are written in one transaction: each commit waits
// for the disk, so a burst of changes commits a few times a second instead of once a change.
// Changes run in the order they were queued. What a change's `written` holds runs on the main
// queue once the transaction holding it has been committed (or has failed, logged), never
// inside the call that queued it; in the order queued, a millisecond of them per turn of the
// main queue, so that a burst of thousands neither holds the window nor slows the work that
// queued it (the rest follows on later turns, quickly once the queue is idle). After each batch's
// transaction, `afterBatch` (when set) runs on the writing queue. The destructor waits for what is
// queued.
//
// A write of the main thread's own (a running transfer's offset, a trash record) goes ahead of
// the queues' batches through Ahead: the database takes one writer at a time, and a write that
// found a batch of thousands of changes in its transaction would wait in the database's busy
// handler until all of it was committed, holding the window.
//
// Shared by the writers of the transfer records and of the backup records.
class VBRecordWriteQueue {
  public:
    using Change = std::function<void(plat::store::Database&)>;

    // While one lives, every queue commits the transaction it is in after the change it is
    // running and begins its next one only once the last Ahead is gone; the constructor
    // returns when no queue is inside a transaction. Scope it around one write transaction of
    // the calling thread. On a writing queue (a change that writes through it) it does nothing.
    class Ahead {
      public:
        Ahead();
        ~Ahead();
        Ahead(const Ahead&) = delete;
        Ahead& operator=(const Ahead&) = delete;
        // How many live now (waiting for a batch's change, or writing).
        static int alive();

      private:
        bool counted_ = false;
    };

    // `label`: the writing queue's label; `what`: the name failures are logged under.
    VBRecordWriteQueue(std::string label, std::string what);
    ~VBRecordWriteQueue();
    VBRecordWriteQueue(const VBRecordWriteQueue&) = delete;
    VBRecordWriteQueue& operator=(const VBRecordWriteQueue&) = delete;

    // Any thread.
    void write(Change change, std::function<void()> written = {});
    // Runs on the writing queue after each batch (set before the first write).
    void setAfterBatch(std::function<void()> afterBatch) { afterBatch_ = std::move(afterBatch); }
    // Waits until everything queued so far is written (not on the main thread in the program).
    void flush();
    // Lets `what` go on the writing queue, after what is queued: what a batch wrote is freed
    // there, not on the main thread that delivered it.
    void release(std::shared_ptr<void> what);

  private:
    void writeQueued();

    // The `written` of committed changes, in order, until the main queue runs them.
    struct Delivery {
        std::mutex mu;
        std::deque<std::function<void()>> written;
        bool scheduled = false;
    };
    static void deliver(const std::shared_ptr<Delivery>& d);

    struct Pending {
        Change change;
        std::function<void()> written;
    };
    std::string what_;
    plat::DispatchQueue queue_;
    std::function<void()> afterBatch_;
    std::mutex mu_;  // guards pending_ and scheduled_
    std::vector<Pending> pending_;
    bool scheduled_ = false;
    std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
};
