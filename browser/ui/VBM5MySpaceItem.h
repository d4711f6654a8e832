#pragma once

#include <string>

#include "browser/VBFileInfoBean.h"
#include "browser/ui/VBBrowserRowPresenter.h"

class VBM5BrowserViewController;

// One item of a browser's grid: caption and icon of one row ("disk_abn" for a disk), the
// thumbnail of a picture or a film, its selected look, whether it offers its own menu ("打开",
// "下载", "剪切", "复制", "粘贴", "重命名", "删除"; none while its row's context menu is
// suppressed) and the check of a name edited in place. It writes its folder and position into
// the file row it shows. Main thread only.
class VBM5MySpaceItem : public VBBrowserRowPresenter {
  public:
    VBIndexPath indexPath;
    bool isSelected = false;
    bool hasMenu = true;
    VBM5BrowserViewController* delegate = nullptr;

    // The grid's data source sets `currentPath` first.
    void setupItemWithFileInfo(const VBRow& info, const VBIndexPath& path,
                               VBM5BrowserViewController* browser);
    // Selected: grey (0.6) at 0.4 opacity; not selected: white.
    void setIsSelected(bool selected) { isSelected = selected; }
    // Editing of the name ended with `text`; returns the text the field shows afterwards.
    std::string controlTextDidEndEditing(const std::string& text);
};
