/*
 * Keeps pending notifications in a map by identifier, each with its next date and a timer on the
 * main queue. Scheduling computes the date and arms the timer; when it fires, the clock is read
 * again and the entry either waits once more or is delivered. Delivery records the notification,
 * hands it to the presenter or the log, and queues the delegate call. Nothing here locks, so all
 * calls belong on the main thread.
 */
#include "platform/notify/UserNotificationCenter.h"

#include <algorithm>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace plat {

UserNotificationCenter& UserNotificationCenter::defaultCenter() {
    return AppContext::current().singleton<UserNotificationCenter>();
}

UserNotificationCenter::~UserNotificationCenter() {
    // The waiting closures hold a bare `this`, so none may fire after destruction.
    for (auto& [id, s] : scheduled_) {
        s.wait.cancel();
    }
}

void UserNotificationCenter::setPresenter(std::shared_ptr<Presenter> presenter) {
    presenter_ = std::move(presenter);
}

std::chrono::system_clock::time_point UserNotificationCenter::nextDelivery(
    const UserNotification& n, std::chrono::system_clock::time_point now) {
    if (n.deliveryDate >= now || n.repeatInterval.count() <= 0) {
        return n.deliveryDate;
    }
    const auto behind = now - n.deliveryDate;
    // Whole intervals, rounded down: a date of 10:00:00 repeating every 60 s, seen at 10:02:30,
    // gives 2 steps and 10:02:00, which has passed, so the result is 10:03:00.
    auto steps = behind / n.repeatInterval;
    auto next = n.deliveryDate + steps * n.repeatInterval;
    if (next < now) {
        next += n.repeatInterval;
    }
    return next;
}

void UserNotificationCenter::scheduleNotification(const UserNotification& notification) {
    // Cancels the old timer too; otherwise it would still fire and check the new entry.
    removeScheduledNotification(notification.identifier);
    Scheduled s;
    s.notification = notification;
    s.next = nextDelivery(notification, wallNow());
    scheduled_[notification.identifier] = std::move(s);
    arm(notification.identifier);
}

void UserNotificationCenter::arm(const std::string& identifier) {
    auto it = scheduled_.find(identifier);
    if (it == scheduled_.end()) {
        return;
    }
    const double until = std::chrono::duration<double>(it->second.next - wallNow()).count();
    // An overdue date waits 0 s; one 150 s away is looked at after 60, 120 and 150 s.
    const double wait = std::clamp(until, 0.0, kCheckInterval);
    it->second.wait = mainQueue().after(wait, [this, identifier] { check(identifier); });
}

void UserNotificationCenter::check(const std::string& identifier) {
    auto it = scheduled_.find(identifier);
    if (it == scheduled_.end()) {
        return;
    }
    const auto now = wallNow();
    if (now < it->second.next) {
        arm(identifier);
        return;
    }
    // A copy, because the erase below destroys the entry before delivery.
    UserNotification n = it->second.notification;
    if (n.repeatInterval.count() > 0) {
        // Looking one second ahead keeps a timer firing exactly on its date from choosing that
        // same date again.
        it->second.next = nextDelivery(n, now + std::chrono::seconds(1));
        arm(identifier);
    } else {
        scheduled_.erase(it);
    }
    deliverNotification(n);
}

void UserNotificationCenter::deliverNotification(const UserNotification& notification) {
    // A repeat replaces its earlier record and moves to the end.
    std::erase_if(delivered_,
                  [&](const auto& d) { return d.identifier == notification.identifier; });
    delivered_.push_back(notification);
    if (presenter_) {
        presenter_->present(notification);
    } else {
        log("notification (no desktop presenter): " + notification.title);
    }
    if (didDeliver_) {
        auto didDeliver = didDeliver_;
        mainQueue().async([didDeliver, notification] { didDeliver(notification); });
    }
}

std::vector<UserNotification> UserNotificationCenter::scheduledNotifications() const {
    std::vector<UserNotification> out;
    // Ordered by identifier, not by date.
    for (const auto& [id, s] : scheduled_) {
        out.push_back(s.notification);
    }
    return out;
}

std::vector<UserNotification> UserNotificationCenter::deliveredNotifications() const {
    return delivered_;
}

void UserNotificationCenter::removeScheduledNotification(const std::string& identifier) {
    auto it = scheduled_.find(identifier);
    if (it == scheduled_.end()) {
        return;
    }
    it->second.wait.cancel();
    scheduled_.erase(it);
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    for (const auto& d : delivered_) {
        if (presenter_) {
            presenter_->withdraw(d.identifier);
        }
    }
    delivered_.clear();
}

}  // namespace plat
