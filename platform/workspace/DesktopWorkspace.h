#pragma once

#include <functional>
#include <string>

#include "platform/workspace/Workspace.h"

namespace plat {

// The real workspace: xdg-open, started without a shell (the path is one argument, never
// parsed) and reaped on a detached thread so it leaves no zombie. Only the program's main()
// makes one (its library is linked into the program alone, and a guard test fails when a test
// program contains it); in a virtual-time (test) context it refuses without starting anything.
//
// openPathThen() tells the opening's end once xdg-open has ended: its exit status 0 is success,
// any other (no application for the file, a file it cannot read, a tool missing) or a signal
// is an error whose code is the status.
class DesktopWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override;
    void openPathThen(const std::string& path, std::function<void(Status)> done) override;

  private:
    // Starts xdg-open on `path`; `ended` runs on the reaping thread with its wait status.
    Status start(const std::string& path, std::function<void(int status)> ended);
};

}  // namespace plat
