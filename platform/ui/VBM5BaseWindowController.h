#pragma once

#include <memory>
#include <string>
#include <utility>

#include <QPointer>
#include <QWidget>

class VBM5BaseViewController;

namespace plat::ui {

// Posted on the default notification center when a window of a VBM5BaseWindowController is
// about to close (by the user or by close()), before it hides. Object: the controller
// (VBM5BaseWindowController*); userInfo empty. Controllers that keep a child window's
// controller drop it when they see it.
inline constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

// The demangled name of a dynamic type, for console lines ("VBIPLoginWindowController").
std::string demangledName(const char* mangled);

}  // namespace plat::ui

// Base of every window controller. A controller owns one top-level window, made on first
// access of window() (loadWindow(), then windowDidLoad()); controllers are held by
// std::shared_ptr. Destroying the controller closes and deletes its window and writes
// "window controller has dealloc:<class>" to the console. Main thread only.
class VBM5BaseWindowController : public std::enable_shared_from_this<VBM5BaseWindowController> {
  public:
    VBM5BaseWindowController();
    virtual ~VBM5BaseWindowController();
    VBM5BaseWindowController(const VBM5BaseWindowController&) = delete;
    VBM5BaseWindowController& operator=(const VBM5BaseWindowController&) = delete;

    // The window, loaded on first access.
    QWidget* window();
    bool isWindowLoaded() const { return !window_.isNull(); }

    // Loads, shows, brings to the front and makes it the key window.
    void showWindow();
    // Shows and brings to the front without making it key.
    void orderFront();
    // Hides without closing.
    void orderOut();
    // Closes the window: the will-close notice goes out, then the window hides.
    void close();
    // True while close() runs: the window closes because the program asked, not the user.
    bool isClosingByProgram() const { return closingByProgram_; }

    // Puts a content controller's view into the window (kept as long as this controller).
    void setContentViewController(std::shared_ptr<VBM5BaseViewController> vc);
    const std::shared_ptr<VBM5BaseViewController>& contentViewController() const {
        return content_;
    }

    // The class name of the controller ("VBIPLoginWindowController").
    std::string className() const;

    // Makes a controller of class T; use it (rather than std::make_shared) so that the console
    // line of the destructor names T, and so that the controller is freed only where no code
    // of its widgets runs (plat::ui::disposeWhenSafe): its last reference may go inside a
    // handler of its own window.
    template <class T, class... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        std::shared_ptr<T> p(new T(std::forward<Args>(args)...),
                             [](T* c) { dispose(static_cast<VBM5BaseWindowController*>(c)); });
        p->className_ = p->className();
        return p;
    }

  protected:
    // Makes the window; the default is an empty top-level window.
    virtual QWidget* loadWindow();
    // Called once the window exists.
    virtual void windowDidLoad();

  private:
    // Deletes a controller made by create() when it is safe (see create()).
    static void dispose(VBM5BaseWindowController* controller);

    class Watcher;
    mutable std::string className_;
    QPointer<QWidget> window_;
    Watcher* watcher_ = nullptr;
    bool closingByProgram_ = false;
    std::shared_ptr<VBM5BaseViewController> content_;
};
