#pragma once

#include <memory>
#include <string>
#include <utility>

#include <QPointer>
#include <QWidget>

// Base of every content view controller. The view is made on first access of view()
// (loadView(), then viewDidLoad(), which gives it an opaque white background);
// viewWillAppear() runs each time the view is about to be shown. Controllers are held by
// std::shared_ptr; the view belongs to the controller until it is put into a window or
// another view, which then owns it. Destroying the controller writes
// "view controller has dealloc:<class>" to the console. Main thread only.
class VBM5BaseViewController : public std::enable_shared_from_this<VBM5BaseViewController> {
  public:
    VBM5BaseViewController();
    virtual ~VBM5BaseViewController();
    VBM5BaseViewController(const VBM5BaseViewController&) = delete;
    VBM5BaseViewController& operator=(const VBM5BaseViewController&) = delete;

    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    std::string className() const;

    // Makes a controller of class T; use it (rather than std::make_shared) so that the console
    // line of the destructor names T, and so that the controller is freed only where no code
    // of its widgets runs (plat::ui::disposeWhenSafe): its last reference may go inside a
    // handler of its own window.
    template <class T, class... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        std::shared_ptr<T> p(new T(std::forward<Args>(args)...),
                             [](T* c) { dispose(static_cast<VBM5BaseViewController*>(c)); });
        p->className_ = p->className();
        return p;
    }

  protected:
    // Makes the view; the default is an empty widget.
    virtual QWidget* loadView();
    virtual void viewDidLoad();
    virtual void viewWillAppear();

  private:
    // Deletes a controller made by create() when it is safe (see create()).
    static void dispose(VBM5BaseViewController* controller);

    class Watcher;
    mutable std::string className_;
    QPointer<QWidget> view_;
    QPointer<QObject> watcher_;
};
