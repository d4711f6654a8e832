#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>

#include "platform/ui/VBM5BaseViewController.h"
#include "transfer/VBM5TransmitController.h"

class QLabel;
class VBM5TransmitHeader;
class VBM5TransmitSubHeader;
class VBM5TransmitView;
namespace plat {
class SystemShutdown;
}

// The outline of the transfer list: four sections, each a title line (24 points), a strip
// (60 points) and its rows (60 points each). Nothing is selectable. Row views exist only for
// the lines in sight and are reused while scrolling; the four titles and four strips are kept.
// Main thread only.
class VBM5TransmitOutlineView : public QAbstractScrollArea {
  public:
    struct Line {
        enum Kind { Header, SubHeader, Row } kind;
        int section;
        VBM5TransmitModelPtr model;  // rows
        int y;
        int height;
    };
    explicit VBM5TransmitOutlineView(QWidget* parent = nullptr);

    const std::vector<Line>& lines() const { return lines_; }
    int contentHeight() const { return contentHeight_; }
    // The row views alive now (for the benchmark and tests).
    size_t rowViewCount() const { return pool_.size(); }
    std::vector<VBM5TransmitView*> visibleRowViews() const;
    VBM5TransmitHeader* header(int section) const { return headers_[section]; }
    VBM5TransmitSubHeader* subHeader(int section) const { return subs_[section]; }

    // Set by the list controller.
    std::function<std::shared_ptr<VBM5TransmitRow>(const VBM5TransmitModelPtr&)> rowFor;
    std::function<void(int section)> onHeaderClick;

    void setLines(std::vector<Line> lines);
    // Brings the row lines up to `rows` (one list per section; null for a section shown without
    // rows) where the title and strip lines stay as they are. A section keeps the lines of the
    // rows it still starts with and gets new lines for the rest only, so a list growing at its
    // end costs its new rows, not all of them.
    void updateRows(const std::array<const std::vector<VBM5TransmitModelPtr>*, 4>& rows);
    // Empty storage (the lines set before this last time) to build the next lines in: a list
    // of thousands of rows is not allocated afresh at each reload.
    std::vector<Line> takeSpareLines() { return std::move(spare_); }
    void layoutVisible();

  protected:
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateScrollBar();

    std::vector<Line> lines_;
    std::vector<Line> spare_;
    int contentHeight_ = 0;
    std::array<VBM5TransmitHeader*, 4> headers_{};
    std::array<VBM5TransmitSubHeader*, 4> subs_{};
    std::vector<VBM5TransmitView*> pool_;
    size_t used_ = 0;
};

// The transfer list "网络传输" of the main window: the queue (VBM5TransmitController) built from
// the stored records when the view loads, shown through the outline. Questions of the queue and
// of the rows (cancel all, remove) are sheets on the list's window. Main thread only.
class VBM5TransmitViewController : public VBM5BaseViewController {
  public:
    explicit VBM5TransmitViewController(std::shared_ptr<plat::SystemShutdown> shutdown = nullptr);
    ~VBM5TransmitViewController() override;

    VBM5TransmitController* controller() const { return controller_.get(); }
    bool isCollapsed(int section) const { return collapsed_[section]; }
    // Folds or unfolds a section's title line where the rules allow it (a completed section
    // always; a section in progress only while its list is empty).
    void toggleSection(int section);
    void reloadData();

    QLabel* titleField = nullptr;
    VBM5TransmitOutlineView* outlineView = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    // Each show draws the rows again from what is known now (the box's disks among it).
    void viewWillAppear() override;

  private:
    void configureSubHeader(int section);
    std::shared_ptr<VBM5TransmitRow> rowFor(const VBM5TransmitModelPtr& model);

    std::shared_ptr<plat::SystemShutdown> shutdown_;
    std::unique_ptr<VBM5TransmitController> controller_;
    std::array<bool, 4> collapsed_{};
    std::array<bool, 4> dirtySections_{};
    // The folding the outline's lines were built with; lines built from scratch only when it
    // changes, rows otherwise brought up to date in place.
    std::optional<std::array<bool, 4>> linesCollapsed_;
    bool reloadPending_ = false;
    struct CompletedRow {
        std::weak_ptr<VBM5TransmitModel> model;
        std::shared_ptr<VBM5TransmitRow> row;
        uint64_t disks = 0;  // the disk list it was drawn with (an upload names its disk)
    };
    std::map<VBM5TransmitModel*, CompletedRow> completedRows_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
