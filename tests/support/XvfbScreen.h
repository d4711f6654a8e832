#pragma once
// Qt windows on a private X server: the suite's Xvfb, and the screen's pixels under a window.
// For GoogleTest suites of Qt screen tests; main thread only.

#include <QImage>
#include <string>

class QWidget;

namespace vbtest {

// Starts a private Xvfb with one screen of `screen` ("1024x768x24"), points Qt at it (DISPLAY,
// the xcb platform) and makes the application. False, with nothing started, when Xvfb is not
// installed or did not start. One per process; stopXvfbScreen() ends it.
bool startXvfbScreen(const char* screen);
void stopXvfbScreen();
bool xvfbScreenRunning();

// Lets the X server map and paint (real time, bounded by ms).
void paintFor(int ms = 300);

// The screen's pixels under a window's top-level window (and whatever lies over it, sheets
// included), once it is exposed and painted; kept as <build>/artifacts/xvfb_<name>.png.
QImage grabScreen(QWidget* window, const std::string& name);

// Sampled pixels (every 4th row and column) that are not the bare black screen: the window
// really is on the screen.
int painted(const QImage& image);

}  // namespace vbtest
