/*
 * Shows a busy or progress box over a view through one shared overlay widget. Each show sets the
 * text and the indicator, then beginShowView() measures the box, moves the overlay into the view
 * and puts the mask on top; the box fades in, or appears at once if the HUD is already displayed.
 * A dismissal fades the box out, and only the end of that fade clears displaying_ and detaches the
 * overlay, so a show during it takes the quick path. Fades share animation_: starting one drops
 * the one before it along with its completion.
 */
#include "session/ui/KKProgressHUD.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QTextOption>
#include <algorithm>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Timer.h"
#include "session/ui/KKActivityIndicator.h"
#include "session/ui/KKProgressIndicator.h"

namespace {

QPointer<KKProgressHUD>& shared() {
    static QPointer<KKProgressHUD> hud;
    return hud;
}

// The rounded box: RGB (0.05, 0.05, 0.05) at alpha pAlpha, corner radius 15.
class HUDBox : public QWidget {
  public:
    explicit HUDBox(double alpha, QWidget* parent) : QWidget(parent), alpha_(alpha) {
        setObjectName("MainHUD");
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // This alpha multiplies with the opacity effect on the box: 0.9 here and 0.9 there give a
        // fully shown background about 0.81.
        QColor c = QColor::fromRgbF(0.05f, 0.05f, 0.05f, float(alpha_));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(rect()), 15, 15);
    }

  private:
    double alpha_;
};

}  // namespace

KKProgressHUD& KKProgressHUD::instance() {
    auto& hud = shared();
    if (!hud) {
        hud = new KKProgressHUD();
    }
    return *hud;
}

KKProgressHUD* KKProgressHUD::existingInstance() {
    return shared().data();
}

void KKProgressHUD::showStatus(const std::string& status, QWidget* view) {
    instance().showStatusFromView(status, view);
}

void KKProgressHUD::showProgress(double progress, const std::string& status, QWidget* view) {
    instance().showProgressFromView(progress, status, view);
}

// With keepActivityCount set, a dismissal takes back one show and the fade starts only at zero:
// two shows need two dismissals. Otherwise the fade starts at once, whatever the count.
void KKProgressHUD::dismiss() {
    KKProgressHUD& hud = instance();
    if (hud.keepActivityCount) {
        hud.popActivityOnce();
    } else {
        hud.hideViewAnimated();
    }
}

void KKProgressHUD::popActivity() {
    instance().popActivityOnce();
}

KKProgressHUD::KKProgressHUD() : QWidget(nullptr) {
    setObjectName("KKProgressHUD");
    initializePopup();
}

void KKProgressHUD::initializePopup() {
    setAttribute(Qt::WA_TranslucentBackground);
    mainHUD_ = new HUDBox(pAlpha, this);
    // setBoxOpacity() casts the box's graphics effect to this type without a check, so it must
    // stay installed as long as the box lives.
    auto* effect = new QGraphicsOpacityEffect(mainHUD_);
    effect->setOpacity(0);
    mainHUD_->setGraphicsEffect(effect);

    label_ = new QLabel(mainHUD_);
    label_->setObjectName("label");
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label_->setWordWrap(true);
    QFont f = label_->font();
    f.setBold(true);
    f.setPointSizeF(12);
    label_->setFont(f);
    QPalette pal = label_->palette();
    QColor text = Qt::white;
    text.setAlphaF(0.85f);
    pal.setColor(QPalette::WindowText, text);
    label_->setPalette(pal);

    activityIndicator_ = new KKActivityIndicator(mainHUD_);
    progressIndicator_ = new KKProgressIndicator(mainHUD_);
    progressIndicator_->hide();

    backgroundMask_ = new QPushButton(this);
    backgroundMask_->setObjectName("backgroundMask");
    backgroundMask_->setFlat(true);
    backgroundMask_->setFocusPolicy(Qt::NoFocus);
    backgroundMask_->setStyleSheet("QPushButton { border: none; background: transparent; }");
    hide();
}

// Lays the text out in a temporary document without margins, wrapping between words or, for a word
// wider than the line, inside it.
double KKProgressHUD::heightForString(const QString& text, const QFont& font, double width) {
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setDocumentMargin(0);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(opt);
    doc.setPlainText(text);
    doc.setTextWidth(width);
    return doc.size().height();
}

// Sizes the box around its content. With no text and the default 40 by 40 indicator, the content
// is 40 wide, indicatorY is 10 and the box is 60 by 60. A text with an advance of 100 and a height
// of 15 gives content 105 wide, a label 23 high and indicatorY about 36.3, so the box is 125 by
// about 89.7.
void KKProgressHUD::updateLayout() {
    // The geometry is computed y up, as the box was designed, then placed with Qt's y down.
    const double P = pPadding;
    const double iw = indicatorSize.width(), ih = indicatorSize.height();
    const double maxW = 2500 - 2 * P;
    const double maxH = 2000 - 2 * P;
    const QString text = label_->text();
    QFontMetricsF fm(label_->font());
    const double textW = fm.horizontalAdvance(text) + 5;
    const double textH = heightForString(text, label_->font(), maxW);
    float labelH = text.isEmpty() ? 0.0f : float(textH + 8);
    const double contentW = std::min(maxW, std::max(textW, iw));
    // Caps a very long text at 1925 with the default sizes, which leaves room for the indicator
    // and padding.
    labelH = float(std::min(maxH - ih - 1.5 * P, double(labelH)));
    const double labelY = labelH != 0 ? P : 0;
    const double gap = labelH != 0 ? P / 3 : P;
    const double indicatorX = (2 * P + contentW) / 2 - iw / 2;
    const double indicatorY = labelY + labelH + gap;
    pSize_ = QSizeF(2 * P + contentW, ih + indicatorY + P + (labelH != 0 ? P / 3 : 0));
    labelHeight_ = labelH;

    const double H = pSize_.height();
    // Turns distances from the bottom into distances from the top: in the example with text, the
    // label starts at about 56.7 and the indicator at about 13.3, before rounding.
    label_->setGeometry(QRectF(P, H - labelY - labelH, contentW, labelH).toRect());
    const QRect indicator = QRectF(indicatorX, H - indicatorY - ih, iw, ih).toRect();
    activityIndicator_->setGeometry(indicator);
    progressIndicator_->setGeometry(indicator);
    progressIndicator_->setRingThickness(6);
    // Must follow setGeometry(), since the radius comes from the current width: 40 / 2 - 6 = 14.
    progressIndicator_->sizeToFit();
    activityIndicator_->setColor(Qt::white);
    update();
    mainHUD_->update();
}

// Uses only the size of rect, not its origin. With no offset, a 60 by 60 box in a 200 by 200 view
// sits at (70, 70); at scale 0.75 it is 45 by 45 at (77.5, 77.5).
QRectF KKProgressHUD::getCenterWithinRect(const QRectF& rect, double scale) const {
    QSizeF size = pSize_ * scale;
    return QRectF(pOffset.x() + rect.width() / 2 - size.width() / 2,
                  pOffset.y() + rect.height() / 2 - size.height() / 2, size.width(), size.height());
}

void KKProgressHUD::setBoxOpacity(double opacity) {
    boxOpacity_ = opacity;
    static_cast<QGraphicsOpacityEffect*>(mainHUD_->graphicsEffect())->setOpacity(opacity);
}

void KKProgressHUD::setBoxGeometry(const QRectF& r) {
    // Children keep their place relative to the box's full size; a shrunk box draws them
    // scaled down only through its own rectangle (the fade-out shrinks the box alone).
    mainHUD_->setGeometry(r.toRect());
}

void KKProgressHUD::attachTo(QWidget* view) {
    if (parentWidget() != view) {
        if (parentWidget()) {
            parentWidget()->removeEventFilter(this);
        }
        setParent(view);
        if (view) {
            view->installEventFilter(this);
        }
    }
}

void KKProgressHUD::showStatusFromView(const std::string& status, QWidget* view) {
    parentView_ = view;
    setGeometry(view ? view->rect() : QRect());
    label_->setText(QString::fromStdString(status));
    activityIndicator_->show();
    progressIndicator_->hide();
    activityIndicator_->startAnimation();
    if (displaying_) {
        replaceViewQuick();
    } else {
        showViewAnimated();
    }
}

void KKProgressHUD::showProgressFromView(double progress, const std::string& status,
                                         QWidget* view) {
    parentView_ = view;
    label_->setText(QString::fromStdString(status));
    activityIndicator_->hide();
    activityIndicator_->stopAnimation();
    progressIndicator_->show();
    progressIndicator_->showProgress(float(progress));
    if (displaying_) {
        replaceViewQuick();
    } else {
        showViewAnimated();
    }
}

void KKProgressHUD::beginShowView() {
    // Comes first because getCenterWithinRect() below reads the pSize_ computed here.
    updateLayout();
    // The overlay goes into the covered view; a show over another view moves it there, so
    // the new view is covered and the old one is free again.
    attachTo(parentView_.data());
    const QRect bounds = parentView_ ? parentView_->rect() : QRect();
    setGeometry(bounds);
    mainHUD_->raise();
    setBoxGeometry(getCenterWithinRect(bounds, 1));
    displaying_ = true;
    // Replacements count too: three progress updates in a row, starting from zero, need three
    // calls of popActivityOnce() before the HUD fades.
    activityCount_ += 1;
    addMask();
    // Undoes the fading of spinner and text that an interrupted or finished hide leaves behind.
    activityIndicator_->setOpacity(1);
    label_->setVisible(true);
    QPalette pal = label_->palette();
    QColor text = Qt::white;
    text.setAlphaF(0.85f);
    pal.setColor(QPalette::WindowText, text);
    label_->setPalette(pal);
    // setParent() in attachTo() hides the widget, so it has to be shown again after a move.
    show();
    raise();
}

void KKProgressHUD::replaceViewQuick() {
    animation_.reset();
    beginShowView();
    setBoxOpacity(pAlpha);
}

void KKProgressHUD::showViewAnimated() {
    beginShowView();
    setBoxOpacity(0);
    const double target = pAlpha;
    animate([this, target](double f) { setBoxOpacity(target * f); },
            [this, target] { setBoxOpacity(target); });
}

// Fades from the current opacity, not from pAlpha, so a dismissal during the fade-in causes no
// jump. At f = 0.5 a box that started at 0.9 is at 0.45 and 87.5 percent of its size, and the
// text's own alpha is 0.425.
void KKProgressHUD::hideViewAnimated() {
    const QRect bounds = parentView_ ? parentView_->rect() : QRect();
    const QRectF from = getCenterWithinRect(bounds, 1);
    const QRectF to = getCenterWithinRect(bounds, 0.75);
    progressIndicator_->clear();
    const double startOpacity = boxOpacity_;
    animate(
        [this, from, to, startOpacity](double f) {
            activityIndicator_->setOpacity(1 - f);
            QPalette pal = label_->palette();
            QColor text = Qt::white;
            text.setAlphaF(float(0.85 * (1 - f)));
            pal.setColor(QPalette::WindowText, text);
            label_->setPalette(pal);
            setBoxGeometry(QRectF(from.topLeft() + (to.topLeft() - from.topLeft()) * f,
                                  from.size() + (to.size() - from.size()) * f));
            setBoxOpacity(startOpacity * (1 - f));
        },
        [this] {
            // A show during the fade set the box back to full opacity: the HUD stays.
            if (boxOpacity_ == 0) {
                finishHideView();
                progressIndicator_->raise();
            }
        });
}

void KKProgressHUD::finishHideView() {
    hide();
    // Once out of the view, the HUD survives that view's destruction and can serve the next show.
    attachTo(nullptr);
    parentView_.clear();
    displaying_ = false;
    removeMask();
    activityIndicator_->stopAnimation();
}

void KKProgressHUD::popActivityOnce() {
    // The count is unsigned and would wrap below zero; a pop at zero still starts the fade.
    if (activityCount_ > 0) {
        activityCount_ -= 1;
    }
    if (activityCount_ == 0) {
        hideViewAnimated();
    }
}

void KKProgressHUD::setBackgroundAlpha(double alpha, bool) {
    backgroundAlpha_ = alpha;
    update();
}

// The mask is raised above the box, so clicks on the box are swallowed too. With actionsEnabled
// the mask is hidden, and the overlay and its children let mouse events through to the view.
void KKProgressHUD::addMask() {
    backgroundMask_->setGeometry(rect());
    backgroundMask_->setEnabled(!actionsEnabled);
    backgroundMask_->setVisible(!actionsEnabled);
    backgroundMask_->raise();
    setAttribute(Qt::WA_TransparentForMouseEvents, actionsEnabled);
}

void KKProgressHUD::removeMask() {
    backgroundMask_->hide();
}

// Runs 6 ticks of 0.025 seconds with fractions from 1/6 to 1; the first step comes with the first
// tick, not at once. A new call drops the running animation, whose done is then not called.
void KKProgressHUD::animate(std::function<void(double)> step, std::function<void()> done) {
    constexpr int kSteps = 6;
    animation_.reset();
    auto count = std::make_shared<int>(0);
    QPointer<KKProgressHUD> self(this);
    animation_ =
        std::make_unique<plat::Timer>(kFadeSeconds / kSteps, true, [self, count, step, done] {
            if (!self) {
                return;
            }
            *count += 1;
            step(double(*count) / kSteps);
            if (*count >= kSteps) {
                // The last step: end the timer (from its own callback), then finish.
                auto finish = done;
                // Dropping the timer can destroy this closure, hence the local copy of done. It
                // also comes before finish(), so an animation started there would not be reset
                // here.
                self->animation_.reset();
                finish();
            }
        });
}

bool KKProgressHUD::eventFilter(QObject* watched, QEvent* event) {
    // Pinned to the covered view: follow its size, keeping the box centred.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        backgroundMask_->setGeometry(rect());
        if (displaying_) {
            setBoxGeometry(getCenterWithinRect(rect(), 1));
        }
    }
    return QWidget::eventFilter(watched, event);
}

void KKProgressHUD::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = Qt::black;
    c.setAlphaF(float(backgroundAlpha_));
    p.fillRect(rect(), c);
}
