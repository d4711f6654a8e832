#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/Error.h"

class VBSpaceControlModel;

// "新建文件夹" in the folder a browser shows. The client always asks for that name; the box
// decides what it makes when the name is taken, and its answer's path names the new folder.
// The new row goes in front of the shown list and the cache list (whatever the order) and the
// shown list is stored in the list model under the folder. The request belongs to a browser
// controller, which owns the two lists; answers after it is gone change nothing. Main thread.
class VBNewFolderRequest {
  public:
    struct Handler {
        // The folder was made; its row is at position 0 of both lists.
        std::function<void(const VBFileRow& row)> created;
        // The box answered without a usable path.
        std::function<void()> refused;
        std::function<void(const plat::Error& error)> failed;
        // Whether the folder is still the one shown when the answer comes. When it is not,
        // the shown lists (now another folder's) are left alone: the row goes in front of the
        // folder's cached list, if the model holds one, and `createdElsewhere` is told.
        std::function<bool()> stillShown;
        std::function<void(const VBFileRow& row)> createdElsewhere;
    };

    VBNewFolderRequest(VBSpaceControlModel& model, VBRowList& shown, VBRowList& cached);
    VBNewFolderRequest(const VBNewFolderRequest&) = delete;
    VBNewFolderRequest& operator=(const VBNewFolderRequest&) = delete;

    void start(const std::string& folderBoxPath, Handler handler);

  private:
    VBSpaceControlModel& model_;
    VBRowList& shown_;
    VBRowList& cached_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
