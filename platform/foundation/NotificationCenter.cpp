#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

namespace plat {

namespace {
// Observers by name; equal names keep the order they were added in.
using ObserverTable = std::multimap<std::string, std::shared_ptr<ObserverToken::Entry>>;
}  // namespace

struct ObserverToken::Entry {
    std::string name;
    NotificationCenter::Observer fn;
    std::weak_ptr<NotificationCenter::Shared> center;

    // Where the entry sits in its center's table, so removing it costs no search (a search
    // through every observer of the name made ending thousands of observers quadratic).
    // Guarded by the center's mutex; the iterator is valid while `listed`.
    ObserverTable::iterator position;
    bool listed = false;

    // Guards active and callers.
    std::mutex mutex;
    std::condition_variable idle;
    bool active = true;
    std::vector<std::thread::id> callers;  // threads currently inside fn

    // Calls fn unless removed; false when removed.
    void call(const Notification& n) {
        {
            std::lock_guard lock(mutex);
            if (!active) {
                return;
            }
            callers.push_back(std::this_thread::get_id());
        }
        try {
            fn(n);
        } catch (const std::exception& e) {
            plat::logf("observer of %s threw: %s", n.name.c_str(), e.what());
        } catch (...) {
            plat::logf("observer of %s threw", n.name.c_str());
        }
        std::lock_guard lock(mutex);
        auto it = std::find(callers.begin(), callers.end(), std::this_thread::get_id());
        if (it != callers.end()) {
            callers.erase(it);
        }
        idle.notify_all();
    }

    // Deactivates; waits for calls running on other threads.
    void deactivate() {
        std::unique_lock lock(mutex);
        active = false;
        auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::all_of(callers.begin(), callers.end(),
                               [&](std::thread::id t) { return t == self; });
        });
    }
};

struct NotificationCenter::Shared {
    mutable std::mutex mutex;
    ObserverTable observers;
    uint64_t removalSteps = 0;

    void remove(const std::shared_ptr<ObserverToken::Entry>& e) {
        std::lock_guard lock(mutex);
        if (e->listed) {
            e->listed = false;
            ++removalSteps;
            observers.erase(e->position);
        }
    }
};

// --- ObserverToken --------------------------------------------------------------------------

ObserverToken::~ObserverToken() {
    reset();
}

ObserverToken::ObserverToken(ObserverToken&& o) noexcept : entry_(std::move(o.entry_)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& o) noexcept {
    if (this != &o) {
        reset();
        entry_ = std::move(o.entry_);
    }
    return *this;
}

void ObserverToken::reset() {
    auto e = std::move(entry_);
    entry_.reset();
    if (!e) {
        return;
    }
    e->deactivate();
    if (auto c = e->center.lock()) {
        c->remove(e);
    }
    // The observer function (and what it captured) is released with the last reference: here,
    // or after a post in progress on this thread finishes with it.
}

bool ObserverToken::active() const {
    if (!entry_) {
        return false;
    }
    std::lock_guard lock(entry_->mutex);
    return entry_->active;
}

// --- NotificationCenter ---------------------------------------------------------------------

NotificationCenter::NotificationCenter() : shared_(std::make_shared<Shared>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    return AppContext::current().notificationCenter();
}

void NotificationCenter::post(const std::string& name, std::any object, Dict userInfo) {
    std::vector<std::shared_ptr<ObserverToken::Entry>> targets;
    {
        std::lock_guard lock(shared_->mutex);
        auto range = shared_->observers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            targets.push_back(it->second);
        }
    }
    if (targets.empty()) {
        return;
    }
    Notification n{name, std::move(object), std::move(userInfo)};
    for (auto& e : targets) {
        e->call(n);
    }
}

ObserverToken NotificationCenter::addObserver(const std::string& name, Observer observer) {
    auto e = std::make_shared<ObserverToken::Entry>();
    e->name = name;
    e->fn = std::move(observer);
    e->center = shared_;
    std::lock_guard lock(shared_->mutex);
    // multimap keeps equal keys in insertion order, so observers run in the order added.
    e->position = shared_->observers.emplace(name, e);
    e->listed = true;
    return ObserverToken(e);
}

size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->observers.count(name);
}

uint64_t NotificationCenter::removalSteps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->removalSteps;
}

}  // namespace plat
