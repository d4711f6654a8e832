// User notifications scheduled in the process: when they are delivered, on the context's wall
// clock, and what the presenter and the delegate are told.

#include <gtest/gtest.h>

#include "platform/foundation/VirtualClock.h"
#include "platform/notify/UserNotificationCenter.h"

namespace {

using namespace std::chrono;
using plat::UserNotification;
using plat::UserNotificationCenter;

// Records identifiers in the order of the calls. The test keeps a shared pointer to it, so it can
// read the lists while the center uses it.
class Shown : public UserNotificationCenter::Presenter {
  public:
    void present(const UserNotification& n) override { shown.push_back(n.identifier); }
    void withdraw(const std::string& id) override { withdrawn.push_back(id); }
    std::vector<std::string> shown, withdrawn;
};

const system_clock::time_point kNoon =
    system_clock::from_time_t(1717243200);  // 2024-06-01 12:00 UTC

TEST(UserNotificationCenter, NextDeliveryOfADailyNotification) {
    UserNotification n;
    n.deliveryDate = kNoon;
    n.repeatInterval = hours(24);
    struct Case {
        system_clock::time_point now;
        system_clock::time_point next;
    } cases[] = {
        {kNoon - hours(1), kNoon},
        {kNoon, kNoon},
        {kNoon + seconds(1), kNoon + hours(24)},
        {kNoon + hours(24) * 10 + minutes(5), kNoon + hours(24) * 11},
    };
    // A delivery due exactly now still counts as the next one, while a second later it is
    // tomorrow's. Ten days and five minutes after the first, it is the one of day 11.
    for (const auto& c : cases) {
        EXPECT_TRUE(UserNotificationCenter::nextDelivery(n, c.now) == c.next);
    }
    // Without an interval the date itself comes back even when it has passed, which makes the
    // notification due at once.
    n.repeatInterval = seconds(0);
    EXPECT_TRUE(UserNotificationCenter::nextDelivery(n, kNoon + hours(5)) == kNoon);
}

TEST(UserNotificationCenter, DeliversOnTheWallClockAndRepeats) {
    plat::testing::VirtualClock clock;
    clock.setWallTime(kNoon - hours(2));
    auto& center = UserNotificationCenter::defaultCenter();
    auto shown = std::make_shared<Shown>();
    center.setPresenter(shown);
    std::vector<std::string> told;
    center.setDelegate([&](const UserNotification& n) { told.push_back(n.identifier); });

    UserNotification daily;
    daily.identifier = "daily";
    daily.deliveryDate = kNoon;
    daily.repeatInterval = hours(24);
    center.scheduleNotification(daily);
    UserNotification once;
    once.identifier = "once";
    once.deliveryDate = kNoon - hours(5);  // passed: at once
    center.scheduleNotification(once);
    clock.runUntilIdle();
    EXPECT_EQ(shown->shown, std::vector<std::string>{"once"});
    // A single notification leaves the schedule when delivered; the daily one stays.
    EXPECT_EQ(center.scheduledNotifications().size(), 1u);

    // The clock stands at 10:00, so 7199 seconds lead to one second before noon, and the next
    // second delivers.
    clock.advance(2 * 3600 - 1);
    EXPECT_EQ(shown->shown.size(), 1u);
    clock.advance(1);
    EXPECT_EQ(shown->shown, (std::vector<std::string>{"once", "daily"}));
    EXPECT_EQ(told, (std::vector<std::string>{"once", "daily"}));
    // The clock is set forward by 3 days (a suspended computer): one delivery within a
    // minute for the days missed, then daily again.
    clock.setWallTime(kNoon + hours(72) + minutes(10));
    clock.advance(UserNotificationCenter::kCheckInterval);
    // Three noons were missed, but the count goes from 2 to 3, not to 5.
    EXPECT_EQ(shown->shown.size(), 3u);
    clock.advance(24 * 3600);
    EXPECT_EQ(shown->shown.size(), 4u);

    center.removeAllDeliveredNotifications();
    EXPECT_TRUE(center.deliveredNotifications().empty());
    // Four were shown under two identifiers, and each identifier is withdrawn once.
    EXPECT_EQ(shown->withdrawn.size(), 2u);
    // Removing the delivered ones left the schedule alone, so the daily one is removed by itself.
    // The center is shared by the whole process and would otherwise keep it.
    center.removeScheduledNotification("daily");
    clock.advance(3 * 24 * 3600);
    EXPECT_EQ(shown->shown.size(), 4u);
}

}  // namespace
