/*
 * Builds and tears down application contexts and keeps track of the current one. Installed
 * contexts form a chain: gCurrent points to the newest, and previous_ leads to the one before it.
 * A lookup takes gCurrent under gMutex and, when there is none, uses the fallback context, which
 * is created on first need and never joins the chain. A context remains current while its
 * singletons are destroyed, so their destructors can still reach it.
 */
#include "platform/foundation/AppContext.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/detail/Internals.h"

namespace plat {

namespace {

// Guards gCurrent and the previous_ links of the installed contexts.
std::mutex gMutex;
AppContext* gCurrent = nullptr;

}  // namespace

AppContext& fallbackContext() {
    // Never destroyed: threads may post to its main queue until the process ends.
    static AppContext* ctx = new AppContext(AppContext::Options{}, AppContext::NoInstall{});
    return *ctx;
}

namespace detail {
// Returns shared ownership, copied under the lock, so a caller can go on using the core after its
// context is gone.
std::shared_ptr<ContextCore> currentCore() {
    {
        std::lock_guard lock(gMutex);
        if (gCurrent) {
            return gCurrent->core();
        }
    }
    return fallbackContext().core();
}
}  // namespace detail

AppContext::AppContext() : AppContext(Options{}) {}

AppContext::AppContext(Options options) {
    init(std::move(options), true);
}

AppContext::AppContext(Options options, NoInstall) {
    init(std::move(options), false);
}

void AppContext::init(Options options, bool install) {
    core_ = std::make_shared<detail::ContextCore>();
    core_->virtualTime = options.mode == Mode::Virtual;
    core_->home = std::move(options.home);
    core_->creatorThread = std::this_thread::get_id();
    core_->main = std::make_shared<detail::MainQueueImpl>();
    core_->scheduler = std::make_shared<detail::Scheduler>(!core_->virtualTime);
    if (core_->virtualTime) {
        // A fixed origin keeps virtual runs reproducible; wall time starts at the real time.
        core_->virtualBase = TimePoint(std::chrono::hours(24 * 365));
        core_->wallBaseNs = std::chrono::duration_cast<Duration>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        auto creator = core_->creatorThread;
        // Captures the thread id by value. Capturing the shared core instead would make it own
        // itself through its main queue, and it would never be freed.
        core_->main->isMainThread = [creator] { return std::this_thread::get_id() == creator; };
    } else {
        detail::installQtDriver(core_->main, core_->creatorThread);
    }
    center_ = std::make_unique<NotificationCenter>();
    // Installing comes last, so other threads can find the context only once its core and
    // notification center exist.
    if (install) {
        std::lock_guard lock(gMutex);
        previous_ = gCurrent;
        gCurrent = this;
        installed_ = true;
    }
}

AppContext::~AppContext() {
    // 1. No more main-queue or delayed work: drop what is pending.
    core_->main->close();
    core_->scheduler->close();
    // 2. Singletons, newest first. A singleton's destructor may still look others up.
    {
        std::unique_lock lock(singletonMutex_);
        tearingDown_ = true;
        while (!singletons_.empty()) {
            // The holder leaves the list before its destructor runs, and the lock is released
            // meanwhile, so that destructor, or a thread it waits for, can look up the rest. With
            // A, B and C created in that order, C goes first and still finds A and B. Testing for
            // empty on each round also destroys singletons created during teardown.
            auto holder = std::move(singletons_.back().second);
            singletons_.pop_back();
            lock.unlock();
            holder.reset();
            lock.lock();
        }
    }
    // 3. Defaults (written out) and the notification center.
    defaults_.reset();
    center_.reset();
    if (installed_) {
        std::lock_guard lock(gMutex);
        if (gCurrent == this) {
            gCurrent = previous_;
        } else {
            plat::log("AppContext destroyed out of order; contexts must nest");
            // Unlink it from the chain anyway so no dangling pointer stays current.
            for (AppContext* c = gCurrent; c; c = c->previous_) {
                if (c->previous_ == this) {
                    c->previous_ = previous_;
                    break;
                }
            }
        }
    }
}

AppContext& AppContext::current() {
    {
        std::lock_guard lock(gMutex);
        if (gCurrent) {
            return *gCurrent;
        }
    }
    return fallbackContext();
}

AppContext::Mode AppContext::mode() const {
    return core_->virtualTime ? Mode::Virtual : Mode::Qt;
}

const std::string& AppContext::home() const {
    return core_->home;
}

NotificationCenter& AppContext::notificationCenter() {
    return *center_;
}

UserDefaults& AppContext::userDefaults() {
    // Created on first use, exactly once even when several threads ask together; a context that
    // never needs defaults makes none.
    std::call_once(defaultsOnce_, [this] {
        defaults_ = std::make_unique<UserDefaults>(paths::defaultsFileFor(core_->home));
    });
    return *defaults_;
}

// The caller holds singletonMutex_, as singleton() does. During teardown a miss is only logged,
// and the instance is still created.
void* AppContext::findSingleton(std::type_index t) {
    for (auto& [type, holder] : singletons_) {
        if (type == t) {
            return holder->get();
        }
    }
    if (tearingDown_) {
        plat::logf("singleton %s created while its context is being destroyed", t.name());
    }
    return nullptr;
}

// Called after T's constructor has returned. If A's constructor asks for B, B is listed first, so
// A is destroyed before the B it uses.
void AppContext::addSingleton(std::type_index t, std::unique_ptr<Holder> h) {
    singletons_.emplace_back(t, std::move(h));
}

}  // namespace plat
