#include "platform/ui/ControllerDisposal.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <utility>

namespace {

// Runs its function when Qt deletes it.
class Reaper : public QObject {
  public:
    explicit Reaper(std::function<void()> free) : free_(std::move(free)) {}
    ~Reaper() override {
        if (free_) {
            free_();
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
    if (app && here == app->thread() && here->loopLevel() > 0 && !QCoreApplication::closingDown()) {
        (new Reaper(std::move(free)))->deleteLater();
        return;
    }
    free();
}

}  // namespace plat::ui
