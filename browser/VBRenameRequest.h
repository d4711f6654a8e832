#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/Error.h"

class VBSpaceControlModel;

// Renames one row of the folder a browser shows. When the box renamed it, the row and the
// cached row of the same old name take the name of the box's answer (the box's name wins).
// `done` runs exactly once for every request sent, whatever the outcome, before `refused` or
// `failed`; a refused or failed rename leaves the old name. Answers after the object is gone
// change nothing. Main thread.
class VBRenameRequest {
  public:
    struct Handler {
        std::function<void()> done;  // reload the row
        std::function<void()> refused;
        std::function<void(const plat::Error& error)> failed;
    };

    explicit VBRenameRequest(VBSpaceControlModel& model);
    VBRenameRequest(const VBRenameRequest&) = delete;
    VBRenameRequest& operator=(const VBRenameRequest&) = delete;

    // Sends nothing and calls nothing (false) when the name is unchanged or names no single
    // item of the folder ("", ".", "..", a "/" or NUL).
    bool start(const VBFileRow& row, const std::string& newName, const std::string& folderBoxPath,
               Handler handler);

  private:
    VBSpaceControlModel& model_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
