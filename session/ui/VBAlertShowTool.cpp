/*
 * Builds modal alerts and turns the index of the pressed button into a callback. The helper make()
 * fills in style and texts, each method adds its buttons, and runModal() blocks until there is an
 * answer. The order of the buttons therefore decides what a result means.
 */
#include "session/ui/VBAlertShowTool.h"

#include "platform/ui/Alert.h"

namespace {

// Leaves the buttons and the accessory image at their defaults, so each caller sets its own
// buttons before running the alert.
plat::ui::Alert make(plat::ui::AlertStyle style, const std::string& message,
                     const std::string& informative) {
    plat::ui::Alert a;
    a.style = style;
    a.messageText = message;
    a.informativeText = informative;
    return a;
}

// Calling an empty std::function throws std::bad_function_call; the check lets callers pass an
// empty one for no action.
void run(const std::function<void()>& f) {
    if (f) {
        f();
    }
}

}  // namespace

void VBAlertShowTool::showWarningAlertViewWithMessage(const std::string& message,
                                                      const std::string& informative,
                                                      const std::string& sureTitle,
                                                      const std::string& cancelTitle,
                                                      const std::function<void()>& sure,
                                                      const std::function<void()>& cancel) {
    auto a = make(plat::ui::AlertStyle::Warning, message, informative);
    // The order fixes the results: index 0 is sureTitle and index 1 is cancelTitle. Any other
    // result runs neither callback.
    a.buttons = {sureTitle, cancelTitle};
    int b = plat::ui::runModal(a);
    if (b == 0) {
        run(sure);
    } else if (b == 1) {
        run(cancel);
    }
}

void VBAlertShowTool::showRemindAlertWithMessage(const std::string& message,
                                                 const std::string& informative,
                                                 const std::string& sureTitle,
                                                 const std::function<void()>& sure) {
    auto a = make(plat::ui::AlertStyle::Warning, message, informative);
    a.buttons = {sureTitle};
    // The callback runs only after runModal() has returned, not from inside the dialog.
    if (plat::ui::runModal(a) == 0) {
        run(sure);
    }
}

void VBAlertShowTool::showInfoAlertWithMessage(const std::string& message,
                                               const std::string& informative,
                                               const std::string& sureTitle) {
    auto a = make(plat::ui::AlertStyle::Informational, message, informative);
    a.buttons = {sureTitle};
    // The result is ignored because the single button has no callback.
    plat::ui::runModal(a);
}

void VBAlertShowTool::showImageAlertWithMessage(const std::string& message,
                                                const std::string& informative,
                                                const std::string& imageName,
                                                const std::string& sureTitle) {
    auto a = make(plat::ui::AlertStyle::Informational, message, informative);
    a.buttons = {sureTitle};
    a.accessoryImage = plat::ui::AlertImage{imageName, 200, 200};
    plat::ui::runModal(a);
}
