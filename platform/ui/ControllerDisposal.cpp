#include "platform/ui/ControllerDisposal.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <utility>

namespace {

// How many reapers are freeing their controller on this thread right now: what a freed
// controller lets go of (its panes' controllers) is freed at once, since that runs from the
// loop's deferred deletes, where no widget code is on the stack.
thread_local int freeing = 0;

// Runs its function when Qt deletes it.
class Reaper : public QObject {
  public:
    explicit Reaper(std::function<void()> free) : free_(std::move(free)) {}
    ~Reaper() override {
        if (free_) {
            ++freeing;
            free_();
            --freeing;
        }
    }

  private:
    std::function<void()> free_;
};

}  // namespace

namespace plat::ui {

void disposeWhenSafe(std::function<void()> free) {
    QCoreApplication* app = QCoreApplication::instance();
    QThread* here = QThread::currentThread();
    if (freeing == 0 && app && here == app->thread() && here->loopLevel() > 0 &&
        !QCoreApplication::closingDown()) {
        (new Reaper(std::move(free)))->deleteLater();
        return;
    }
    free();
}

}  // namespace plat::ui
