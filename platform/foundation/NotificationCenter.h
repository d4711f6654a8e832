#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Dict.h"

namespace plat {

// One posted notification: its name, an optional object (the sender, or a value such as a
// Dict) and the dictionary of arguments.
struct Notification {
    std::string name;
    std::any object;
    Dict userInfo;
};

class NotificationCenter;

// Keeps one observer registered; destroying or reset()ting it removes the observer. Once
// reset() returns, the observer never runs again; if it was running on another thread at that
// moment, reset() waits for that call to finish (a call on the resetting thread itself, i.e.
// from inside the observer, is not waited for). Movable, not copyable.
class ObserverToken {
  public:
    ObserverToken() = default;
    ~ObserverToken();
    ObserverToken(ObserverToken&& o) noexcept;
    ObserverToken& operator=(ObserverToken&& o) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;

    void reset();
    bool active() const;

    struct Entry;
    explicit ObserverToken(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}

  private:
    std::shared_ptr<Entry> entry_;
};

// Named in-process notifications. post() calls every observer of the name synchronously, on
// the posting thread, in the order they were added, before it returns. Observers added or
// removed during a post take effect for the next post, except that a removed observer is
// never called after its removal. Thread-safe.
class NotificationCenter {
  public:
    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The current application context's center.
    static NotificationCenter& defaultCenter();

    void post(const std::string& name, std::any object = {}, Dict userInfo = {});

    using Observer = std::function<void(const Notification&)>;
    [[nodiscard]] ObserverToken addObserver(const std::string& name, Observer observer);

    // Number of observers registered for `name` (for tests and diagnostics).
    size_t observerCount(const std::string& name) const;

    // Entries of the observer table looked at by removals so far, a measure of their work (for
    // tests and diagnostics): one per removal, however many observers share the name.
    uint64_t removalSteps() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace plat
