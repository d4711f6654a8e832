#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace plat {

namespace detail {
struct ContextCore;
}
class NotificationCenter;
class UserDefaults;

// Owns everything the application treats as process-wide: the main queue and its timers, the
// notification center, the user defaults and every singleton reached through a shared-instance
// accessor. The program builds one in main(); each test builds its own (usually through
// plat::testing::VirtualClock), so no state leaks from one test into the next.
//
// Constructing a context makes it the current one; destroying it restores the one that was
// current before (contexts nest like scopes and must be destroyed in reverse order). When no
// context was built, a process default context in Qt mode serves.
//
// Destruction: pending main-queue and delayed work is dropped, then the singletons are
// destroyed in reverse order of creation, then the user defaults (written out) and the
// notification center. Singletons that own dispatch queues wait for their work in their
// destructors.
class AppContext {
  public:
    enum class Mode {
        Qt,       // main queue runs on the Qt event loop of the main thread; real time
        Virtual,  // main queue runs when a test drives it; virtual time
    };
    struct Options {
        Mode mode = Mode::Qt;
        // Home folder for plat::paths; empty means the process's $HOME.
        std::string home;
    };

    AppContext();
    explicit AppContext(Options options);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // The current context. Thread-safe, but a context must not be destroyed while other
    // threads still use it.
    static AppContext& current();

    Mode mode() const;
    // The home folder override (empty when $HOME is used).
    const std::string& home() const;

    NotificationCenter& notificationCenter();
    UserDefaults& userDefaults();

    // The context's single instance of T, created with T's default constructor on first use
    // (T may keep its constructor private and befriend plat::AppContext). Thread-safe.
    // Shared-instance accessors are written as
    //   VBURLEntity& VBURLEntity::sharedInstance() {
    //       return plat::AppContext::current().singleton<VBURLEntity>();
    //   }
    template <class T>
    T& singleton();

    const std::shared_ptr<detail::ContextCore>& core() const { return core_; }

  private:
    struct Holder {
        virtual ~Holder() = default;
        virtual void* get() = 0;
    };
    template <class T>
    struct HolderOf final : Holder {
        std::unique_ptr<T> p;
        void* get() override { return p.get(); }
    };
    void* findSingleton(std::type_index t);
    void addSingleton(std::type_index t, std::unique_ptr<Holder> h);
    void init(Options options, bool install);
    friend AppContext& fallbackContext();
    struct NoInstall {};
    AppContext(Options options, NoInstall);

    std::shared_ptr<detail::ContextCore> core_;
    std::recursive_mutex singletonMutex_;
    std::vector<std::pair<std::type_index, std::unique_ptr<Holder>>> singletons_;
    bool tearingDown_ = false;
    std::unique_ptr<NotificationCenter> center_;
    std::once_flag defaultsOnce_;
    std::unique_ptr<UserDefaults> defaults_;
    AppContext* previous_ = nullptr;
    bool installed_ = false;
};

template <class T>
T& AppContext::singleton() {
    std::lock_guard lock(singletonMutex_);
    if (void* p = findSingleton(typeid(T))) {
        return *static_cast<T*>(p);
    }
    auto h = std::make_unique<HolderOf<T>>();
    h->p.reset(new T());
    T& ref = *h->p;
    addSingleton(typeid(T), std::move(h));
    return ref;
}

}  // namespace plat
