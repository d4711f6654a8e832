/*
 * Makes the panes and child windows of the main window, each through the create function of its
 * base class. Windows share one helper that hands the concrete type back as the common base
 * pointer. A browser pane needs its own helper because its context-menu switch sits on an inner
 * controller, while the transfer list goes through the general contentPane.
 */
#include "shell/ui/VBM5ViewFactory.h"

#include "backup/ui/VBM5AutoBackupWindowController.h"
#include "browser/ui/VBM5MySpacePane.h"
#include "browser/ui/VBM5ShareSpacePane.h"
#include "shell/ui/VBM5AboutWindowController.h"
#include "shell/ui/VBM5BasicSetWindowController.h"
#include "shell/ui/VBM5DeviceInfoWindowController.h"
#include "shell/ui/VBM5ModifySecretWindowController.h"
#include "shell/ui/VBM5OpinionFeedbackWindowController.h"
#include "shell/ui/VBM5ParamSetWindowController.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace {

template <class T, class... Args>
std::shared_ptr<VBM5BaseWindowController> window(Args&&... args) {
    return VBM5BaseWindowController::create<T>(std::forward<Args>(args)...);
}

// A browser's pane: the side bar switches its controller's context menus.
template <class Pane>
VBM5ContentPane browserPane() {
    auto pane = VBM5BaseViewController::create<Pane>();
    VBM5ContentPane content;
    // The returned struct holds the strong reference. The switch gets a weak one, since a strong
    // capture would keep the pane alive as long as a copy of the function exists.
    content.controller = pane;
    std::weak_ptr<Pane> weak = pane;
    content.setupMouseRightMenuShow = [weak](bool show) {
        // Once the pane is gone the switch does nothing.
        if (auto p = weak.lock()) {
            p->controller().setupMouseRightMenuShow(show);
        }
    };
    return content;
}

}  // namespace

namespace VBM5ViewFactory {

// --- the content's views: one line each ---

VBM5ContentPane mySpace() {
    return browserPane<VBM5MySpacePane>();
}

VBM5ContentPane transmitList() {
    // contentPane looks for a switch at compile time and leaves the function empty when the type
    // has none, so callers test it first: calling an empty std::function throws.
    return contentPane(VBM5BaseViewController::create<VBM5TransmitViewController>());
}

VBM5ContentPane shareSpace() {
    return browserPane<VBM5ShareSpacePane>();
}

std::shared_ptr<VBM5BaseWindowController> autoBackupWindow() {
    return window<VBM5AutoBackupWindowController>();
}

// --- the child windows: one line each ---

std::shared_ptr<VBM5BaseWindowController> deviceInfoWindow() {
    return window<VBM5DeviceInfoWindowController>();
}

std::shared_ptr<VBM5BaseWindowController> modifySecretWindow() {
    return window<VBM5ModifySecretWindowController>();
}

std::shared_ptr<VBM5BaseWindowController> aboutWindow() {
    return window<VBM5AboutWindowController>();
}

std::shared_ptr<VBM5BaseWindowController> basicSetWindow() {
    return window<VBM5BasicSetWindowController>();
}

std::shared_ptr<VBM5BaseWindowController> paramSetWindow() {
    return window<VBM5ParamSetWindowController>();
}

std::shared_ptr<VBM5BaseWindowController> opinionFeedbackWindow() {
    return window<VBM5OpinionFeedbackWindowController>();
}

}  // namespace VBM5ViewFactory
