/*
 * Shows the transfer queue as one scrolling list of four sections, of which 0 and 1 are in
 * progress and 2 and 3 completed. The outline keeps a flat vector of lines with their vertical
 * positions and gives widgets only to those in sight, taking row views from a reused pool. The
 * controller creates the queue in viewDidLoad(), gathers its change notices into one later pass on
 * the main queue, and passes the rows on in reloadData(). That goes through updateRows() while the
 * same sections are folded, and through setLines() otherwise. Since reloadData() uses the queue
 * without a check, viewDidLoad() has to come first.
 */
#include "transfer/ui/VBM5TransmitViewController.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/foundation/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "session/VBM5DeviceEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "transfer/ui/VBM5TransmitHeader.h"
#include "transfer/ui/VBM5TransmitSubHeader.h"
#include "transfer/ui/VBM5TransmitView.h"

// --- outline ---

VBM5TransmitOutlineView::VBM5TransmitOutlineView(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName("outlineView");
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(20);
    viewport()->setAutoFillBackground(true);
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(p);
    // Titles and strips exist once per section for the life of the outline and are only moved,
    // shown or hidden; unlike row views they are not pooled. They start hidden until
    // layoutVisible() finds their line in sight.
    for (int s = 0; s < 4; ++s) {
        headers_[s] = new VBM5TransmitHeader(viewport());
        headers_[s]->onClick = [this, s] {
            if (onHeaderClick) {
                onHeaderClick(s);
            }
        };
        subs_[s] = new VBM5TransmitSubHeader(viewport());
        headers_[s]->hide();
        subs_[s]->hide();
    }
}

// Replaces all lines and computes their positions, so callers may pass 0 for y. The old vector is
// emptied but kept in spare_, which releases its models while its storage stays available for the
// next rebuild.
void VBM5TransmitOutlineView::setLines(std::vector<Line> lines) {
    spare_ = std::move(lines_);
    spare_.clear();
    lines_ = std::move(lines);
    int y = 0;
    for (auto& l : lines_) {
        l.y = y;
        y += l.height;
    }
    contentHeight_ = y;
    updateScrollBar();
    layoutVisible();
}

// Changes only row lines, leaving titles and strips as they are, so it suits only a call in which
// no section was folded or opened since setLines(). A null entry means the section shows no rows.
// The search goes by section and kind, never by y, so positions may be stale until the loop is
// done.
void VBM5TransmitOutlineView::updateRows(
    const std::array<const std::vector<VBM5TransmitModelPtr>*, 4>& rows) {
    std::optional<size_t> firstChanged;
    for (int s = 0; s < 4; ++s) {
        // Lines go by section, and in a section title, strip, rows: the section's row lines
        // are found by that order.
        using Key = std::pair<int, int>;
        const Key rowsOf{s, Line::Row};
        const auto key = [](const Line& l) { return Key{l.section, l.kind}; };
        // Searched anew for each section, because an insertion or removal in an earlier one shifts
        // the lines and invalidates iterators.
        const auto begin =
            std::lower_bound(lines_.begin(), lines_.end(), rowsOf,
                             [&key](const Line& l, const Key& k) { return key(l) < k; });
        const auto end =
            std::upper_bound(begin, lines_.end(), rowsOf,
                             [&key](const Key& k, const Line& l) { return k < key(l); });
        static const std::vector<VBM5TransmitModelPtr> none;
        const auto& want = rows[s] ? *rows[s] : none;
        // The rows the section still starts with keep their lines.
        size_t kept = 0;
        const size_t had = static_cast<size_t>(end - begin);
        // Compares model pointers, not contents. Rows added at the end, the usual case in a burst,
        // keep the whole old part: from A, B to A, B, C, kept is 2 and one line is inserted.
        while (kept < had && kept < want.size() && begin[long(kept)].model == want[kept]) {
            ++kept;
        }
        if (kept == had && kept == want.size()) {
            continue;
        }
        const auto from = begin - lines_.begin() + long(kept);
        const auto oldEnd = end - lines_.begin();
        firstChanged = std::min(firstChanged.value_or(size_t(from)), size_t(from));
        // Overwrite what overlaps, then insert or erase the difference.
        const size_t overlap = std::min(had, want.size()) - kept;
        for (size_t i = 0; i < overlap; ++i) {
            lines_[size_t(from) + i].model = want[kept + i];
        }
        const auto at = lines_.begin() + from + long(overlap);
        if (want.size() > had) {
            std::vector<Line> added;
            added.reserve(want.size() - had);
            for (size_t i = had; i < want.size(); ++i) {
                added.push_back({Line::Row, s, want[i], 0, VBM5TransmitView::kHeight});
            }
            lines_.insert(at, std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
        } else if (want.size() < had) {
            lines_.erase(at, lines_.begin() + oldEnd);
        }
    }
    if (!firstChanged) {
        layoutVisible();  // rows in sight draw what is known now
        return;
    }
    const size_t first = *firstChanged;
    // Lines before the first change keep their positions, so the sum resumes at the bottom of the
    // line above it. If the last rows were removed, first equals the number of lines and y is
    // already the total height.
    int y = first == 0 ? 0 : lines_[first - 1].y + lines_[first - 1].height;
    for (size_t i = first; i < lines_.size(); ++i) {
        lines_[i].y = y;
        y += lines_[i].height;
    }
    contentHeight_ = y;
    updateScrollBar();
    layoutVisible();
}

void VBM5TransmitOutlineView::updateScrollBar() {
    const int page = viewport()->height();
    verticalScrollBar()->setPageStep(page);
    // The range ends where the last page begins: 1000 points of content in a viewport of 400
    // scroll from 0 to 600. Content shorter than the viewport gives 0, not a negative limit.
    verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - page));
}

// Moves no pixels; the widgets are placed again from the scroll bar's value.
void VBM5TransmitOutlineView::scrollContentsBy(int, int) {
    layoutVisible();
}

void VBM5TransmitOutlineView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBar();
    layoutVisible();
}

// The pool's first used_ views are those placed by the last layout; the ones after them are hidden
// and may still hold old rows.
std::vector<VBM5TransmitView*> VBM5TransmitOutlineView::visibleRowViews() const {
    return {pool_.begin(), pool_.begin() + static_cast<long>(used_)};
}

// Gives widgets to the lines that cross the viewport and hides the rest. It relies on lines_ being
// ordered by y without gaps, which setLines() and updateRows() both leave behind.
void VBM5TransmitOutlineView::layoutVisible() {
    const int top = verticalScrollBar()->value();
    const int height = viewport()->height();
    const int width = viewport()->width();
    std::array<bool, 4> headerShown{}, subShown{};
    // The first line in sight, by its position.
    auto first = std::upper_bound(lines_.begin(), lines_.end(), top,
                                  [](int v, const Line& l) { return v < l.y + l.height; });
    size_t used = 0;
    for (auto it = first; it != lines_.end() && it->y < top + height; ++it) {
        const QRect r(0, it->y - top, width, it->height);
        if (it->kind == Line::Header) {
            headers_[it->section]->setGeometry(r);
            headerShown[it->section] = true;
        } else if (it->kind == Line::SubHeader) {
            subs_[it->section]->setGeometry(r);
            subShown[it->section] = true;
        } else {
            // The pool grows only when more rows are in sight than ever before, so its size
            // follows the height of the viewport and not the length of the list.
            if (used == pool_.size()) {
                pool_.push_back(new VBM5TransmitView(viewport()));
            }
            VBM5TransmitView* v = pool_[used++];
            if (rowFor) {
                auto row = rowFor(it->model);
                // Rows are matched to views by order in sight, so scrolling by one row rebinds the
                // views. An unchanged row is left alone, which saves a needless setRow() and its
                // refresh.
                if (row != v->row()) {
                    v->setRow(std::move(row));
                }
            }
            v->setGeometry(r);
            v->show();
        }
    }
    for (size_t i = used; i < pool_.size(); ++i) {
        pool_[i]->hide();
    }
    used_ = used;
    for (int s = 0; s < 4; ++s) {
        headers_[s]->setVisible(headerShown[s]);
        subs_[s]->setVisible(subShown[s]);
    }
}

// --- list controller ---

namespace {

// Calls back when the watched view is brought to the front among its siblings (the main
// window's side bar raises its panes; they are never hidden).
class RaiseWatcher : public QObject {
  public:
    RaiseWatcher(QObject* parent, std::function<void()> raised)
        : QObject(parent), raised_(std::move(raised)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ZOrderChange) {
            raised_();
        }
        // The event is only observed; returning true would keep it from the view.
        return false;
    }

  private:
    std::function<void()> raised_;
};

}  // namespace

VBM5TransmitViewController::VBM5TransmitViewController(
    std::shared_ptr<plat::SystemShutdown> shutdown)
    : shutdown_(std::move(shutdown)) {}

VBM5TransmitViewController::~VBM5TransmitViewController() {
    *alive_ = false;
    // The queue is a member and is destroyed after this body, so its callbacks into this object
    // are taken away first. It is null if the view was never loaded.
    if (controller_) {
        controller_->setChangeHandler(nullptr);
        controller_->setBusyHandler(nullptr);
        controller_->setConfirmHook(nullptr);
    }
}

QWidget* VBM5TransmitViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5TransmitViewController");
    v->resize(760, 560);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    titleField = new QLabel(v);
    titleField->setObjectName("titleField");
    titleField->setFixedHeight(44);
    titleField->setContentsMargins(16, 0, 0, 0);
    titleField->setStyleSheet("color: rgb(34,34,34); font-size: 16px; font-weight: bold;");
    outlineView = new VBM5TransmitOutlineView(v);
    col->addWidget(titleField);
    // The stretch of 1 gives the outline all the height that the fixed title leaves.
    col->addWidget(outlineView, 1);
    return v;
}

void VBM5TransmitViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    // The queue registers its notifications and builds the sections from the stored records.
    controller_ = std::make_unique<VBM5TransmitController>(shutdown_);
    titleField->setText(QString::fromUtf8("网络传输"));
    std::weak_ptr<bool> alive = alive_;
    controller_->setConfirmHook([this, alive](const std::string& informative,
                                              std::function<void(bool)> answer) {
        if (!alive.lock()) {
            return;
        }
        plat::ui::Alert a;
        a.messageText = "提醒";
        a.informativeText = informative;
        a.style = plat::ui::AlertStyle::Warning;
        // Cancel-all asks "确定"/"取消"; a row's removal "是"/"否".
        const bool cancelAll = informative.rfind("是否取消所有", 0) == 0;
        a.buttons = cancelAll ? std::vector<std::string>{"确定", "取消"}
                              : std::vector<std::string>{"是", "否"};
        // The first button is the confirming one in both sets, so button 0 answers true and any
        // other index false. Keep that order when changing the texts.
        plat::ui::beginSheet(a, view()->window(), [answer](int button) { answer(button == 0); });
    });
    controller_->setChangeHandler([this, alive](int section) {
        if (!alive.lock()) {
            return;
        }
        // The queue may still be changing its lists (a row it is adding gets its behaviour
        // right after the notice): show the outcome once it is done.
        if (section >= 0 && section < 4) {
            dirtySections_[section] = true;
        }
        if (reloadPending_) {
            return;
        }
        // Only the first notice posts a pass. Notices for sections 0, 0 and 1 before the main
        // queue runs give one pass that configures strips 0 and 1 once each and reloads once.
        reloadPending_ = true;
        plat::mainQueue().async([this, alive] {
            if (!alive.lock()) {
                return;
            }
            // Cleared before the work, so a notice that arrives during this pass posts another one
            // instead of being lost.
            reloadPending_ = false;
            for (int s = 0; s < 4; ++s) {
                if (dirtySections_[s]) {
                    dirtySections_[s] = false;
                    configureSubHeader(s);
                }
            }
            reloadData();
        });
    });
    // The shared busy indicator, over the outline or the whole list; taken away only when it
    // is this list's.
    controller_->setBusyHandler([this, alive](double seconds, bool overOutline) {
        // Showing and hiding both go through the main queue and so keep their order. Here seconds
        // only tells show from hide: above 0 shows the indicator, anything else takes it away.
        plat::mainQueue().async([this, alive, seconds, overOutline] {
            if (!alive.lock()) {
                return;
            }
            if (seconds > 0) {
                KKProgressHUD::showStatus("", overOutline ? outlineView : view());
                return;
            }
            const KKProgressHUD* hud = KKProgressHUD::existingInstance();
            if (hud && hud->displaying() &&
                (hud->parentView() == view() || hud->parentView() == outlineView)) {
                KKProgressHUD::dismiss();
            }
        });
    });
    // Set before the first reloadData(), since layoutVisible() asks rowFor for the row behind each
    // view; without it new row views would stay unbound.
    outlineView->rowFor = [this](const VBM5TransmitModelPtr& m) { return rowFor(m); };
    outlineView->onHeaderClick = [this](int section) { toggleSection(section); };
    for (int s = 0; s < 4; ++s) {
        outlineView->header(s)->setHeaderItem((*controller_->dataSource())[s]);
        configureSubHeader(s);
    }
    reloadData();
    // Brought to the front: drawn again, so that finished uploads name their disks by the
    // disk list that came after them (a list restored at start-up).
    view()->installEventFilter(new RaiseWatcher(view(), [this, alive] {
        if (alive.lock()) {
            reloadData();
        }
    }));
}

void VBM5TransmitViewController::viewWillAppear() {
    VBM5BaseViewController::viewWillAppear();
    reloadData();
}

std::shared_ptr<VBM5TransmitRow> VBM5TransmitViewController::rowFor(
    const VBM5TransmitModelPtr& model) {
    if (!model) {
        return nullptr;
    }
    if (!model->isFinish) {
        return controller_->rowFor(model);  // only the queue starts rows in progress
    }
    // A completed row only shows itself: no transfer, no notification. Kept while its model
    // lives, so scrolling does not make it again.
    // An upload's location names its disk from the box's disk list, which may arrive after the
    // row was first drawn (a list restored at start-up): such a row is drawn again.
    const uint64_t disks = VBM5DeviceEntity::sharedEntity().diskListGeneration();
    // The key is the model's bare address, which a new model may get after an old one is freed.
    // The weak reference in the slot tells the two apart: if it no longer leads to this model, the
    // row is made anew.
    auto& slot = completedRows_[model.get()];
    if (slot.model.lock() != model || !slot.row) {
        slot.model = model;
        slot.row = VBM5TransmitRow::create();
        slot.row->setItem(model);
        slot.disks = disks;
    } else if (model->isUpload && slot.disks != disks) {
        slot.row->setItem(model);
        slot.disks = disks;
    }
    return slot.row;
}

// The flags go in before the node, because setSubItem() configures the strip from them. The
// strip's node is the last of the section's subModels, which must not be empty.
void VBM5TransmitViewController::configureSubHeader(int section) {
    auto* sub = outlineView->subHeader(section);
    const bool paused = section == 0 ? controller_->allUploadPaused()
                                     : (section == 1 ? controller_->allDownloadPaused() : false);
    sub->setQueueState(paused, controller_->autoShutDown());
    sub->setSubItem((*controller_->dataSource())[section]->subModels.back());
}

void VBM5TransmitViewController::toggleSection(int section) {
    const bool inProgress = section < 2;
    // The test of collapsed_ matters between the arrival of a first row and the pending reload: a
    // folded section may then already have rows, and a click has to open it. Empty sections in
    // progress fold and open like completed ones.
    if (inProgress && !controller_->list(section).transmitItems.empty() && !collapsed_[section]) {
        return;  // a list in progress with rows stays open
    }
    collapsed_[section] = !collapsed_[section];
    reloadData();
}

void VBM5TransmitViewController::reloadData() {
    // Drops cached rows whose models are gone; otherwise the cache would grow with every completed
    // row that was ever drawn.
    std::erase_if(completedRows_, [](const auto& e) { return e.second.model.expired(); });
    std::array<const std::vector<VBM5TransmitModelPtr>*, 4> shown{};
    for (int s = 0; s < 4; ++s) {
        const auto& rows = controller_->list(s).transmitItems;
        if (s < 2 && !rows.empty()) {
            // Rows force a section in progress open, even if it was folded while empty. When that
            // changes collapsed_, the comparison below fails and the lines are rebuilt with the
            // section's strip.
            collapsed_[s] = false;
        }
        const bool collapsible = s >= 2 || rows.empty();
        outlineView->header(s)->setDisclosure(!collapsible ? VBM5TransmitHeader::Disclosure::None
                                              : collapsed_[s]
                                                  ? VBM5TransmitHeader::Disclosure::Collapsed
                                                  : VBM5TransmitHeader::Disclosure::Expanded);
        // These point into the queue's own lists, so they hold only for this call; the outline
        // copies the model pointers it needs.
        shown[s] = collapsed_[s] ? nullptr : &rows;
    }
    // The same titles and strips: only rows changed (a burst of adds lands here once a slice).
    if (linesCollapsed_ == collapsed_) {
        outlineView->updateRows(shown);
        return;
    }
    // Records which folding the outline's lines stand for, so the next call with the same folding
    // can take the short way through updateRows().
    linesCollapsed_ = collapsed_;
    std::vector<VBM5TransmitOutlineView::Line> lines = outlineView->takeSpareLines();
    lines.clear();
    for (int s = 0; s < 4; ++s) {
        lines.push_back(
            {VBM5TransmitOutlineView::Line::Header, s, nullptr, 0, VBM5TransmitHeader::kHeight});
        if (collapsed_[s]) {
            continue;
        }
        lines.push_back({VBM5TransmitOutlineView::Line::SubHeader, s, nullptr, 0,
                         VBM5TransmitSubHeader::kHeight});
        // A null entry in shown belongs to a folded section, which the test above has already
        // skipped.
        for (const auto& m : *shown[s]) {
            lines.push_back(
                {VBM5TransmitOutlineView::Line::Row, s, m, 0, VBM5TransmitView::kHeight});
        }
    }
    outlineView->setLines(std::move(lines));
}
