// The program: the Qt application, the platform context, the application delegate.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/notify/UserNotificationCenter.h"
#include "platform/system/LogindSystemShutdown.h"
#include "platform/ui/DesktopNotificationPresenter.h"
#include "platform/ui/Images.h"
#include "platform/ui/QtTranslations.h"
#include "platform/workspace/DesktopWorkspace.h"
#include "shell/AppAssembly.h"
#include "shell/SingleInstance.h"
#include "shell/ui/AppDelegate.h"

namespace {

int g_quitPipe[2] = {-1, -1};

// SIGTERM / SIGINT / SIGHUP (the session ends) end the program through the quit rule on the
// event loop, so running work is paused and everything is saved and destroyed in order.
void quitSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_quitPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // "velbox --quit": asks the running client to quit, as its own 退出 would.
    bool askQuit = false;
    for (int i = 1; i < argc; ++i) {
        askQuit = askQuit || std::strcmp(argv[i], "--quit") == 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("velbox");
    QApplication::setApplicationDisplayName("VelBox");
    QApplication::setDesktopFileName("velbox");
    QApplication::setWindowIcon(QIcon(plat::ui::applicationIcon()));
    plat::ui::installQtTranslations();

    AppDelegate* running = nullptr;
    std::unique_ptr<QSocketNotifier> quitNotifier;
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        quitNotifier = std::make_unique<QSocketNotifier>(g_quitPipe[0], QSocketNotifier::Read);
        QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, &app, [&running] {
            char buf[16];
            while (::read(g_quitPipe[0], buf, sizeof buf) > 0) {
            }
            if (running) {
                running->terminate(AppDelegate::QuitRequest::System);
            } else {
                QApplication::quit();
            }
        });
        struct sigaction sa {};
        sa.sa_handler = quitSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
    }

    plat::AppContext context;
    // One client per user: a second start hands over to the running one and ends.
    SingleInstance single;
    if (single.start(askQuit ? SingleInstance::Request::Quit : SingleInstance::Request::Reopen) ==
        SingleInstance::Role::Secondary) {
        std::fprintf(stderr, askQuit ? "velbox: the running client was asked to quit\n"
                                     : "velbox: already running; its window comes to the front\n");
        return 0;
    }
    if (askQuit) {
        std::fprintf(stderr, "velbox: no client is running\n");
        return 0;
    }
    // The folder backup's daily reminder and its notices appear on the desktop.
    plat::UserNotificationCenter::defaultCenter().setPresenter(
        std::make_shared<plat::ui::DesktopNotificationPresenter>());
    AppDelegate delegate;
    // Every seam between the layers, joined in one place; a missing one ends the program here.
    // The real services of the system are made here only, never in a test.
    AppAssembly::SystemServices system{std::make_shared<plat::LogindSystemShutdown>(),
                                       std::make_shared<plat::DesktopWorkspace>()};
    if (plat::Status assembled = AppAssembly::assemble(delegate, system); !assembled) {
        std::fprintf(stderr, "velbox: %s\n", assembled.error().message.c_str());
        return 70;
    }
    running = &delegate;
    std::unique_ptr<QSocketNotifier> reopenNotifier;
    if (single.listenFd() >= 0) {
        reopenNotifier =
            std::make_unique<QSocketNotifier>(single.listenFd(), QSocketNotifier::Read);
        QObject::connect(reopenNotifier.get(), &QSocketNotifier::activated, &app,
                         [&single, &delegate] {
                             int quits = 0;
                             if (single.takeRequests(&quits) > 0) {
                                 delegate.applicationShouldHandleReopen();
                             }
                             if (quits > 0) {
                                 delegate.terminate();
                             }
                         });
    }
    plat::mainQueue().async([&delegate] {
        delegate.applicationDidFinishLaunching();
        delegate.installTrayIcon();
    });
    const int rc = app.exec();
    running = nullptr;
    return rc;
}
