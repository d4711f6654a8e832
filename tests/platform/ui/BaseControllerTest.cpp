#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"
#include "platform/ui/testing/UiTesting.h"

class SampleViewController : public VBM5BaseViewController {
  public:
    int appeared = 0;

  protected:
    QWidget* loadView() override {
        auto* v = new QWidget;
        v->resize(200, 100);
        new QLabel("内容", v);
        return v;
    }
    void viewWillAppear() override { ++appeared; }
};

class SampleWindowController : public VBM5BaseWindowController {
  public:
    int loaded = 0;

  protected:
    void windowDidLoad() override { ++loaded; }
};

namespace {

class BaseControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    plat::testing::VirtualClock clock;
};

}  // namespace

TEST_F(BaseControllerTest, WindowLoadsOnceOnFirstAccessAndDeallocNamesTheClass) {
    plat::testing::LogCapture log;
    {
        auto wc = VBM5BaseWindowController::create<SampleWindowController>();
        EXPECT_FALSE(wc->isWindowLoaded());
        QWidget* w = wc->window();
        EXPECT_EQ(wc->window(), w);
        EXPECT_EQ(wc->loaded, 1);
        EXPECT_TRUE(w->isWindow());
        wc->showWindow();
        EXPECT_TRUE(w->isVisible());
        wc->orderOut();
        EXPECT_FALSE(w->isVisible());
    }
    EXPECT_TRUE(log.contains("window controller has dealloc:SampleWindowController"));
    {
        auto plain = std::make_shared<SampleWindowController>();  // name taken at first use
        plain->window();
    }
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("dealloc:SampleWindowController") !=
                                       std::string::npos;
                            }),
              2);
}

TEST_F(BaseControllerTest, ClosingPostsTheWillCloseNoticeWithTheController) {
    auto wc = VBM5BaseWindowController::create<SampleWindowController>();
    std::vector<VBM5BaseWindowController*> closed;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        plat::ui::kWindowWillCloseNotification, [&](const plat::Notification& n) {
            closed.push_back(std::any_cast<VBM5BaseWindowController*>(n.object));
        });
    wc->close();  // never loaded: nothing to close
    EXPECT_TRUE(closed.empty());
    wc->showWindow();
    wc->close();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], wc.get());
    EXPECT_FALSE(wc->window()->isVisible());
    // The user closing the window does the same.
    wc->showWindow();
    wc->window()->close();
    EXPECT_EQ(closed.size(), 2u);
}

TEST_F(BaseControllerTest, ViewIsWhiteAppearsOnShowAndGoesWithItsWindow) {
    plat::testing::LogCapture log;
    auto vc = VBM5BaseViewController::create<SampleViewController>();
    QWidget* v = vc->view();
    EXPECT_TRUE(v->autoFillBackground());
    EXPECT_EQ(v->palette().color(QPalette::Window), QColor(Qt::white));
    {
        auto wc = VBM5BaseWindowController::create<SampleWindowController>();
        wc->setContentViewController(vc);
        vc.reset();  // the window controller keeps it
        wc->showWindow();
        EXPECT_EQ(wc->contentViewController()->view()->parentWidget(), wc->window());
        EXPECT_EQ(static_cast<SampleViewController*>(wc->contentViewController().get())->appeared,
                  1);
        plat::ui::testing::saveArtifact(wc->window(), "base_window_with_view");
    }
    EXPECT_TRUE(log.contains("view controller has dealloc:SampleViewController"));
    // A view never put anywhere is deleted with its controller.
    auto lone = VBM5BaseViewController::create<SampleViewController>();
    QPointer<QWidget> loneView = lone->view();
    lone.reset();
    EXPECT_TRUE(loneView.isNull());
}

// The last reference to a controller often goes inside a handler of its own window (a menu
// item that leads back to the login window): while the event loop runs, the controller, its
// window and its menus stay until control is back in the loop, so the handler's toolkit code
// never runs on freed widgets; outside a running loop it goes at once.
TEST_F(BaseControllerTest, ControllerReleasedInsideItsOwnHandlerGoesOnceBackInTheLoop) {
    plat::testing::LogCapture log;
    auto wc = VBM5BaseWindowController::create<SampleWindowController>();
    auto vc = VBM5BaseViewController::create<SampleViewController>();
    wc->setContentViewController(vc);
    vc.reset();
    QPointer<QWidget> window = wc->window();
    auto* menu = new QMenu(window);
    QAction* item = menu->addAction("切换账号");
    bool aliveAfterRelease = false;
    bool aliveWhenHandlerReturned = false;
    QObject::connect(item, &QAction::triggered, menu, [&] {
        wc.reset();  // the last reference, inside the menu's own signal
        aliveAfterRelease = !window.isNull();
    });
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        item->trigger();
        // As the toolkit's menu code does after a handler: it touches its menu and item.
        item->setText("切换账号");
        aliveWhenHandlerReturned = !window.isNull();
        QTimer::singleShot(0, &loop, [&] { loop.quit(); });
    });
    loop.exec();
    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_TRUE(aliveWhenHandlerReturned);
    EXPECT_TRUE(window.isNull()) << "freed once back in the loop";
    EXPECT_TRUE(log.contains("window controller has dealloc:SampleWindowController"));
    EXPECT_TRUE(log.contains("view controller has dealloc:SampleViewController"));
}
