/*
 * Draws one row for a copy batch: a sentence, a progress bar, byte counts and a close button. The
 * owner fills it through setupCellWithInfo, which can be called again on the same row with new
 * figures. The full sentence is kept apart from the label, because each layout shortens it anew to
 * the current width.
 */
#include "transfer/ui/VBTaskProcessCell.h"

#include <algorithm>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "platform/ui/Images.h"
#include "session/VBSizeOperationTool.h"

VBTaskProcessCell::VBTaskProcessCell(QWidget* parent) : QWidget(parent) {
    setObjectName("VBTaskProcessCell");
    setFixedHeight(kRowHeight);
    setMinimumWidth(300);
    remindLabel = new QLabel(this);
    remindLabel->setObjectName("remindLabel");
    remindLabel->setStyleSheet("color: rgb(51,51,51); font-size: 13px;");
    processIndicator = new QProgressBar(this);
    processIndicator->setObjectName("processIndicator");
    processIndicator->setRange(0, 100);
    processIndicator->setTextVisible(false);
    processIndicator->setFixedHeight(6);
    processIndicator->setStyleSheet(
        "QProgressBar { border: none; background: rgb(226,226,226); border-radius: 3px; }"
        "QProgressBar::chunk { background: rgb(38,132,255); border-radius: 3px; }");
    processLabel = new QLabel(this);
    processLabel->setObjectName("processLabel");
    processLabel->setStyleSheet("color: rgb(128,128,128); font-size: 11px;");
    processLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    closeImageView = new QPushButton(this);
    closeImageView->setObjectName("closeImageView");
    closeImageView->setFlat(true);
    closeImageView->setFocusPolicy(Qt::NoFocus);
    closeImageView->setCursor(Qt::PointingHandCursor);
    QPixmap close = plat::ui::namedImage("task_close");
    if (!close.isNull()) {
        closeImageView->setIcon(QIcon(close));
        closeImageView->setIconSize(QSize(14, 14));
    }
    closeImageView->setStyleSheet("QPushButton { border: none; }");
    QObject::connect(closeImageView, &QPushButton::clicked, this, [this] { closeClick(); });
}

void VBTaskProcessCell::setupCellWithInfo(const VBTaskProcessBean& info, int64_t row,
                                          VBTaskProcessCellDelegate* delegate) {
    bean_ = info;
    row_ = row;
    delegate_ = delegate;
    const QString folder = QString::fromStdString(vbLastPathComponent(info.toSuperPath));
    // The folder goes in last, so a percent sign followed by a digit in its name is not taken for
    // a placeholder.
    const QString remind = QString::fromUtf8("正在拷贝%1个项目到\"%2\"")
                               .arg(static_cast<qulonglong>(info.taskDict.size()))
                               .arg(folder);
    remindLabel->setToolTip(remind);
    remindLabel->setText(remind);
    processLabel->setText(QString::fromStdString(VBSizeOperationTool::transformedValue(
                              static_cast<double>(info.currentSize))) +
                          "/" +
                          QString::fromStdString(VBSizeOperationTool::transformedValue(
                              static_cast<double>(info.totalSize))));
    // Whole percent, rounded down: 50 of 200 bytes gives 25, 999 of 1000 gives 99, and 300 of 200
    // is cut to 100. A total of zero skips the division and shows 0.
    int percent = 0;
    if (info.totalSize > 0) {
        const uint64_t done = std::min(info.currentSize, info.totalSize);
        percent = static_cast<int>(static_cast<double>(done) / info.totalSize * 100.0);
    }
    processIndicator->setValue(percent);

    // Must be set before layoutRow, which rewrites the label from it; in the other order the
    // previous sentence would come back.
    remind_ = remind;
    layoutRow();
}

void VBTaskProcessCell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutRow();
}

// The sentence on the first line; the bar and the byte counts on the second; the close control
// on the right, centred.
void VBTaskProcessCell::layoutRow() {
    // At a width of 440 the sentence gets 380 points, the bar runs from 16 to 236 and the counts
    // from 246 to 396. The lower bound of 0 keeps widths from going negative in a narrow row.
    const int w = width();
    remindLabel->setGeometry(16, 7, std::max(0, w - 16 - 44), 20);
    remindLabel->setText(
        remindLabel->fontMetrics().elidedText(remind_, Qt::ElideMiddle, remindLabel->width()));
    processLabel->setGeometry(std::max(0, w - 44 - 150), 29, 150, 16);
    processIndicator->setGeometry(16, 34, std::max(0, w - 16 - 44 - 160), 6);
    closeImageView->setGeometry(w - 34, 16, 20, 20);
}

// The cast gives null both for a delegate without the stop interface and for a null delegate, and
// the click is then ignored. The row number sent is the one from the last setup.
void VBTaskProcessCell::closeClick() {
    if (auto* stopper = dynamic_cast<VBTaskProcessCellStopper*>(delegate_)) {
        stopper->stopTaskProcessCellWithRow(row_);
    }
}
