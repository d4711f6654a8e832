#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
class AppContext;
}

// What the browsers need of the layers above them, filled in by those layers at start-up (the
// arrows go one way: browser code never includes theirs). One instance per application context
// (shared()); a hook left empty gives its empty answer.
//
//   - backup paths (the folder backup): the local folders of the backup records of the
//     logged-in user and the current box. The last component of each names a backup target
//     folder on the box, inside the box's backup folder; the in-place rename keeps those
//     targets' names (and the names of everything inside them). Empty by default: no targets.
//
// Thread-safe; the hooks are called on the main thread.
class VBBrowserHooks {
  public:
    using BackupPaths = std::function<std::vector<std::string>()>;

    static VBBrowserHooks& shared();

    void setBackupPaths(BackupPaths hook);
    // The installed hook's answer; empty when none is installed.
    std::vector<std::string> backupPaths();
    bool hasBackupPaths();

  private:
    friend class plat::AppContext;
    VBBrowserHooks() = default;

    std::mutex mu_;
    BackupPaths backupPaths_;
};
