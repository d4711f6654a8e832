// The transfer list against a plain QTreeView over a QStandardItemModel showing the same texts,
// in one run, offscreen: 10,000 transfers in progress (5,000 each way, paused) and 10,000
// completed. Measures build and first paint, scrolling top to bottom by pages (each page
// grabbed), and 1,000 progress reports to the head upload row (each grabbed). Both show 60-point
// rows. Prints both
// times, the ratio (target: at most 2) and the number of row widgets alive.
//
// Usage: transfer_list_bench [in-progress=10000] [completed=10000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTreeView>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "tests/support/PlatformFakes.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds as a double. The clock is the steady one, so a change of the system time during the
// run cannot bend a result.
double since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A reference time of 0 gives a ratio of 0.00 instead of a division by zero, so that figure means
// there was nothing to compare with.
void report(const char* what, double ours, double plain) {
    std::printf("%-34s ours %9.1f ms   QTreeView %9.1f ms   ratio %.2f\n", what, ours, plain,
                plain > 0 ? ours / plain : 0);
}

// The name depends on the number alone, so seed() and Plain get equal names for equal numbers: 0
// gives file-0.jpg, 1 gives file-1.mp4, 2 gives file-2.pdf, 3 gives file-3.jpg.
std::string nameOf(int i) {
    return "file-" + std::to_string(i) + (i % 3 == 0 ? ".jpg" : i % 3 == 1 ? ".mp4" : ".pdf");
}

// Fills the store in one write transaction. It has to run before a transfer controller is made, as
// the controller builds its rows from the stored records.
void seed(int inProgress, int completed) {
    auto db = vbtransfer::defaultDatabase();
    db->write([&] {
        for (int i = 0; i < inProgress; ++i) {
            VBTransmittingItem r;
            // Even numbers are uploads and odd ones downloads, the same split as in Plain; an odd
            // count gives one upload more.
            r.isUpload = i % 2 == 0;
            r.docName = nameOf(i);
            r.status = VBTransmitStatusPaused;
            r.lastStatus = VBTransmitStatusWaiting;
            // One numbering runs through both directions, so uploads get 0, 2, 4 and downloads 1,
            // 3, 5: rising within each direction, but with gaps.
            r.currentIndex = i;
            r.bytesTotal = 1000000;
            r.fileSize = 1000000;
            r.path = "/drives/disk_a/bench/" + r.docName;
            r.originPath = r.path;
            r.relativePath = "/" + r.docName;
            // Made from the path and the direction, so both must be set above this line.
            r.itemID = VBTransmittingItem::currentItemID(r.path, r.isUpload);
            db->addOrUpdate(r);
        }
        for (int i = 0; i < completed; ++i) {
            VBM5FileObject o;
            o.isUpload = i % 2 == 0;
            o.fileName = nameOf(i);
            o.fileSize = 1000 + i;
            o.fileTime = 1772636400;
            o.fileLocation = "/drives/disk_a/done/" + nameOf(i);
            db->add(o);
        }
    });
}

// The same lines as a plain tree: sections with their rows, three texts a row.
struct Plain {
    // Declared before the view, so it is destroyed after it and the view never outlives its model.
    QStandardItemModel model;
    QTreeView view;
    // The second cell of the first upload row, whose text the progress phase changes. The model
    // owns it.
    QStandardItem* head = nullptr;
    // All the filling happens in here, so main's build time for the plain tree covers the model as
    // well as the view.
    explicit Plain(int inProgress, int completed) {
        model.setColumnCount(3);
        const char* sections[] = {"正在上传", "正在下载", "已完成上传", "已完成下载"};
        QStandardItem* parents[4];
        for (int s = 0; s < 4; ++s) {
            parents[s] = new QStandardItem(QString::fromUtf8(sections[s]));
            model.appendRow(parents[s]);
        }
        for (int i = 0; i < inProgress; ++i) {
            QList<QStandardItem*> row{new QStandardItem(QString::fromStdString(nameOf(i))),
                                      new QStandardItem("0.00KB/976.56KB"),
                                      new QStandardItem(QString::fromUtf8("已暂停"))};
            // A tree row is as tall as its tallest cell, so the hint on the first cell sets the
            // height for all three.
            row[0]->setSizeHint(QSize(0, 60));
            parents[i % 2 == 0 ? 0 : 1]->appendRow(row);
        }
        for (int i = 0; i < completed; ++i) {
            QList<QStandardItem*> row{
                new QStandardItem(QString::fromStdString(nameOf(i))),
                new QStandardItem(QString::fromUtf8("大小：1.00KB")),
                new QStandardItem(QString::fromUtf8("位置：/drives/disk_a/done/") +
                                  QString::fromStdString(nameOf(i)))};
            row[0]->setSizeHint(QSize(0, 60));
            parents[i % 2 == 0 ? 2 : 3]->appendRow(row);
        }
        head = parents[0]->child(0, 1);
        // Attached only once the model is full, so the view does not handle each insertion.
        // Expanding comes last because it needs the rows in place; collapsed, the tree would show
        // just its four section lines.
        view.setModel(&model);
        view.expandAll();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int inProgress = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int completed = argc > 2 ? std::atoi(argv[2]) : 10000;
    // The last argument 0 keeps a platform already set in the environment. It must come before
    // QApplication, which picks its platform plugin when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The measured times do not come from this clock: since() reads std::chrono::steady_clock.
    plat::testing::VirtualClock clock;
    plat::SystemShutdown::install(std::make_shared<plat::FakeSystemShutdown>());
    // The device entity, the manager's current device and the added device record all get this one
    // serial, so they agree on which box is in use.
    const std::string serial = "VB5M00001";
    VBUserEntity::sharedEntity().setUserName("admin");
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    devices.waitForWrites();
    seed(inProgress, completed);
    const QSize size(900, 700);

    // The queue alone, built from the stored records and ended again (its rows' notification
    // observers go with it); the build is part of "build and first paint" below.
    auto t = Clock::now();
    auto queue = std::make_unique<VBM5TransmitController>();
    std::printf("%-34s %9.1f ms\n", "the queue's own build", since(t));
    t = Clock::now();
    queue.reset();
    std::printf("%-34s %9.1f ms\n", "the queue's end", since(t));

    // Build and first paint.
    t = Clock::now();
    auto list = VBM5BaseViewController::create<VBM5TransmitViewController>();
    list->view()->resize(size);
    list->view()->show();
    // grab() paints the widget at once into a pixmap, so the first paint falls inside the measured
    // time although no event loop runs.
    list->view()->grab();
    const double oursBuild = since(t);
    t = Clock::now();
    Plain plain(inProgress, completed);
    plain.view.resize(size);
    plain.view.show();
    plain.view.grab();
    const double plainBuild = since(t);
    report("build and first paint", oursBuild, plainBuild);

    // Scroll top to bottom by pages, painting each page.
    auto scroll = [](QAbstractScrollArea* area) {
        // Works on the common base class, so both lists are driven by the same code, each in its
        // own scroll bar's units.
        auto* bar = area->verticalScrollBar();
        auto start = Clock::now();
        int pages = 0;
        bar->setValue(0);
        // setValue() clamps to the maximum, so the last step may be short: with a maximum of 1000
        // and a page step of 300 the bar stops at 300, 600, 900 and 1000, four pages. A list that
        // fits its window has no pages, and the cap ends the loop if the bar does not advance.
        while (bar->value() < bar->maximum() && pages < 100000) {
            bar->setValue(bar->value() + bar->pageStep());
            area->viewport()->grab();
            ++pages;
        }
        return std::make_pair(since(start), pages);
    };
    auto [oursScroll, oursPages] = scroll(list->outlineView);
    auto [plainScroll, plainPages] = scroll(&plain.view);
    report("scroll by pages", oursScroll, plainScroll);
    // The page counts show whether the two scroll times cover a like number of paints.
    std::printf("%-34s ours %d   QTreeView %d\n", "pages", oursPages, plainPages);

    // Progress reports to the head upload row, in sight.
    list->outlineView->verticalScrollBar()->setValue(0);
    plain.view.verticalScrollBar()->setValue(0);
    // front() needs an item, so the run needs at least one transfer in progress; number 0 is an
    // upload, so one is enough.
    const auto& head = list->controller()->list(0).transmitItems.front();
    t = Clock::now();
    // Reports go from 1,000 bytes to 1,000,000, so the last one reaches the total.
    for (int i = 1; i <= 1000; ++i) {
        plat::NotificationCenter::defaultCenter().post(kUpdateUploadNotification, {},
                                                       {{"path", head->path()},
                                                        {"type", int64_t(VBTransferUpdateProgress)},
                                                        {"bytesItem", int64_t(1000)},
                                                        {"bytesTransmitted", int64_t(i * 1000)},
                                                        {"totalBytes", int64_t(1000000)}});
        // One paint for each report; without it the loop would measure no painting, as no event
        // loop runs here.
        list->outlineView->viewport()->grab();
    }
    const double oursProgress = since(t);
    t = Clock::now();
    for (int i = 1; i <= 1000; ++i) {
        // Dividing by 1024.0 keeps the fraction: the text goes from 0.98KB at 1 to 976.56KB at
        // 1000 and differs at every step, so each grab has a new text to draw.
        plain.head->setText(QString("%1KB/976.56KB").arg(i * 1000 / 1024.0, 0, 'f', 2));
        plain.view.viewport()->grab();
    }
    const double plainProgress = since(t);
    report("1,000 progress reports", oursProgress, plainProgress);
    std::printf("%-34s %zu\n", "row widgets alive", list->outlineView->rowViewCount());
    // head must not be used after this. The plain tree goes when main returns, still ahead of the
    // QApplication declared before it, which Qt widgets must not outlive.
    list.reset();
    return 0;
}
