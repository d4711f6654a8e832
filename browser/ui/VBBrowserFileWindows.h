#pragma once

#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"

class VBImageBrowseWindowController;
class VBVideoPlayWindowController;

// The player window and the picture window of one browser: at most one of each. Opening a
// file closes the window held (its stream or fetch ends) and shows a new one in front. My space
// forgets a window as soon as it closes; share space keeps a closed one until the next opening
// replaces it. Main thread only.
class VBBrowserFileWindows {
  public:
    explicit VBBrowserFileWindows(bool forgetClosed);
    ~VBBrowserFileWindows();
    VBBrowserFileWindows(const VBBrowserFileWindows&) = delete;
    VBBrowserFileWindows& operator=(const VBBrowserFileWindows&) = delete;

    // A film or a piece of music of the box, streamed.
    void openVideoWindow(const std::string& filePath);
    // A picture of the box.
    void openImageWindow(const std::string& filePath);

    VBVideoPlayWindowController* videoWindow() const { return videoWindow_.get(); }
    VBImageBrowseWindowController* imageWindow() const { return imageWindow_.get(); }

  private:
    std::shared_ptr<VBVideoPlayWindowController> videoWindow_;
    std::shared_ptr<VBImageBrowseWindowController> imageWindow_;
    plat::ObserverToken closing_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
