#pragma once

#include <memory>
#include <string>

#include "browser/ui/VBImageBrowseViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The picture window of a picture found on the box. `pathString` (the box path) is set before
// the window is first shown; the window is titled with the file's name and its content fetches
// and shows the picture. Closing the window cancels a fetch still running. Main thread only.
class VBImageBrowseWindowController : public VBM5BaseWindowController {
  public:
    VBImageBrowseWindowController();
    ~VBImageBrowseWindowController() override;

    void setPathString(const std::string& path) { pathString_ = path; }
    const std::string& pathString() const { return pathString_; }
    // Made when the window loads.
    const std::shared_ptr<VBImageBrowseViewController>& imageBrowseViewController() const {
        return imageBrowseViewController_;
    }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::string pathString_;
    std::shared_ptr<VBImageBrowseViewController> imageBrowseViewController_;
    plat::ObserverToken closing_;
};
