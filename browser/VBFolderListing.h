#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/Error.h"

class VBSpaceControlModel;

// The streamed listing ("get_list") of one box folder for a browser: the first part of the
// folder is handed over as soon as it arrives, the rest is gathered in the cache list, and the
// whole listing is stored in the browser's list model under the folder's path when the box
// ends it ("count"). One listing runs at a time: starting another cancels the running one, and
// a cancelled listing reports nothing and stores nothing. Main thread only; the callbacks run
// on the main queue.
//
// An object with an error code and neither "list" nor "count" (a folder that is gone: -2009,
// an expired token: -1004, no permission: -1110) ends the listing: the stream is cancelled and
// `refused` is told the code; the rows shown before stay.
class VBFolderListing {
  public:
    struct Handler {
        // The first rows of the folder (empty for an empty folder, then at the end).
        std::function<void(const VBFileRowList& rows)> firstPart;
        // The box ended the listing; `rows` is the whole folder (also the cache list), now
        // stored in the model.
        std::function<void(const VBFileRowList& rows)> finished;
        // The box refused the listing with this code.
        std::function<void(int64_t code)> refused;
        // The request failed (not called for a cancelled one).
        std::function<void(const plat::Error& error)> failed;
    };

    explicit VBFolderListing(VBSpaceControlModel& model);
    ~VBFolderListing();
    VBFolderListing(const VBFolderListing&) = delete;
    VBFolderListing& operator=(const VBFolderListing&) = delete;

    // Starts listing the box folder (a plain path; it is encoded here) and returns the stream
    // id. Cancels the listing running before.
    int64_t start(const std::string& boxPath, Handler handler);
    // Stops the running listing, if any.
    void cancel();

    bool isRunning() const { return state_ != nullptr; }
    std::optional<int64_t> streamId() const;
    // Every row received so far by the running or last listing (the cache list).
    const VBFileRowList& cacheList() const;
    // A row of the folder was deleted, or a folder made in it, while the listing runs: the
    // rows it gathers (and stores at the end) follow, so the end of the listing neither brings
    // the deleted row back nor loses the new one. Nothing when no listing runs.
    void rowDeleted(const VBBrowserRow* row);
    void rowCreated(const VBFileRow& row);

  private:
    struct State;
    void onObject(const std::shared_ptr<State>& state, const Json::Value& object);

    VBSpaceControlModel& model_;
    std::shared_ptr<State> state_;
    VBFileRowList lastList_;
};
