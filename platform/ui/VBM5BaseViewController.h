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
    // line of the destructor names T.
    template <class T, class... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        p->className_ = p->className();
        return p;
    }

  protected:
    // Makes the view; the default is an empty widget.
    virtual QWidget* loadView();
    virtual void viewDidLoad();
    virtual void viewWillAppear();

  private:
    class Watcher;
    mutable std::string className_;
    QPointer<QWidget> view_;
    QPointer<QObject> watcher_;
};
