// Runs the main queue of a real-time context on Qt's event loop. The only part of the
// foundation that uses Qt.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "platform/foundation/detail/Internals.h"

namespace plat::detail {

namespace {

// One turn: run the items that were pending when the turn began, then let Qt process its own
// events before the next turn, so work posted by work runs on a later turn.
void runTurn(const std::weak_ptr<MainQueueImpl>& weak) {
    auto main = weak.lock();
    if (!main) {
        return;
    }
    main->turnStarted();
    size_t n = main->pending();
    for (size_t i = 0; i < n && main->runOne(); ++i) {
    }
    main->wakeIfPending();
}

}  // namespace

void installQtDriver(const std::shared_ptr<MainQueueImpl>& main, std::thread::id creator) {
    std::weak_ptr<MainQueueImpl> weak = main;
    main->setWake([weak] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // No event loop yet: forget the wake-up so the next post (or the application's
            // start) asks again.
            if (auto m = weak.lock()) {
                m->turnStarted();
            }
            return;
        }
        QMetaObject::invokeMethod(
            app, [weak] { runTurn(weak); }, Qt::QueuedConnection);
    });
    main->isMainThread = [creator] {
        QCoreApplication* app = QCoreApplication::instance();
        if (app) {
            return QThread::currentThread() == app->thread();
        }
        return std::this_thread::get_id() == creator;
    };
}

}  // namespace plat::detail

namespace {
// Work posted before the application object existed runs once it does.
void vbMainQueueStartupHook() {
    plat::detail::currentCore()->main->wakeIfPending();
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(vbMainQueueStartupHook)
