/*
 * Keeps at most one Xvfb child per process, remembered by its pid, and reads back what Qt widgets
 * look like on its screen. Starting launches the server, points the environment at it and only
 * then makes the Qt application. A capture waits for exposure, runs the event loop for a while and
 * grabs the screen's pixels, which the sampling counter can then check for content.
 */
#include "tests/support/XvfbScreen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "platform/ui/testing/UiTesting.h"
#include "tests/support/Xvfb.h"

namespace vbtest {

namespace {
pid_t gXvfb = -1;
}  // namespace

bool startXvfbScreen(const char* screen) {
    if (gXvfb > 0) {
        return true;
    }
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        return false;
    }
    int display = -1;
    if (!startXvfb(screen, gXvfb, display)) {
        // The pid is written as soon as the child is forked, even when the start then fails, so it
        // is reset here; otherwise a stopped server would count as running.
        gXvfb = -1;
        return false;
    }
    // Qt picks its platform and display when the application is constructed, so the environment
    // must be complete before ensureApplication().
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    plat::ui::testing::ensureApplication();
    return true;
}

void stopXvfbScreen() {
    if (gXvfb > 0) {
        kill(gXvfb, SIGTERM);
        waitpid(gXvfb, nullptr, 0);
        gXvfb = -1;
    }
}

bool xvfbScreenRunning() {
    return gXvfb > 0;
}

void paintFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qSleep(10);
    }
}

QImage grabScreen(QWidget* window, const std::string& name) {
    QWidget* top = window->window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(top, 5000)) << name;
    paintFor();
    const QRect r = top->frameGeometry();
    QImage img = QGuiApplication::primaryScreen()
                     ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                     .toImage();
    const std::string dir = plat::ui::testing::artifactsDir();
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(img.save(QString::fromStdString(dir + "/xvfb_" + name + ".png"))) << name;
    return img;
}

int painted(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            // The mask drops the alpha byte: opaque black reads as 0xff000000 and would otherwise
            // count as painted.
            n += (image.pixel(x, y) & 0xffffff) != 0;
        }
    }
    return n;
}

}  // namespace vbtest
