// My space's grid and list (the real pane over the real controller, REST client and boxsim, on
// the test fixture's virtual clock, offscreen) showing a folder of N entries, against a plain
// QListView (icon mode, same grid) and QTableView (same row height and columns) over a
// QStandardItemModel fed the same rows, in the same run. Like for like, both sides start from
// rows already in memory and paint their view alone, at the same size:
// - first rows painted: ours from opening the folder again (its rows in the controller's folder
//   cache, as when a user comes back to it) until its first rows are painted; the reference
//   from building its model of all N rows until its first paint; the median of a few rounds;
// - scrolling from the top to the end page by page, each page painted (the view grabbed);
// - memory held per row: live heap bytes (malloc's count) and resident bytes added by each
//   (ours: the pane with the whole folder shown and scrolled in both views; the reference: its
//   two models and views), divided by N, so runs with different N show whether it is flat.
//   Resident bytes are read after malloc_trim(): boxsim and the recording relay run in this
//   process, and the buffers of their listings, freed, would otherwise stay resident in their
//   threads' malloc arenas. The untrimmed figure is printed as a note.
// Memory is measured first, each side alone; the times after that, ours and the reference
// taking turns (a round of first rows each, a page each), so that both meet the same load on a
// shared machine. It also prints, without a reference, how long the first listing of the
// folder from boxsim takes until its first rows are painted and until the whole folder is in.
//
// Usage: browser_view_bench [entries=100000]

#include <malloc.h>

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
#include <string>
#include <vector>

#include "bench/BenchMemory.h"
#include "bench/BenchRows.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "tests/browser/ui/BrowserUiFixture.h"

namespace {

int gEntries = 100000;
std::vector<vbbench::Row> gRows;
std::vector<std::string> gNotes;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Bytes handed out by malloc and not freed yet (every arena and mapped block).
double liveHeapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks) + double(m.hblkhd);
}

// What a side holds: live heap and resident memory, from a starting point.
struct Held {
    double heap0 = liveHeapBytes();
    long rss0 = vbbench::rssKiB();
    double heap = 0;
    double rss = 0;     // after returning free memory to the system
    double rawRss = 0;  // as it was
    void end() {
        heap = liveHeapBytes() - heap0;
        rawRss = double(vbbench::rssKiB() - rss0) * 1024.0;
        malloc_trim(0);
        rss = double(vbbench::rssKiB() - rss0) * 1024.0;
    }
    void start() {
        malloc_trim(0);
        heap0 = liveHeapBytes();
        rss0 = vbbench::rssKiB();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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

template <class... Args>
std::string fmt(const char* format, Args... args) {
    char line[200];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

}  // namespace

namespace browseruitest {

class BrowserViewBench : public BrowserUiFixture {};

TEST_F(BrowserViewBench, GridAndList) {
    const int n = gEntries;
    const int rounds = 3;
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
    Held ours;
    ours.start();
    auto shows = [&](QAbstractItemView* view) {
        return c.currentFolderBoxPath() == folder && view->model()->rowCount() > 0;
    };
    auto wholeFolder = [&] {
        ASSERT_TRUE(
            pump([&] { return settled(p) && c.cacheDataSource().size() == size_t(n); }, 4000));
    };
    // Ours: the folder opened again from the controller's cache in the grid (0) or the list
    // (1); returns the time until its first rows are painted, after the refresh from the box
    // that it starts has ended.
    auto oursFirstRows = [&](int list) {
        open(p, "/drives/disk_a");
        if (list) {
            c.listMenuItemAction();
        } else {
            c.gridMenuItemAction();
        }
        paint(window.get());
        QAbstractItemView* view = p.visibleView();
        const auto t = Clock::now();
        c.loadDataWithPathString(folder);
        EXPECT_TRUE(pump([&] { return shows(view); }, 4000));
        paint(view);
        const double ms = since(t);
        wholeFolder();
        return ms;
    };

    // The folder listed from boxsim once: not compared (the reference has no box).
    c.gridMenuItemAction();
    paint(window.get());
    {
        QAbstractItemView* view = p.visibleView();
        const auto t = Clock::now();
        c.loadDataWithPathString(folder);
        ASSERT_TRUE(pump([&] { return shows(view); }, 4000));
        const double arrived = since(t);
        paint(view);
        const double painted = since(t) - arrived;
        wholeFolder();
        gNotes.push_back(
            fmt("ours, listed from boxsim (not compared): first rows arrived after "
                "%.2f ms, painted %.2f ms later;",
                arrived, painted));
        gNotes.push_back(
            fmt("  the whole folder after %.2f ms (boxsim reads the whole folder "
                "before it sends the first rows)",
                since(t)));
    }

    // Memory, ours alone: both views shown over the whole folder and scrolled to its end.
    QSize viewSize[2];
    for (int list = 0; list < 2; ++list) {
        oursFirstRows(list);
        QAbstractItemView* view = p.visibleView();
        viewSize[list] = view->size();
        scrollToEnd(view, [&] { paint(view); });
        EXPECT_EQ(c.dataSource().size(), size_t(n));
    }
    ours.end();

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
    const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    auto paintRef = [](QAbstractItemView* v) {
        QApplication::processEvents();
        (void)v->grab();
        QApplication::processEvents();
    };
    // The reference: a model of every row and its view, shown and painted once.
    auto refBuild = [&](int list, QStandardItemModel& m) {
        std::unique_ptr<QAbstractItemView> view;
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
            view.reset(tv);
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
            view.reset(lv);
        }
        view->setModel(&m);
        view->resize(viewSize[list]);
        view->show();
        paintRef(view.get());
        return view;
    };

    // Memory, the reference alone: both models and views, scrolled to their end.
    Held ref;
    ref.start();
    QStandardItemModel models[2];
    std::unique_ptr<QAbstractItemView> views[2];
    for (int list = 0; list < 2; ++list) {
        views[list] = refBuild(list, models[list]);
        QAbstractItemView* v = views[list].get();
        scrollToEnd(v, [&] { paintRef(v); });
        v->hide();
    }
    ref.end();

    // Times, taking turns.
    double oursFirst[2] = {0, 0}, refFirst[2] = {0, 0};
    double oursScroll[2] = {0, 0}, refScroll[2] = {0, 0};
    int oursPages[2] = {0, 0}, refPages[2] = {0, 0};
    for (int list = 0; list < 2; ++list) {
        std::vector<double> o, r;
        for (int round = 0; round < rounds; ++round) {
            o.push_back(oursFirstRows(list));
            QStandardItemModel m;
            const auto t = Clock::now();
            auto v = refBuild(list, m);
            r.push_back(since(t));
        }
        oursFirst[list] = median(o);
        refFirst[list] = median(r);

        QAbstractItemView* mine = p.visibleView();
        QAbstractItemView* theirs = views[list].get();
        theirs->show();
        auto step = [](QAbstractItemView* v, const std::function<void()>& paintIt, int& pages,
                       double& ms) {
            QScrollBar* bar = v->verticalScrollBar();
            if (bar->value() >= bar->maximum()) {
                return false;
            }
            const auto t = Clock::now();
            bar->setValue(bar->value() + bar->pageStep());
            paintIt();
            ms += since(t);
            ++pages;
            return true;
        };
        mine->verticalScrollBar()->setValue(0);
        paint(mine);
        theirs->verticalScrollBar()->setValue(0);
        paintRef(theirs);
        for (int i = 0; i < 400000; ++i) {
            const bool a = step(
                mine, [&] { paint(mine); }, oursPages[list], oursScroll[list]);
            const bool b = step(
                theirs, [&] { paintRef(theirs); }, refPages[list], refScroll[list]);
            if (!a && !b) {
                break;
            }
        }
        theirs->hide();
        EXPECT_EQ(c.dataSource().size(), size_t(n));
    }

    const std::string count = std::to_string(n);
    for (int list = 0; list < 2; ++list) {
        const std::string what = list ? "list" : "grid";
        gRows.push_back({what + " first rows (from memory), " + count, oursFirst[list],
                         refFirst[list], "ms", vbbench::Bound::AtMost, 1.5});
        gRows.push_back({what + " scroll to end, " + std::to_string(oursPages[list]) + "/" +
                             std::to_string(refPages[list]) + " pages",
                         oursScroll[list], refScroll[list], "ms", vbbench::Bound::AtMost, 1.2});
    }
    gRows.push_back({"heap held per row, " + count + " rows", ours.heap / n, ref.heap / n, "B",
                     vbbench::Bound::None, 0});
    gRows.push_back({"resident added per row, " + count + " rows", ours.rss / n, ref.rss / n, "B",
                     vbbench::Bound::None, 0});
    gNotes.push_back(
        fmt("resident added per row before malloc_trim: ours %.0f B, reference "
            "%.0f B",
            ours.rawRss / n, ref.rawRss / n));
    gNotes.push_back(fmt("widgets alive at the end: grid items %.0f, list cells %.0f",
                         double(p.gridItemCount()), double(p.listCellCount())));
}

}  // namespace browseruitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        gEntries = std::max(1, std::atoi(argv[1]));
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int rc = RUN_ALL_TESTS();
    std::printf(
        "browser_view_bench: %d entries, offscreen, one run; both sides start from rows "
        "in memory and paint their view alone, at the same size, taking turns\n",
        gEntries);
    vbbench::printHeader();
    for (const auto& r : gRows) {
        vbbench::printRow(r);
    }
    for (const auto& note : gNotes) {
        std::printf("%s\n", note.c_str());
    }
    return rc == 0 ? 0 : 1;
}
