#pragma once

#include <memory>
#include <string>

#include "browser/ui/VBVideoPlayViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The player window of a film or a piece of music found on the box. `url` is set before the
// window is first shown; the window is titled with the file's name (the last component of the
// URL, percent-escapes decoded) and its content plays the URL at once. Closing the window ends
// the stream. Main thread only.
class VBVideoPlayWindowController : public VBM5BaseWindowController {
  public:
    VBVideoPlayWindowController();
    ~VBVideoPlayWindowController() override;

    void setUrl(const std::string& url) { url_ = url; }
    const std::string& url() const { return url_; }
    // Made when the window loads.
    const std::shared_ptr<VBVideoPlayViewController>& videoPlayViewController() const {
        return videoPlayViewController_;
    }

    // The stream of a box file: plain HTTP on the box's HTTP port, the token of the session,
    // "download" and the encoded path; no proxy target and no offset.
    static std::string streamUrlForPath(const std::string& filePath);
    // The file's name in a stream URL: its last path component, percent-escapes decoded.
    static std::string titleForUrl(const std::string& url);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::string url_;
    std::shared_ptr<VBVideoPlayViewController> videoPlayViewController_;
    plat::ObserverToken closing_;
};
