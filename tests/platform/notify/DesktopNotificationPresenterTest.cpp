// The desktop presenter against a notification service on a private D-Bus: what Notify is
// sent, that a notification shown again replaces its earlier one, and its withdrawal.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QVariantMap>
#include <cstdio>

#include "platform/ui/DesktopNotificationPresenter.h"
#include "platform/ui/testing/UiTesting.h"

extern char** environ;

namespace {

// A private bus: dbus-daemon started for the test, its address read from its output.
class PrivateBus {
  public:
    PrivateBus() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[512] = {};
        if (pid_ > 0 && out && std::fgets(line, sizeof line, out)) {
            address_ = line;
            while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) {
                address_.pop_back();
            }
        }
        if (out) {
            std::fclose(out);
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// The notification service: records each call and answers Notify with an id.
class FakeNotifications : public QDBusVirtualObject {
  public:
    struct Call {
        QString method;
        QVariantList args;
    };
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.push_back({message.member(), message.arguments()});
        if (message.member() == "Notify") {
            connection.send(message.createReply(QVariant::fromValue(uint(41 + calls.size()))));
        } else {
            connection.send(message.createReply());
        }
        return true;
    }
    std::vector<Call> calls;
};

bool waitFor(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
}

TEST(DesktopNotificationPresenter, ShowsReplacesAndWithdrawsOverDBus) {
#if defined(__SANITIZE_THREAD__)
    // QtDBus hands every message from its connection thread to ours through Qt's own futex
    // locks, which ThreadSanitizer cannot see in the uninstrumented library: each hand-over
    // would be reported. The presenter's own logic runs on one thread.
    GTEST_SKIP() << "QtDBus's thread hand-overs are invisible to ThreadSanitizer";
#endif
    plat::ui::testing::ensureApplication();
    PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    QDBusConnection service =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fake-service");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
    FakeNotifications fake;
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/Notifications", &fake));

    {
        plat::ui::DesktopNotificationPresenter presenter(bus.address());
        plat::UserNotification n;
        n.identifier = "autoBackupReminder";
        n.title = "开始自动备份";
        n.subtitle = "将自动备份如下文件夹：";
        n.informativeText = "照片\n文档\n";
        presenter.present(n);
        ASSERT_TRUE(waitFor([&] { return fake.calls.size() == 1; }));
        const auto& a = fake.calls[0].args;
        ASSERT_EQ(a.size(), 8);
        EXPECT_EQ(a[0].toString(), "VelBox");
        EXPECT_EQ(a[1].toUInt(), 0u);
        EXPECT_EQ(a[3].toString(), QString("开始自动备份"));
        EXPECT_EQ(a[4].toString(), QString("将自动备份如下文件夹：\n照片\n文档"));
        EXPECT_EQ(a[7].toInt(), -1);
        // Shown again: it replaces the desktop's earlier one.
        waitFor([] { return false; }, 300);  // the reply with the id arrives
        presenter.present(n);
        ASSERT_TRUE(waitFor([&] { return fake.calls.size() == 2; }));
        EXPECT_EQ(fake.calls[1].args[1].toUInt(), 42u);
        waitFor([] { return false; }, 300);  // the reply with the id arrives
        presenter.withdraw(n.identifier);
        ASSERT_TRUE(waitFor([&] { return fake.calls.size() == 3; }));
        EXPECT_EQ(fake.calls[2].method, "CloseNotification");
        EXPECT_EQ(fake.calls[2].args[0].toUInt(), 43u);
    }
    QDBusConnection::disconnectFromBus("fake-service");
}

}  // namespace
