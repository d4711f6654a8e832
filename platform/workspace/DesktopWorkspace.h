#pragma once

#include <string>

#include "platform/workspace/Workspace.h"

namespace plat {

// The real workspace: xdg-open, started without a shell (the path is one argument, never
// parsed) and reaped on a detached thread so it leaves no zombie. Only the program's main()
// makes one (its library is linked into the program alone, and a guard test fails when a test
// program contains it); in a virtual-time (test) context it refuses without starting anything.
class DesktopWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override;
};

}  // namespace plat
