// Runs the main queue of a real-time context on Qt's event loop. The only part of the
// foundation that uses Qt.

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <thread>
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

// The running application as the wake-ups see it: set when it starts and cleared as it begins
// to go away, before it drops the calls posted to it. Reading QCoreApplication::instance() on
// another thread would race with its destruction: a call posted to an application after it
// dropped its posted calls stays in the main thread's event queue, naming a dead object.
struct Application {
    std::mutex lock;
    QCoreApplication* app = nullptr;
    std::thread::id thread;  // the thread that created it, the one its event loop runs on
};

Application& application() {
    static Application* a = new Application();  // lives for the process, like `woken`
    return *a;
}

void applicationGoingAway() {
    std::lock_guard lock(application().lock);
    application().app = nullptr;
}

}  // namespace

void installQtDriver(const std::shared_ptr<MainQueueImpl>& main, std::thread::id creator) {
    std::weak_ptr<MainQueueImpl> weak = main;
    main->setWake([weak] {
        // Posting under the application's lock: once the application has begun to go away no
        // call is posted to it, and the calls posted before are dropped with it.
        std::lock_guard held(application().lock);
        if (!application().app) {
            // No event loop: forget the wake-up so the next post (or the next application's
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
            application().app, [] { runWokenTurns(); }, Qt::QueuedConnection);
    });
    main->isMainThread = [creator] {
        std::lock_guard held(application().lock);
        if (application().app) {
            return std::this_thread::get_id() == application().thread;
        }
        return std::this_thread::get_id() == creator;
    };
}

namespace {

// Runs in every application's constructor, on its thread. Work posted before the application
// existed runs once it does; a wake-up posted to an earlier application that went away is lost,
// so the queue is woken afresh.
void mainQueueApplicationStarted() {
    {
        std::lock_guard lock(application().lock);
        application().app = QCoreApplication::instance();
        application().thread = std::this_thread::get_id();
    }
    qAddPostRoutine(applicationGoingAway);
    auto& main = currentCore()->main;
    main->turnStarted();
    main->wakeIfPending();
}

}  // namespace

}  // namespace plat::detail

namespace {
void vbMainQueueStartupHook() {
    plat::detail::mainQueueApplicationStarted();
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(vbMainQueueStartupHook)
