// The real shut-down against a private D-Bus daemon on which this test plays logind: the call
// it sends, and how each answer of logind (accepted, refused, none, no logind at all) comes
// back. Also: the real one never reaches the bus in a test context, and the default service
// of a context refuses and counts.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/LogindSystemShutdown.h"
#include "tests/support/PlatformFakes.h"

// Runs the power-off call against a private message bus, so no real system service is involved.
// The order matters: the daemon must have printed its address before the fake logind can connect,
// and the fake must own its name before a call is made. The fake answers on its own thread and
// counts calls under a lock, which the tests read afterwards. The first test makes the blocking
// call directly, the second goes through powerOff() in a test context and then in a Qt one, and
// the last needs no bus, as it looks only at the default and installed services.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A dbus-daemon of our own, listening on a socket in a private folder; ready once it has
// written its address.
class PrivateBus {
  public:
    // Does not throw when the daemon cannot be started: pid_ stays at -1 or address_ stays empty,
    // and ready() reports it.
    explicit PrivateBus(const std::string& dir) {
        fs::create_directories(dir);
        const std::string config = dir + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << dir << "/bus"
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        // O_CLOEXEC keeps both original pipe ends out of the daemon.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made on descriptor 3 lacks the close-on-exec flag, so it is the one the daemon
        // keeps, and its number matches --print-address=3 below.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const std::string arg = "--config-file=" + config;
        // --nofork keeps the daemon in the spawned process, so pid_ is the process that the
        // destructor has to stop.
        const char* argv[] = {"dbus-daemon", arg.c_str(),         "--nofork",
                              "--nopidfile", "--print-address=3", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            // After a failed spawn the content of pid_ is not specified, so it is set back to the
            // value that ready() and the destructor take as "no daemon".
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The address line, within 10 s.
        std::string line;
        // Reads byte by byte up to the newline. This process has already closed its own write end,
        // so a daemon that dies makes read() return 0 and ends the loop at once.
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            if (pid_ <= 0 || ::poll(&p, 1, 10000) <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            line += c;
        }
        ::close(fds[0]);
        address_ = line;
    }
    ~PrivateBus() {
        // waitpid() collects the child, so no zombie is left and the daemon is really gone before
        // the fixture deletes its folder.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// Plays logind on the bus: owns org.freedesktop.login1 and answers PowerOff as told.
class FakeLogind {
  public:
    enum class Answer { Accept, Deny, Silent };

    // On failure it returns with owned_ still false and no thread started; tests check owned()
    // before they rely on the fake.
    FakeLogind(const std::string& address, Answer answer) : answer_(answer) {
        DBusError err;
        dbus_error_init(&err);
        // A private connection belongs to this object alone, so the destructor may close it. A
        // shared libdbus connection must not be closed by its users.
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        if (!conn_ || !dbus_bus_register(conn_, &err)) {
            dbus_error_free(&err);
            return;
        }
        // Without queueing the request fails at once if the name is taken, so the fake never sits
        // behind another owner waiting for calls.
        if (dbus_bus_request_name(conn_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &err) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&err);
            return;
        }
        // Added before the thread starts, so no message can be dispatched while there is nobody to
        // handle it.
        dbus_connection_add_filter(conn_, &FakeLogind::filter, this, nullptr);
        owned_ = true;
        thread_ = std::thread([this] {
            // Serves until stopped; each turn waits at most 50 ms.
            while (!stop_ && dbus_connection_read_write_dispatch(conn_, 50)) {
            }
        });
    }
    ~FakeLogind() {
        // The thread uses conn_, so it is stopped and joined before the connection is closed. The
        // join takes about one 50 ms turn at most.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (conn_) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    bool owned() const { return owned_; }
    int calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    bool lastInteractive() {
        std::lock_guard lock(mu_);
        return lastInteractive_;
    }
    bool waitForCalls(int n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
    }

  private:
    // libdbus takes a plain function pointer, so the object travels as user data and is cast back
    // here.
    static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* self) {
        return static_cast<FakeLogind*>(self)->handle(c, m);
    }
    DBusHandlerResult handle(DBusConnection* c, DBusMessage* m) {
        if (!dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "PowerOff") ||
            std::string(dbus_message_get_path(m)) != "/org/freedesktop/login1") {
            // Leaves other traffic, such as the bus's own signals, to libdbus.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Starts as TRUE, so a call that lacks the argument looks interactive and fails the test's
        // check for false.
        dbus_bool_t interactive = TRUE;
        DBusError err;
        dbus_error_init(&err);
        dbus_message_get_args(m, &err, DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID);
        dbus_error_free(&err);
        {
            // Counted before the answer goes out, so the caller sees it once answered.
            std::lock_guard lock(mu_);
            lastInteractive_ = interactive;
            ++calls_;
        }
        cv_.notify_all();
        DBusMessage* reply = nullptr;
        if (answer_ == Answer::Accept) {
            reply = dbus_message_new_method_return(m);
        } else if (answer_ == Answer::Deny) {
            reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "Permission denied");
        }
        if (reply) {
            // The message keeps its own reference while queued, so ours can be dropped straight
            // away.
            dbus_connection_send(c, reply, nullptr);
            dbus_message_unref(reply);
        }
        // Returned in the silent case too. If the call were reported as not handled, libdbus would
        // answer it with an unknown-method error and the caller would not be left without a reply.
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    Answer answer_;
    DBusConnection* conn_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool lastInteractive_ = true;
};

class LogindShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder
        // and socket.
        dir_ = fs::temp_directory_path() / ("vb-logind-" + std::to_string(::getpid()));
        bus_ = std::make_unique<PrivateBus>(dir_.string());
        ASSERT_TRUE(bus_->ready()) << "dbus-daemon did not start";
    }
    void TearDown() override {
        // The daemon is stopped first, as its socket and configuration file lie in the folder
        // removed next.
        bus_.reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(LogindShutdownTest, EachAnswerOfLogindComesBack) {
    struct Case {
        const char* name;
        std::optional<FakeLogind::Answer> logind;  // nothing: no logind on the bus
        bool accepted;
        const char* errorNames;
    };
    const Case cases[] = {
        {"accepted", FakeLogind::Answer::Accept, true, ""},
        {"refused", FakeLogind::Answer::Deny, false, "AccessDenied"},
        {"no answer", FakeLogind::Answer::Silent, false, "NoReply"},
        {"no logind", std::nullopt, false, "ServiceUnknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop. Its destruction gives up the bus name, so the next fake
        // can take it and the last case finds no owner.
        std::unique_ptr<FakeLogind> logind;
        if (c.logind) {
            logind = std::make_unique<FakeLogind>(bus_->address(), *c.logind);
            ASSERT_TRUE(logind->owned());
        }
        plat::Status st = plat::LogindSystemShutdown::callPowerOff(bus_->address(), 1000);
        EXPECT_EQ(bool(st), c.accepted);
        if (!st) {
            // Looks for part of the text only, since the short name is the tail of a longer D-Bus
            // error name.
            EXPECT_NE(st.error().message.find(c.errorNames), std::string::npos)
                << st.error().describe();
        }
        if (logind) {
            // Holds for the silent case as well: the call arrived once and was not sent again when
            // no answer came.
            EXPECT_EQ(logind->calls(), 1);
            EXPECT_FALSE(logind->lastInteractive());
        }
    }
    // No bus at that address at all.
    plat::Status st = plat::LogindSystemShutdown::callPowerOff(
        "unix:path=" + (dir_ / "nothing-here").string(), 1000);
    // Here the connection itself fails, which has to come back as an ordinary error too.
    EXPECT_FALSE(st);
}

// In the program (a context on the Qt loop) powerOff() returns at once, the call reaches logind
// from its own queue and logind's answer comes back to the caller on the main queue: a refusal
// is a failure, never a success. In a test context the real one refuses and sends nothing.
TEST_F(LogindShutdownTest, TheCallerLearnsLogindsAnswer) {
    {
        FakeLogind logind(bus_->address(), FakeLogind::Answer::Accept);
        ASSERT_TRUE(logind.owned());
        plat::testing::VirtualClock clock;
        plat::LogindSystemShutdown real(bus_->address());
        std::optional<plat::Status> answer;
        real.powerOff([&](plat::Status st) { answer = st; });
        EXPECT_FALSE(answer.has_value());
        clock.runUntilIdle();
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(*answer);
        // The fake would have accepted, so a failed answer together with zero calls shows that the
        // refusal was made locally.
        EXPECT_EQ(logind.calls(), 0);
    }
    // QCoreApplication keeps references to argc and argv, so these locals are declared before it
    // and outlive it.
    int argc = 1;
    char name[] = "platform_system_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    plat::AppContext program;
    ASSERT_EQ(program.mode(), plat::AppContext::Mode::Qt);
    for (const auto told : {FakeLogind::Answer::Deny, FakeLogind::Answer::Accept}) {
        const bool accepts = told == FakeLogind::Answer::Accept;
        SCOPED_TRACE(accepts ? "accepted" : "refused");
        FakeLogind logind(bus_->address(), told);
        ASSERT_TRUE(logind.owned());
        plat::LogindSystemShutdown real(bus_->address());
        std::optional<plat::Status> answer;
        bool onMain = false;
        real.powerOff([&](plat::Status st) {
            // Recorded inside the callback, because afterwards there is no telling which thread it
            // ran on.
            onMain = plat::isMainThread();
            answer = st;
        });
        EXPECT_FALSE(answer.has_value());  // never inside the call
        // Measured in real time, as no virtual clock runs in this part. The loop has to process Qt
        // events and not just sleep, since the answer arrives through the event loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answer && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(onMain);
        EXPECT_EQ(bool(*answer), accepts);
        if (!accepts) {
            EXPECT_NE(answer->error().message.find("AccessDenied"), std::string::npos)
                << answer->error().describe();
        }
        EXPECT_EQ(logind.calls(), 1);
    }
}

// Without installed services a context refuses and records what was asked; an installed one
// is used.
TEST(SystemServicesTest, TheDefaultsRefuseAndRecord) {
    plat::testing::VirtualClock clock;
    EXPECT_FALSE(plat::SystemShutdown::isInstalled());
    // The cast proves which type the fallback has and gives access to its call counter.
    auto fallback =
        std::dynamic_pointer_cast<plat::RefusingSystemShutdown>(plat::SystemShutdown::current());
    ASSERT_TRUE(fallback);
    // Gives nullopt if the callback never ran, so a missing answer differs from a refusal.
    // current() is looked up at each call, so a service installed in between is used by the next
    // one.
    auto ask = [&] {
        std::optional<bool> accepted;
        plat::SystemShutdown::current()->powerOff([&](plat::Status st) { accepted = bool(st); });
        clock.runUntilIdle();
        return accepted;
    };
    EXPECT_EQ(ask(), std::optional<bool>(false));
    EXPECT_EQ(fallback->calls(), 1);
    auto fake = std::make_shared<plat::FakeSystemShutdown>();
    plat::SystemShutdown::install(fake);
    EXPECT_TRUE(plat::SystemShutdown::isInstalled());
    EXPECT_EQ(ask(), std::optional<bool>(true));
    fake->answerWith(plat::Error("test", 1, "refused"));
    EXPECT_EQ(ask(), std::optional<bool>(false));
    // One accepted and one refused request; the one made before the install went to the fallback.
    EXPECT_EQ(fake->calls(), 2);

    EXPECT_FALSE(plat::Workspace::isInstalled());
    auto workspace = std::dynamic_pointer_cast<plat::RefusingWorkspace>(plat::Workspace::current());
    ASSERT_TRUE(workspace);
    // The refusing workspace returns false but still notes the path, so a test can see what would
    // have been opened.
    EXPECT_FALSE(workspace->openPath("/home/u/Downloads/a.txt"));
    EXPECT_EQ(workspace->asked(), std::vector<std::string>{"/home/u/Downloads/a.txt"});
    auto opener = std::make_shared<plat::FakeWorkspace>();
    plat::Workspace::install(opener);
    EXPECT_TRUE(plat::Workspace::current()->openPath("/tmp"));
    EXPECT_EQ(opener->opened(), std::vector<std::string>{"/tmp"});
}

}  // namespace
