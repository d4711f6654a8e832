#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfer/VBRecordWriteQueue.h"
#include "transfer/VBTransmittingItem.h"

namespace plat {
class AppContext;
class UserDefaults;
}  // namespace plat

// Writes the transfer list's records (VBTransmittingItem) and its running totals
// ("uploadTotalSizeKey", "downloadTotalSize", "currentUpload") off the main thread, through one
// VBRecordWriteQueue: the changes queued while a batch is written go into the next transaction,
// so queuing a folder of many files costs a few commits a second, not one (and a rewrite of the
// settings file) a file. Changes are written in the order they were queued.
//
// A total changes in memory at once (what every reader sees); the settings file is written
// once after each batch that changed one, on the writing queue.
//
// Records added and not yet written are kept here (main thread): pendingRecord() and
// pendingUploadPaths() answer from them, and `written` says when one is on disk. A transfer starts
// only once its record is written.
//
// Main thread, but flush(). One per application context (shared()); its destructor waits for
// what is queued.
class VBTransferRecordWriter {
  public:
    static VBTransferRecordWriter& shared();
    ~VBTransferRecordWriter();
    VBTransferRecordWriter(const VBTransferRecordWriter&) = delete;
    VBTransferRecordWriter& operator=(const VBTransferRecordWriter&) = delete;

    using Written = std::function<void(const VBTransmittingItem&)>;
    // Adds (or replaces) the record; `written` runs on the main queue once it is on disk (or
    // its write failed, logged), with the record as it was written (and changed since by
    // update()).
    void add(VBTransmittingItem record, Written written = {});
    // The same with a record no one else holds (made ahead): it is not copied.
    void add(std::shared_ptr<VBTransmittingItem> record, Written written = {});
    // The same with one `written` for many adds (a burst's), shared rather than copied.
    void add(std::shared_ptr<VBTransmittingItem> record, std::shared_ptr<const Written> written);
    // About `count` more adds are coming (a large batch of files about to be posted): room for
    // them is made at once, not by growing step by step. A hint, given once for a batch.
    void expectAdds(size_t count) {
        const size_t total = pending_.size() + count;
        // Never smaller: asked for fewer buckets than it has, the map is rebuilt all the same.
        if (double(total) > double(pending_.bucket_count()) * double(pending_.max_load_factor())) {
            pending_.reserve(total);
        }
    }
    // Applies `change` to the stored record (nothing when it is gone).
    void update(std::string itemID, std::function<void(VBTransmittingItem&)> change);
    void remove(std::string itemID);
    // Removes every record of this direction, user and box.
    void removeAll(bool isUpload, std::string userName, std::string serialNum);
    // Any change of the database in the same order as the rest.
    void write(VBRecordWriteQueue::Change change, std::function<void()> written = {});

    // A running total: changed in memory now, the settings file written after the batch.
    void addToTotal(const std::string& key, int64_t bytes);
    void setTotal(const std::string& key, int64_t value);

    // A record added and not yet written.
    const VBTransmittingItem* pendingRecord(const std::string& itemID) const;
    // The local files of every upload record added and not yet written.
    std::vector<std::string> pendingUploadPaths() const;

    // Waits until everything queued so far is written (not on the main thread in the program).
    void flush();

  private:
    friend class plat::AppContext;
    VBTransferRecordWriter();
    void totalsChanged();
    // Every change but an add goes through here: it ends the open group of adds.
    void queueChange(VBRecordWriteQueue::Change change, std::function<void()> written = {});

    struct Add {
        std::shared_ptr<VBTransmittingItem> record;
        std::shared_ptr<const Written> written;
    };
    // Adds queued one after another, with no other change between them: one change of the
    // writing queue and one delivery for all of them, so that a burst of thousands costs no
    // closure, no delivery and no index entry a record. The main thread adds to the open group
    // until another change is queued, the group is full or the writing queue has begun it.
    struct AddGroup {
        std::mutex mu;
        bool begun = false;  // under mu: the writing queue has it, no more adds
        std::vector<Add> adds;
        bool indexed = false;  // main thread: its records are in pending_
    };
    // A record added, in pending_.
    void index(const Add& add) const;
    // Puts the records of the groups not yet indexed into pending_ (before a change of pending
    // records, or a walk over all of them): a burst whose records are written before then is
    // never indexed. pendingRecord() searches those groups instead.
    void indexAll() const;
    // Main thread, once the group's transaction is done: its `written`, in order.
    void groupWritten(AddGroup& group);

    plat::UserDefaults& defaults_;
    std::atomic<bool> totalsDirty_{false};
    struct Pending {
        // The record as added and changed since; shared with the `written` of its last add.
        std::shared_ptr<VBTransmittingItem> record;
        int writes = 0;  // adds of the record not yet written
    };
    // By itemID; main thread. Holds the records of indexed groups only: see indexAll().
    mutable std::unordered_map<std::string, Pending> pending_;
    std::shared_ptr<AddGroup> open_;                           // main thread
    mutable std::deque<std::shared_ptr<AddGroup>> unindexed_;  // main thread, oldest first
    // Held by the writing queue while it stores a pending record (which sets its store
    // identity), and by the main thread while it copies one.
    std::mutex recordMu_;
    VBRecordWriteQueue queue_;
};
