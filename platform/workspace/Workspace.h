#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

namespace plat {

// Opens folders and files with the desktop's own applications (the file manager for a folder).
// An interface: only the program's main() installs the real one (DesktopWorkspace, a library
// that no test links). Without one installed, current() gives the context's default, which
// opens nothing: it records the paths asked for, writes a console line and answers with a
// refusal, so no test ever starts a desktop application. Tests that want an opening to succeed
// install a fake of their own (tests/support/PlatformFakes.h).
class Workspace {
  public:
    virtual ~Workspace() = default;
    // Opens a local folder or file. Returns at once; an error when nothing could be started.
    virtual Status openPath(const std::string& path) = 0;
    // Opens as openPath() and tells `done` how the opening ended: an error when nothing could
    // be started or the desktop's opener gave up (no application for the file, a file it
    // cannot read). `done` runs once, on the main queue, never inside this call. The default
    // tells openPath()'s answer.
    virtual void openPathThen(const std::string& path, std::function<void(Status)> done);

    static std::shared_ptr<Workspace> current();
    static void install(std::shared_ptr<Workspace> workspace);
    // Whether something other than the default was installed in the current context.
    static bool isInstalled();
};

// The default: records the paths asked for, logs and refuses.
class RefusingWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override;
    std::vector<std::string> asked() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> asked_;
};

}  // namespace plat
