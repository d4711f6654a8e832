#pragma once

#include <memory>
#include <string>

#include "platform/notify/UserNotificationCenter.h"

namespace plat::ui {

// Shows the application's user notifications on the desktop: freedesktop notifications over
// D-Bus ("org.freedesktop.Notifications" Notify and CloseNotification), asynchronously, so the
// main thread never waits for the desktop. A notification shown again replaces the one with its
// identifier. Without a notification service the call fails quietly (logged once). Main thread.
class DesktopNotificationPresenter : public UserNotificationCenter::Presenter {
  public:
    // `busAddress` empty: the session bus; otherwise that bus (tests run their own).
    explicit DesktopNotificationPresenter(const std::string& busAddress = {});
    ~DesktopNotificationPresenter() override;

    void present(const UserNotification& notification) override;
    void withdraw(const std::string& identifier) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace plat::ui
