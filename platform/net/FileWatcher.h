#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Result.h"
#include "platform/net/IoLoop.h"

namespace plat {

// Watches one folder's own entries through inotify on the IO loop: entries added, removed or
// moved in it (and, on request, files in it written). Changes that happen while an event waits
// on the queue are merged into it, so a burst of changes gives few events. Deeper folders are
// not watched. When the folder itself goes away (removed or moved), a last event says so and
// the watch ends.
//
// Events run on the watcher's queue (the main queue unless given), never inside start(); none
// runs after cancel() or destruction. Methods may be called from any thread; destroy the
// watcher before its IO loop.
class FileWatcher {
  public:
    enum Change : unsigned {
        kEntryAdded = 1,
        kEntryRemoved = 2,
        kEntryMoved = 4,    // moved in, out or within
        kEntryWritten = 8,  // a file in the folder was written and closed
        kFolderGone = 16,   // the folder was removed or moved away; no event follows
        kOverflow = 32,     // the kernel dropped events: rescan the folder
    };
    static constexpr unsigned kEntries = kEntryAdded | kEntryRemoved | kEntryMoved;
    static constexpr size_t kMaxNames = 256;

    struct Event {
        unsigned changes = 0;            // the Change bits seen since the last event
        std::vector<std::string> names;  // entries concerned, first seen first (at most kMaxNames)
    };
    using Handler = std::function<void(const Event&)>;

    explicit FileWatcher(DispatchQueue queue = mainQueue(), IoLoop& loop = IoLoop::shared());
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts watching `folder` for the changes in `mask` (kFolderGone and kOverflow always
    // come). An error when the folder cannot be watched (missing, no access, a second start).
    Status start(const std::string& folder, unsigned mask, Handler handler);
    void cancel();

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace plat
