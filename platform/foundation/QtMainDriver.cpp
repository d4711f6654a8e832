// Runs the main queue of a real-time context on Qt's event loop. The only part of the
// foundation that uses Qt.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <mutex>
#include <vector>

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

// The queues woken for a turn. They reach the main thread through this lock, not in the posted
// call's captures: Qt's event queue synchronises inside Qt, where ThreadSanitizer cannot see it.
struct Woken {
    std::mutex lock;
    std::vector<std::weak_ptr<MainQueueImpl>> queues;
};

Woken& woken() {
    static Woken* w = new Woken();  // lives for the process: a wake may come during exit
    return *w;
}

void runWokenTurns() {
    std::vector<std::weak_ptr<MainQueueImpl>> queues;
    {
        std::lock_guard lock(woken().lock);
        queues.swap(woken().queues);
    }
    for (const auto& weak : queues) {
        runTurn(weak);
    }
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
        {
            std::lock_guard lock(woken().lock);
            woken().queues.push_back(weak);
        }
        QMetaObject::invokeMethod(
            app, [] { runWokenTurns(); }, Qt::QueuedConnection);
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
