#pragma once

#include <QListView>

#include "browser/ui/VBBrowserViewEvents.h"

// The grid of a browser (both browsers use this class): items of 96 x 80 points laid out in
// lines (insets top 24, left 16, bottom 32, right 24; 32 points between items, 20 between
// lines) that takes files dropped from the file manager, turns keys into the browser's
// operation codes and reports modifier changes (VBBrowserViewEvents). Main thread only.
class VBM5MySpaceCollectionView : public QListView {
  public:
    static constexpr int kInterItem = 32;
    static constexpr int kLineSpacing = 20;

    explicit VBM5MySpaceCollectionView(QWidget* parent = nullptr);

    VBBrowserViewEvents& events() { return events_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override { events_.keyPress(event); }
    void keyReleaseEvent(QKeyEvent* event) override { events_.keyRelease(event); }
    void dragEnterEvent(QDragEnterEvent* event) override { events_.dragEnter(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { events_.dragMove(event); }
    void dragLeaveEvent(QDragLeaveEvent* event) override { events_.dragLeave(event); }
    void paintEvent(QPaintEvent* event) override;
    void dropEvent(QDropEvent* event) override { events_.drop(event); }

  private:
    VBBrowserViewEvents events_;
};
