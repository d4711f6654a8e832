#include "shell/ui/VBM5ViewFactory.h"

#include "backup/ui/VBM5AutoBackupWindowController.h"
#include "shell/ui/VBM5StandIn.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace {

template <class T, class... Args>
std::shared_ptr<VBM5BaseWindowController> window(Args&&... args) {
    return VBM5BaseWindowController::create<T>(std::forward<Args>(args)...);
}

VBM5ContentPane standInPane(const char* caption, const char* objectName) {
    return contentPane(
        VBM5BaseViewController::create<VBM5StandInViewController>(caption, objectName));
}

}  // namespace

namespace VBM5ViewFactory {

// --- the content's views: one line each ---

VBM5ContentPane mySpace() {
    return standInPane("我的空间", "mySpaceStandIn");
}

VBM5ContentPane transmitList() {
    return contentPane(VBM5BaseViewController::create<VBM5TransmitViewController>());
}

VBM5ContentPane shareSpace() {
    return standInPane("共享空间", "shareSpaceStandIn");
}

std::shared_ptr<VBM5BaseWindowController> autoBackupWindow() {
    return window<VBM5AutoBackupWindowController>();
}

// --- the child windows: one line each ---

std::shared_ptr<VBM5BaseWindowController> deviceInfoWindow() {
    return window<VBM5StandInWindowController>("设备信息", "deviceInfoStandIn");
}

std::shared_ptr<VBM5BaseWindowController> modifySecretWindow() {
    return window<VBM5StandInWindowController>("修改密码", "modifySecretStandIn");
}

std::shared_ptr<VBM5BaseWindowController> aboutWindow() {
    return window<VBM5StandInWindowController>("关于", "aboutStandIn");
}

std::shared_ptr<VBM5BaseWindowController> basicSetWindow() {
    return window<VBM5StandInWindowController>("基本设置", "basicSetStandIn");
}

std::shared_ptr<VBM5BaseWindowController> paramSetWindow() {
    return window<VBM5StandInWindowController>("参数设置", "paramSetStandIn");
}

std::shared_ptr<VBM5BaseWindowController> opinionFeedbackWindow() {
    return window<VBM5StandInWindowController>("意见反馈", "opinionFeedbackStandIn",
                                               "feedbackClose");
}

}  // namespace VBM5ViewFactory
