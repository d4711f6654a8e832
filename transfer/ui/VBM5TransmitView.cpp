/*
 * Draws one transfer row and turns its four buttons into calls on the bound VBM5TransmitRow. Data
 * comes in through setRow(), which registers refresh() as the row's display handler; refresh()
 * copies the display into the widgets, and layoutRow() places them and shortens the long texts.
 * The view keeps the full title in title_ because the label may hold only a shortened form. Start,
 * pause and stop clicks go straight to the row, while openClicked() does its own work for a
 * finished item: a local folder for a download, a server query for an upload.
 */
#include "transfer/ui/VBM5TransmitView.h"

#include <algorithm>
#include <filesystem>

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "platform/workspace/Workspace.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestResult.h"
#include "session/VBSessionHooks.h"
#include "transfer/VBTransferNotifications.h"

namespace {

// The fixed size of 24 fits the 30-point step at which layoutRow() places the buttons, leaving 6
// points between neighbours. Without a focus policy a click does not take the keyboard focus from
// the list.
QPushButton* imageButton(QWidget* parent, const char* name, const char* image, const char* tip) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(QString::fromUtf8(tip));
    b->setIcon(QIcon(plat::ui::namedImage(image)));
    b->setIconSize(QSize(20, 20));
    b->setFixedSize(24, 24);
    return b;
}

// The list's own style sheet would override a palette, so the texts take theirs too.
QLabel* field(QWidget* parent, const char* name, QColor color, int pixels) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setStyleSheet(QString("color: rgb(%1,%2,%3); font-size: %4px;")
                         .arg(color.red())
                         .arg(color.green())
                         .arg(color.blue())
                         .arg(pixels));
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

// A thin rounded bar: grey track, blue part done.
class ThinBar : public QProgressBar {
  public:
    explicit ThinBar(QWidget* parent) : QProgressBar(parent) {}

  protected:
    // Paints the bar entirely by itself, so neither the style nor the base class draws anything.
    // The blue part is the same share of the width as the value is of the range: 250 of 0 to 1000
    // on a bar 200 wide gives 50.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r = rect();
        const double radius = r.height() / 2.0;
        p.setBrush(QColor(226, 226, 226));
        p.drawRoundedRect(r, radius, radius);
        const int span = maximum() - minimum();
        // An empty range would divide by zero, and a bar that has had no value yet reports one
        // below its minimum, which would give a negative width.
        if (span > 0 && value() > minimum()) {
            QRectF done = r;
            done.setWidth(r.width() * (value() - minimum()) / span);
            p.setBrush(QColor(38, 132, 255));
            p.drawRoundedRect(done, radius, radius);
        }
    }
};

// Skips setText() when nothing changed, since progress notices may refresh a row often and each
// new text costs the label a repaint.
void setIfChanged(QLabel* l, const std::string& text) {
    const QString t = QString::fromStdString(text);
    if (l->text() != t) {
        l->setText(t);
    }
}

}  // namespace

VBM5TransmitView::VBM5TransmitView(QWidget* parent) : QWidget(parent) {
    setObjectName("transmitView");
    setFixedHeight(kHeight);
    iconView = new QLabel(this);
    iconView->setObjectName("iconView");
    iconView->setAlignment(Qt::AlignCenter);
    titleField = field(this, "titleField", QColor(34, 34, 34), 13);
    subTitleField = field(this, "subTitleField", QColor(150, 150, 150), 11);
    progressIndicator = new ThinBar(this);
    progressIndicator->setObjectName("progressIndicator");
    // Progress is kept in thousandths, so the bar moves in finer steps than whole percents;
    // refresh() scales its fraction by the same 1000, and the two must change together.
    progressIndicator->setRange(0, 1000);
    progressIndicator->setTextVisible(false);
    speedField = field(this, "speedField", QColor(150, 150, 150), 11);
    speedField->hide();  // the fraction done, kept for the accessibility of the bar
    contentField = field(this, "contentField", QColor(90, 90, 90), 12);
    subContentField = field(this, "subContentField", QColor(150, 150, 150), 11);
    startButton = imageButton(this, "startButton", "t_top", "优先传输");
    pauseButton = imageButton(this, "pauseButton", "stop", "暂停");
    stopButton = imageButton(this, "stopButton", "t_delete", "删除");
    openButton = imageButton(this, "openButton", "t_open", "打开所在位置");
    QObject::connect(startButton, &QPushButton::clicked, this, [this] { startClicked(); });
    QObject::connect(pauseButton, &QPushButton::clicked, this, [this] { pauseClicked(); });
    QObject::connect(stopButton, &QPushButton::clicked, this, [this] { stopClicked(); });
    QObject::connect(openButton, &QPushButton::clicked, this, [this] { openClicked(); });
    setAutoFillBackground(true);
}

VBM5TransmitView::~VBM5TransmitView() {
    *alive_ = false;
    // The row is shared and can outlive this view, so the handler, which captures this, is
    // withdrawn here.
    if (row_) {
        row_->clearDisplayHandler(this);
    }
}

const VBM5TransmitModelPtr& VBM5TransmitView::item() const {
    // The function returns a reference, so an unbound view needs an empty pointer that outlives
    // the call.
    static const VBM5TransmitModelPtr none;
    return row_ ? row_->item() : none;
}

// Rebinds the view: the old row is released first, then the new one gets a handler and is drawn at
// once. A null row only detaches; refresh() then returns early and the widgets keep their last
// contents, so the caller should hide the view.
void VBM5TransmitView::setRow(std::shared_ptr<VBM5TransmitRow> row) {
    if (row_ && row_ != row) {
        // Views are reused: another view may have taken this row meanwhile; keep its handler.
        row_->clearDisplayHandler(this);
    }
    row_ = std::move(row);
    if (row_) {
        // The handler holds only a weak reference to alive_, which expires with the view's
        // members, so a late call does not reach refresh().
        std::weak_ptr<bool> alive = alive_;
        row_->setDisplayHandler(
            [this, alive] {
                if (alive.lock()) {
                    refresh();
                }
            },
            this);
    }
    refresh();
}

void VBM5TransmitView::refresh() {
    if (!row_ || !row_->item()) {
        return;
    }
    const auto& d = row_->display();
    const QString icon = QString::fromStdString(d.iconName.empty() ? "unk" : d.iconName);
    // The name of the picture on show is kept as a property, so a refresh that only moves the
    // progress does not load and scale it again.
    if (iconView->property("image").toString() != icon) {
        iconView->setProperty("image", icon);
        iconView->setPixmap(plat::ui::namedImage(icon.toStdString())
                                .scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    const QString title = QString::fromStdString(d.title);
    // Geometry depends on the finished state and the title's shortened form on the text, so either
    // change calls for a new layout. titleField gets its text only in layoutRow(); without this
    // test a reused view would keep the previous row's name.
    const bool relayout = title != title_ || d.finished != laidOutFinished_;
    title_ = title;
    titleField->setToolTip(title_);
    setIfChanged(subTitleField, d.subTitle);
    setIfChanged(contentField, d.content);
    contentField->setToolTip(QString::fromStdString(d.content));  // the whole of an elided text
    setIfChanged(subContentField, d.subContent);
    setIfChanged(speedField, d.speedText);
    // The clamp keeps a fraction outside 0 to 1 within the bar's range, and the cast drops the
    // rest: 0.4567 becomes 456.
    progressIndicator->setValue(static_cast<int>(std::clamp(d.progress, 0.0, 1.0) * 1000));
    progressIndicator->setVisible(!d.finished);
    startButton->setVisible(!d.finished);
    pauseButton->setVisible(!d.finished);
    openButton->setVisible(d.finished);
    subContentField->setVisible(d.finished);
    startButton->setEnabled(d.startEnabled);
    pauseButton->setEnabled(d.pauseEnabled);
    // An empty image name means no change, so the button keeps the icon it has.
    if (!d.pauseImage.empty() &&
        pauseButton->property("image").toString().toStdString() != d.pauseImage) {
        pauseButton->setProperty("image", QString::fromStdString(d.pauseImage));
        pauseButton->setIcon(QIcon(plat::ui::namedImage(d.pauseImage)));
    }
    // A finished row is laid out on every refresh, because contentField may just have been given
    // its full text above and layoutRow() has to shorten it again.
    if (relayout || d.finished) {
        layoutRow();
    }
}

void VBM5TransmitView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutRow();
}

// Icon, name over progress or size on the left; bar (or location over time) in the middle;
// state or speed; the buttons on the right.
void VBM5TransmitView::layoutRow() {
    // At a width of 760, a row in progress has buttonsLeft = 760 - 16 - 90 = 654, nameWidth = 698
    // * 32 / 100 = 223 and mid = 62 + 223 + 16 = 301. A finished row has one button fewer, so
    // buttonsLeft is 684.
    const int w = width();
    const bool finished = row_ && row_->display().finished;
    laidOutFinished_ = finished;
    iconView->setGeometry(16, 12, 36, 36);
    const int buttons = finished ? 2 : 3;
    const int buttonsLeft = w - 16 - buttons * 30;
    const int left = 62;
    const int nameWidth = std::max(80, (w - left) * 32 / 100);
    titleField->setGeometry(left, 10, nameWidth, 20);
    titleField->setText(
        titleField->fontMetrics().elidedText(title_, Qt::ElideMiddle, titleField->width()));
    subTitleField->setGeometry(left, 32, nameWidth, 18);
    const int mid = left + nameWidth + 16;
    if (finished) {
        contentField->setGeometry(mid, 10, std::max(0, buttonsLeft - mid - 10), 20);
        // Shortens from the display's full text, not from the label, which may already hold a
        // shortened one and could not grow back when the row gets wider.
        contentField->setText(
            contentField->fontMetrics().elidedText(QString::fromStdString(row_->display().content),
                                                   Qt::ElideMiddle, contentField->width()));
        subContentField->setGeometry(mid, 32, std::max(0, buttonsLeft - mid - 10), 18);
        stopButton->move(buttonsLeft, 18);
        openButton->move(buttonsLeft + 30, 18);
    } else {
        // The 130 covers the gap of 14, the state text of 110 and 6 points before the buttons. At
        // a width of 760 the bar is 654 - 301 - 130 = 223 wide and the text runs from 538 to 648.
        const int barWidth = std::max(40, buttonsLeft - mid - 130);
        progressIndicator->setGeometry(mid, 27, barWidth, 6);
        contentField->setGeometry(mid + barWidth + 14, 20, 110, 20);
        speedField->setGeometry(mid, 36, barWidth, 16);
        startButton->move(buttonsLeft, 18);
        pauseButton->move(buttonsLeft + 30, 18);
        stopButton->move(buttonsLeft + 60, 18);
    }
}

void VBM5TransmitView::startClicked() {
    if (row_) {
        row_->startClicked();
    }
}

void VBM5TransmitView::pauseClicked() {
    if (row_) {
        row_->pauseClicked();
    }
}

void VBM5TransmitView::stopClicked() {
    if (row_) {
        row_->stopClicked();
    }
}

void VBM5TransmitView::showMissingFile() {
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "文件不存在或已被删除";
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = {"确定"};
    plat::ui::beginSheet(a, window(), [](int) {});
}

void VBM5TransmitView::openClicked() {
    // Holds its own reference, so the model stays alive even if the view is bound to another row
    // meanwhile.
    VBM5TransmitModelPtr m = item();
    if (!m || !m->isFinish) {
        return;
    }
    const std::string location = m->fileLocation;
    if (!m->isUpload) {
        std::error_code ec;
        // The overload with an error code reports a failed lookup as "does not exist" instead of
        // throwing, so an unreadable path ends in the same sheet as a deleted file.
        if (!location.empty() && std::filesystem::exists(location, ec)) {
            plat::Workspace::current()->openPath(
                std::filesystem::path(location).parent_path().string());
        } else {
            showMissingFile();
        }
        return;
    }
    VBFileMetaParam p;
    p.urlVersion = "1.0";
    p.action = "get_info";
    p.path = location;
    std::weak_ptr<bool> alive = alive_;
    // The answer comes later, when the view may be gone or show another row. The location is
    // therefore captured by value, and the weak reference is checked before the view is used.
    VBHttpRequest::fileMetaWithParam(
        p,
        [this, alive, location](std::shared_ptr<VBFileMetaResult> r) {
            if (!alive.lock()) {
                return;
            }
            // A missing result counts as code 0. Only -2005 and -2009 bring up the missing-file
            // sheet; with any other code the location is posted for opening.
            const int64_t code = r ? r->codeValue(0) : 0;
            if (code == -2005 || code == -2009) {
                showMissingFile();
                return;
            }
            plat::NotificationCenter::defaultCenter().post(vbnote::kOpenFileLocation, {},
                                                           {{"path", location}});
        },
        [](const plat::Error& e) { VBSessionHooks::shared().requestFailed(e); });
}
