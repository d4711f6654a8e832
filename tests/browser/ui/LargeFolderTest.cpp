// A folder of 100,000 entries in the grid and the list: cells and items exist only for the
// rows in sight, and no widget is made per row, wherever the views are scrolled.

#include <QAbstractItemView>
#include <QScrollBar>

#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace browseruitest {
namespace {

using Canned = sessiontest::BoxRecorder::Canned;

// A streamed listing of `count` entries, 200 per object, then the count.
std::string bigListing(int count) {
    std::string out;
    out.reserve(size_t(count) * 90);
    for (int i = 0; i < count; i += 200) {
        out += R"({"code":0,"list":[)";
        for (int j = i; j < std::min(count, i + 200); ++j) {
            char entry[128];
            std::snprintf(entry, sizeof entry,
                          R"(%s{"name":"file%06d.txt","isdir":0,"size":%d,"mtime":%d,"ctime":1})",
                          j == i ? "" : ",", j, j * 7 % 100000, 1600000000 + j);
            out += entry;
        }
        out += "]}";
    }
    out += R"({"count":)" + std::to_string(count) + "}";
    return out;
}

// How many rows the view shows at most at once (a part of a line counts as a line).
int rowsInSight(QAbstractItemView* view) {
    const QSize step = view->model()->rowCount() > 0
                           ? view->visualRect(view->model()->index(0, 0)).size()
                           : QSize(1, 1);
    if (auto* grid = dynamic_cast<QListView*>(view)) {
        const QSize cell = grid->gridSize();
        const int perLine = std::max(1, view->viewport()->width() / cell.width());
        return perLine * (view->viewport()->height() / cell.height() + 2);
    }
    return view->viewport()->height() / std::max(1, step.height()) + 2;
}

TEST_F(BrowserUiFixture, AHundredThousandEntriesGetCellsOnlyForTheRowsInSight) {
    const int n = 100000;
    const std::string listing = bigListing(n);
    recorder->setScript([&](const sessiontest::BoxRecorder::Seen& s) -> std::optional<Canned> {
        if (s.target.find("action=get_list") != std::string::npos &&
            s.target.find("huge") != std::string::npos) {
            return Canned{200, "application/json", listing};
        }
        return std::nullopt;
    });
    auto& p = mySpace();
    auto& c = p.controller();
    // The widgets of the grid and the list (scroll bars, header, viewport...).
    auto viewWidgets = [&] {
        return p.colScrollView->findChildren<QWidget*>().size() +
               p.tabScrollView->findChildren<QWidget*>().size();
    };
    const size_t widgetsBefore = viewWidgets();
    c.loadDataWithPathString("/drives/disk_a/huge");
    ASSERT_TRUE(pump([&] { return settled(p) && c.cacheDataSource().size() == size_t(n); }, 4000));
    paint(window.get());
    for (bool list : {false, true}) {
        SCOPED_TRACE(list ? "list" : "grid");
        if (list) {
            c.listMenuItemAction();
        } else {
            c.gridMenuItemAction();
        }
        QAbstractItemView* view = p.visibleView();
        paint(window.get());
        QScrollBar* bar = view->verticalScrollBar();
        // To the end once (the rest of the folder is shown), then page by page at five places.
        bar->setValue(bar->maximum());
        paint(window.get());
        ASSERT_EQ(c.dataSource().size(), size_t(n));
        for (double at : {0.0, 0.25, 0.5, 0.75, 1.0}) {
            for (int page = 0; page < 3; ++page) {
                bar->setValue(
                    std::min(bar->maximum(), int(bar->maximum() * at) + page * bar->pageStep()));
                paint(window.get());
            }
            const size_t cells = list ? p.listCellCount() : p.gridItemCount();
            EXPECT_GT(cells, 0u);
            EXPECT_LE(cells, size_t(rowsInSight(view))) << "at " << at;
        }
        // The shown rows are the ones at the end.
        const QModelIndex last =
            view->indexAt(view->viewport()->rect().bottomLeft() + QPoint(list ? 5 : 40, -20));
        EXPECT_GT(last.row(), n - 200);
    }
    // No widget was made for a row.
    EXPECT_EQ(viewWidgets(), widgetsBefore);
}

}  // namespace
}  // namespace browseruitest
