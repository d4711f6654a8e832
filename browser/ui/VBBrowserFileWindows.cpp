/*
 * Keeps one player and one picture window, replacing the held one at each opening. When closed
 * windows are to be forgotten, an observer of the close notice releases the matching pointer in a
 * later turn of the main queue.
 */
#include "browser/ui/VBBrowserFileWindows.h"

#include "browser/ui/VBImageBrowseWindowController.h"
#include "browser/ui/VBVideoPlayWindowController.h"
#include "platform/foundation/DispatchQueue.h"

VBBrowserFileWindows::VBBrowserFileWindows(bool forgetClosed) {
    if (!forgetClosed) {
        return;
    }
    // The queued block can run after this object is gone; the expired token then stops it before
    // it touches a member.
    std::weak_ptr<int> alive = alive_;
    closing_ = plat::NotificationCenter::defaultCenter().addObserver(
        plat::ui::kWindowWillCloseNotification, [this, alive](const plat::Notification& n) {
            // Gives null when the notice carries an object of another type, and such notices are
            // ignored.
            auto* closing = std::any_cast<VBM5BaseWindowController*>(&n.object);
            if (!closing) {
                return;
            }
            // Dropped once the close notice has gone round (its other observers may still
            // look at the controller). Held weakly meanwhile: a window opened in between is
            // another controller, whatever its address.
            std::weak_ptr<VBM5BaseWindowController> which;
            if (videoWindow_.get() == *closing) {
                which = videoWindow_;
            } else if (imageWindow_.get() == *closing) {
                which = imageWindow_;
            } else {
                return;
            }
            plat::mainQueue().async([this, alive, which] {
                auto w = which.lock();
                if (!alive.lock() || !w) {
                    return;
                }
                // Compared again because an opening may have put a new window here since the
                // notice.
                if (videoWindow_ == w) {
                    videoWindow_.reset();
                }
                if (imageWindow_ == w) {
                    imageWindow_.reset();
                }
            });
        });
}

VBBrowserFileWindows::~VBBrowserFileWindows() {
    // Ends the notices before any member is destroyed.
    closing_.reset();
}

void VBBrowserFileWindows::openVideoWindow(const std::string& filePath) {
    // Moved out before closing, so a notice raised by close() no longer finds the window held
    // here.
    if (auto old = std::move(videoWindow_)) {
        old->close();
    }
    auto w = VBM5BaseWindowController::create<VBVideoPlayWindowController>();
    w->setUrl(VBVideoPlayWindowController::streamUrlForPath(filePath));
    videoWindow_ = w;
    w->showWindow();
}

void VBBrowserFileWindows::openImageWindow(const std::string& filePath) {
    if (auto old = std::move(imageWindow_)) {
        old->close();
    }
    auto w = VBM5BaseWindowController::create<VBImageBrowseWindowController>();
    w->setPathString(filePath);
    imageWindow_ = w;
    w->showWindow();
}
