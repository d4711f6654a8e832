#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPalette>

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
