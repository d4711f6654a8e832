#pragma once

#include <QTableView>

#include "browser/ui/VBBrowserViewEvents.h"

// The list of a browser (both browsers use this class): a table of the rows' name, date, kind
// and size that takes files dropped from the file manager, turns keys into the browser's
// operation codes and reports modifier changes (VBBrowserViewEvents). Main thread only.
class VBM5MySpaceTableView : public QTableView {
  public:
    explicit VBM5MySpaceTableView(QWidget* parent = nullptr);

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
