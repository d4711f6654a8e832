#pragma once

#include <functional>
#include <string>

// The client's modal message dialogs, run application-modal through the platform's dialog
// runner: each call returns once a button was pressed, after its callback ran. The first
// button answers Return. An empty callback is skipped, never called. Main thread only.
class VBAlertShowTool {
  public:
    // Warning with two buttons (sure, cancel): the first runs `sure`, the second `cancel`.
    static void showWarningAlertViewWithMessage(const std::string& message,
                                                const std::string& informative,
                                                const std::string& sureButtonTitle,
                                                const std::string& cancelButtonTitle,
                                                const std::function<void()>& sure,
                                                const std::function<void()>& cancel);
    // Warning with one button that runs `sure`.
    static void showRemindAlertWithMessage(const std::string& message,
                                           const std::string& informative,
                                           const std::string& sureButtonTitle,
                                           const std::function<void()>& sure);
    // Information with one button.
    static void showInfoAlertWithMessage(const std::string& message, const std::string& informative,
                                         const std::string& sureButtonTitle);
    // Information with a 200 by 200 picture (an application image) below the texts; an
    // unknown name leaves the area empty.
    static void showImageAlertWithMessage(const std::string& message,
                                          const std::string& informative,
                                          const std::string& imageName,
                                          const std::string& sureButtonTitle);
};
