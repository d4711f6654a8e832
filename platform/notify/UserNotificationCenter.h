#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TaskHandle.h"

namespace plat {

// One notification for the user's desktop, shown at its delivery date and, with a repeat
// interval, again every interval after it.
struct UserNotification {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string informativeText;
    std::chrono::system_clock::time_point deliveryDate{};
    std::chrono::seconds repeatInterval{0};  // 0: once
};

// The application's user notifications: scheduled ones wait in this process for their date
// (read from the context's wall clock, so a changed clock or a suspended computer is taken into
// account within a minute), then are handed to the presenter, which shows them on the desktop,
// and the delegate is told. A delivery date in the past delivers a one-off notification at once;
// a repeating one is delivered at the first date of its series that has not passed.
//
// One per application context (defaultCenter()). Main thread only; the delegate is called on
// the main queue.
class UserNotificationCenter {
  public:
    // Shows delivered notifications. The shell installs the desktop's (freedesktop notifications
    // over D-Bus); without one a delivery is only logged.
    class Presenter {
      public:
        virtual ~Presenter() = default;
        virtual void present(const UserNotification& notification) = 0;
        virtual void withdraw(const std::string& identifier) = 0;
    };

    static UserNotificationCenter& defaultCenter();
    ~UserNotificationCenter();

    void setPresenter(std::shared_ptr<Presenter> presenter);
    const std::shared_ptr<Presenter>& presenter() const { return presenter_; }
    using DidDeliver = std::function<void(const UserNotification&)>;
    void setDelegate(DidDeliver didDeliver) { didDeliver_ = std::move(didDeliver); }

    // Schedules (replacing one with the same identifier).
    void scheduleNotification(const UserNotification& notification);
    // Shows it now.
    void deliverNotification(const UserNotification& notification);
    std::vector<UserNotification> scheduledNotifications() const;
    std::vector<UserNotification> deliveredNotifications() const;
    void removeScheduledNotification(const std::string& identifier);
    void removeAllDeliveredNotifications();

    // When a scheduled notification is next delivered, seen at `now`.
    static std::chrono::system_clock::time_point nextDelivery(
        const UserNotification& notification, std::chrono::system_clock::time_point now);

    static constexpr double kCheckInterval = 60;  // longest wait between looks at the clock

    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

  private:
    friend class AppContext;
    UserNotificationCenter() = default;

    struct Scheduled {
        UserNotification notification;
        std::chrono::system_clock::time_point next;
        TaskHandle wait;
    };
    void arm(const std::string& identifier);
    void check(const std::string& identifier);

    std::shared_ptr<Presenter> presenter_;
    DidDeliver didDeliver_;
    std::map<std::string, Scheduled> scheduled_;
    std::vector<UserNotification> delivered_;
};

}  // namespace plat
