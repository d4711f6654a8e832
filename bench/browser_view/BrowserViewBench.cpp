// My space's grid and list (the real pane over the real controller, REST client and boxsim, on
// the test fixture's virtual clock, offscreen) showing a folder of N entries, against a plain
// QListView (icon mode, same grid) and QTableView (same row height and columns) over a
// QStandardItemModel fed the same rows, in the same run:
// - first rows painted: ours from asking for the folder until its first rows are painted (the
//   grid's listing comes from boxsim, the list's from the folder cache as the folder is opened
//   again); the reference from building its model of all N rows until its first paint;
// - scrolling from the top to the end page by page, each page painted (window grabbed);
// - resident memory added by each (ours: the pane with the whole folder shown and scrolled;
//   the reference: its model and view), to compare between runs with different N.
//
// Usage: browser_view_bench [entries=100000]

#include <QApplication>
#include <QHeaderView>
#include <QListView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "bench/BenchMemory.h"
#include "bench/BenchRows.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace {

int gEntries = 100000;
std::vector<vbbench::Row> gRows;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Scrolls a view from the top to its end a page at a time, painting after each step; returns
// the number of pages (bounded).
int scrollToEnd(QAbstractItemView* view, const std::function<void()>& paint) {
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(0);
    paint();
    int pages = 0;
    for (; pages < 200000 && bar->value() < bar->maximum(); ++pages) {
        bar->setValue(bar->value() + bar->pageStep());
        paint();
    }
    return pages;
}

}  // namespace

namespace browseruitest {

class BrowserViewBench : public BrowserUiFixture {};

TEST_F(BrowserViewBench, GridAndList) {
    const int n = gEntries;
    const std::string folder = "/drives/disk_a/huge";
    {
        const auto dir = box->localPath(folder + "/x").parent_path();
        std::filesystem::create_directories(dir);
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file%06d.txt", i);
            std::ofstream(dir / name) << std::string(size_t(i % 7), 'x');
        }
    }
    auto& p = mySpace();
    auto& c = p.controller();
    const long rss0 = vbbench::rssKiB();
    auto paintWindow = [&] { paint(window.get()); };

    double oursFirst[2] = {0, 0}, oursScroll[2] = {0, 0};
    int oursPages[2] = {0, 0};
    for (int list = 0; list < 2; ++list) {
        if (list) {
            open(p, "/drives/disk_a");
            c.listMenuItemAction();
        } else {
            c.gridMenuItemAction();
        }
        paintWindow();
        QAbstractItemView* view = p.visibleView();
        const auto t = Clock::now();
        c.loadDataWithPathString(folder);
        ASSERT_TRUE(pump(
            [&] { return c.currentFolderBoxPath() == folder && view->model()->rowCount() > 0; },
            4000));
        paintWindow();
        oursFirst[list] = since(t);
        ASSERT_TRUE(
            pump([&] { return settled(p) && c.cacheDataSource().size() == size_t(n); }, 4000));
        const auto s = Clock::now();
        oursPages[list] = scrollToEnd(view, paintWindow);
        oursScroll[list] = since(s);
        EXPECT_EQ(c.dataSource().size(), size_t(n));
    }
    const long oursRss = vbbench::rssKiB() - rss0;

    // The same rows, as the list shows them, for the reference.
    QAbstractItemModel* shown = p.tableView->model();
    const int columns = shown->columnCount();
    std::vector<std::vector<QString>> texts(size_t(shown->rowCount()));
    for (int r = 0; r < shown->rowCount(); ++r) {
        for (int col = 0; col < columns; ++col) {
            texts[size_t(r)].push_back(shown->index(r, col).data().toString());
        }
    }
    const QSize gridSize = p.collectionView->gridSize();
    const int rowHeight = p.tableView->verticalHeader()->defaultSectionSize();
    const QSize windowSize = window->size();
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);

    const long rss1 = vbbench::rssKiB();
    double refFirst[2] = {0, 0}, refScroll[2] = {0, 0};
    QStandardItemModel models[2];
    std::unique_ptr<QAbstractItemView> views[2];
    for (int list = 0; list < 2; ++list) {
        const auto t = Clock::now();
        QStandardItemModel& m = models[list];
        if (list) {
            m.setColumnCount(columns);
            for (const auto& row : texts) {
                QList<QStandardItem*> items;
                for (const auto& s : row) {
                    items.append(new QStandardItem(s));
                }
                m.appendRow(items);
            }
            auto* tv = new QTableView;
            tv->verticalHeader()->setDefaultSectionSize(rowHeight);
            tv->verticalHeader()->hide();
            views[list].reset(tv);
        } else {
            for (const auto& row : texts) {
                m.appendRow(new QStandardItem(icon, row[0]));
            }
            auto* lv = new QListView;
            lv->setViewMode(QListView::IconMode);
            lv->setUniformItemSizes(true);
            lv->setResizeMode(QListView::Adjust);
            lv->setGridSize(gridSize);
            lv->setIconSize(QSize(48, 48));
            views[list].reset(lv);
        }
        QAbstractItemView* v = views[list].get();
        v->setModel(&m);
        v->resize(windowSize);
        v->show();
        auto paintRef = [&] {
            QApplication::processEvents();
            (void)v->grab();
            QApplication::processEvents();
        };
        paintRef();
        refFirst[list] = since(t);
        const auto s = Clock::now();
        scrollToEnd(v, paintRef);
        refScroll[list] = since(s);
        v->hide();
    }
    const long refRss = vbbench::rssKiB() - rss1;

    const std::string count = std::to_string(n);
    for (int list = 0; list < 2; ++list) {
        const std::string what = list ? "list" : "grid";
        // The grid's folder is listed from the box; the list's comes back from the folder cache
        // (refreshed from the box meanwhile), as when a user returns to it.
        gRows.push_back(
            {what + (list ? " first rows (cached), " : " first rows (listed), ") + count,
             oursFirst[list], refFirst[list], "ms", vbbench::Bound::AtMost, 1.5});
        gRows.push_back({what + " scroll to end, " + std::to_string(oursPages[list]) + " pages",
                         oursScroll[list], refScroll[list], "ms", vbbench::Bound::AtMost, 1.2});
    }
    gRows.push_back({"memory added, " + count + " rows", oursRss / 1024.0, refRss / 1024.0, "MiB",
                     vbbench::Bound::None, 0});
    std::printf("widgets alive at the end: grid items %zu, list cells %zu\n", p.gridItemCount(),
                p.listCellCount());
}

}  // namespace browseruitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        gEntries = std::max(1, std::atoi(argv[1]));
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int rc = RUN_ALL_TESTS();
    std::printf("browser_view_bench: %d entries, offscreen, one run\n", gEntries);
    vbbench::printHeader();
    for (const auto& r : gRows) {
        vbbench::printRow(r);
    }
    return rc == 0 ? 0 : 1;
}
