/*
 * Plays one video in a view with a control bar laid over its bottom edge. loadView builds the
 * widgets, then viewDidLoad creates the player, hands it the URL and starts it. The play button
 * and the progress slider drive the player, whose time and state callbacks in turn update the
 * slider, the labels and the button picture. updatingSlider_ tells the player's own slider updates
 * from the user's seeks. A pointer filter on the holder shows the bar and restarts the countdown
 * that hides it.
 */
#include "browser/ui/VBVideoPlayViewController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/media/Media.h"
#include "platform/media/MediaLibrary.h"
#include "platform/ui/Images.h"
#include "platform/ui/VideoView.h"

using plat::media::MediaTime;
using plat::media::Player;
using plat::media::PlayerState;

namespace {

constexpr double kBarHideSeconds = 3.0;
constexpr int kBarHeight = 56;

// The tracking area over the video: entering, leaving and moving, whether or not the window
// is key.
class PointerTracker : public QObject {
  public:
    PointerTracker(VBVideoPlayViewController* owner, QObject* parent)
        : QObject(parent), owner_(owner) {}

  protected:
    // Only observes: the base filter's result is returned, so the events still reach the holder.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Enter:
                owner_->mouseEntered();
                break;
            case QEvent::Leave:
                owner_->mouseExited();
                break;
            case QEvent::MouseMove:
            // The holder has both mouse tracking and WA_Hover, so one movement may arrive as both
            // events; the second merely restarts the countdown again.
            case QEvent::HoverMove:
                owner_->mouseMoved();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    VBVideoPlayViewController* owner_;
};

// The bar's pictures: the application's images when present, else drawn in white ("v_play",
// "v_pause", "v_last", "v_next", "v_voice").
QIcon controlImage(const std::string& name) {
    if (plat::ui::hasNamedImage(name)) {
        return QIcon(plat::ui::namedImage(name));
    }
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    auto triangle = [&](QPointF a, QPointF b, QPointF c) {
        const QPointF t[] = {a, b, c};
        p.drawPolygon(t, 3);
    };
    if (name == "v_play") {
        triangle({10, 7}, {10, 25}, {25, 16});
    } else if (name == "v_pause") {
        p.drawRect(9, 7, 5, 18);
        p.drawRect(19, 7, 5, 18);
    } else if (name == "v_last") {
        p.drawRect(8, 9, 3, 14);
        triangle({24, 9}, {24, 23}, {12, 16});
    } else if (name == "v_next") {
        p.drawRect(21, 9, 3, 14);
        triangle({8, 9}, {8, 23}, {20, 16});
    } else {
        // Any other name ends up here and gets the loudspeaker.
        p.drawRect(7, 12, 5, 8);
        triangle({11, 12}, {18, 6}, {18, 26});
        p.drawRect(11, 12, 4, 8);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 2));
        // Qt counts arc angles in sixteenths of a degree: from -60 degrees over a span of 120,
        // which is the wave to the right of the loudspeaker.
        p.drawArc(QRectF(14, 9, 10, 14), -60 * 16, 120 * 16);
    }
    return QIcon(pm);
}

QPushButton* flatButton(QWidget* parent, const char* name, const char* image = nullptr) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet("QPushButton { border: none; }");
    b->setIconSize(QSize(24, 24));
    if (image) {
        b->setIcon(controlImage(image));
    }
    return b;
}

const char* stateLine(PlayerState s) {
    switch (s) {
        case PlayerState::Stopped:
            return "video stopped";
        case PlayerState::Opening:
            return "video opening";
        case PlayerState::Buffering:
            return "video buffering";
        case PlayerState::Ended:
            return "video ended";
        case PlayerState::Error:
            return "video error";
        case PlayerState::Playing:
            return "video playing";
        case PlayerState::Paused:
            return "video paused";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new state is not handled above.
    return "video";
}

}  // namespace

VBVideoPlayViewController::VBVideoPlayViewController(std::string playUrlString)
    : playUrlString_(std::move(playUrlString)) {}

VBVideoPlayViewController::~VBVideoPlayViewController() {
    // Cut first, since the connected lambda resets mediaPlayer_ and must not run on a controller
    // that is being destroyed.
    QObject::disconnect(videoViewGone_);
    hide_.cancel();
    mediaPlayer_.reset();  // before the view it paints into
}

QWidget* VBVideoPlayViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBVideoPlayViewController");
    v->resize(800, 500);

    videoHolderView = new QWidget(v);
    videoHolderView->setObjectName("videoHolderView");
    videoHolderView->setGeometry(v->rect());
    videoHolderView->setMouseTracking(true);
    videoHolderView->setAttribute(Qt::WA_Hover);

    // The bar lies over the video, inside the holder: the pointer over the bar is still over
    // the video.
    controlView = new QWidget(videoHolderView);
    controlView->setObjectName("controlView");
    controlView->setAttribute(Qt::WA_StyledBackground);
    auto* bar = new QHBoxLayout(controlView);
    bar->setContentsMargins(12, 6, 12, 6);
    bar->setSpacing(10);
    lastButton = flatButton(controlView, "lastButton", "v_last");
    // Has no picture yet; setButtonImage supplies it once playback starts.
    controlButton = flatButton(controlView, "controlButton");
    controlButton->setCheckable(true);
    controlButton->setIconSize(QSize(32, 32));
    controlButton->setFixedSize(40, 40);
    nextButton = flatButton(controlView, "nextButton", "v_next");
    currentTimeLabel = new QLabel(QString::fromStdString(MediaTime().stringValue()), controlView);
    currentTimeLabel->setObjectName("currentTimeLabel");
    progressSlider = new QSlider(Qt::Horizontal, controlView);
    progressSlider->setObjectName("progressSlider");
    // The slider counts whole percent of the video's length, which seekTarget and
    // mediaPlayerTimeChanged both rely on.
    progressSlider->setRange(0, 100);
    progressSlider->setFocusPolicy(Qt::NoFocus);
    totalTimeLabel = new QLabel(QString::fromStdString(MediaTime().stringValue()), controlView);
    totalTimeLabel->setObjectName("totalTimeLabel");
    voiceButton = flatButton(controlView, "voiceButton", "v_voice");
    voiceSlider = new QSlider(Qt::Horizontal, controlView);
    voiceSlider->setObjectName("voiceSlider");
    voiceSlider->setRange(0, 100);
    voiceSlider->setValue(100);
    voiceSlider->setFixedWidth(80);
    voiceSlider->setFocusPolicy(Qt::NoFocus);
    for (QLabel* l : {currentTimeLabel, totalTimeLabel}) {
        l->setStyleSheet("color: white; font-size: 13px;");
        l->setMinimumWidth(48);
        l->setAlignment(Qt::AlignCenter);
    }
    bar->addWidget(lastButton);
    bar->addWidget(controlButton);
    bar->addWidget(nextButton);
    bar->addWidget(currentTimeLabel);
    bar->addWidget(progressSlider, 1);
    bar->addWidget(totalTimeLabel);
    bar->addWidget(voiceButton);
    bar->addWidget(voiceSlider);

    // The holder fills the view and the bar lies along its bottom, whatever the window's size.
    class Layout : public QObject {
      public:
        Layout(VBVideoPlayViewController* c, QObject* parent) : QObject(parent), c_(c) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize) {
                auto* v = static_cast<QWidget*>(watched);
                c_->videoHolderView->setGeometry(v->rect());
                c_->controlView->setGeometry(0, v->height() - kBarHeight, v->width(), kBarHeight);
            }
            return QObject::eventFilter(watched, event);
        }
        VBVideoPlayViewController* c_;
    };
    // The filter is a child of the view it watches, so it is deleted along with it.
    v->installEventFilter(new Layout(this, v));
    // The view got its size before the filter was installed, so the bar is placed by hand once: at
    // a height of 500 its top is at 500 - 56 = 444.
    controlView->setGeometry(0, v->height() - kBarHeight, v->width(), kBarHeight);

    // The view is the context of these connections, so they end when it is destroyed.
    QObject::connect(controlButton, &QPushButton::clicked, v, [this] { controlButtonClick(); });
    QObject::connect(progressSlider, &QSlider::sliderReleased, v,
                     [this] { progressSliderAction(); });
    QObject::connect(progressSlider, &QSlider::valueChanged, v, [this] {
        // A click on the track or a key moves the slider without a drag; a drag seeks when
        // released; the player's own time reports move it too, and seek nothing.
        if (!updatingSlider_ && !progressSlider->isSliderDown()) {
            progressSliderAction();
        }
    });
    return v;
}

void VBVideoPlayViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    // The control bar: black at 0.6.
    controlView->setStyleSheet("#controlView { background-color: rgba(0, 0, 0, 153); }");
    videoHolderView->setAutoFillBackground(true);
    QPalette pal = videoHolderView->palette();
    pal.setColor(QPalette::Window, Qt::black);
    videoHolderView->setPalette(pal);

    videoView =
        new plat::ui::VideoView(QRect(QPoint(0, 0), videoHolderView->size()), videoHolderView);
    videoView->setObjectName("videoView");
    videoView->setAutoresizes(true);
    videoView->setFillScreen(false);
    // The video view was added to the holder after the bar and would cover it otherwise.
    controlView->raise();

    mediaPlayer_ = std::make_unique<Player>(videoView, this);
    // The player must not outlive the view it paints into (the window may go first, also
    // while this controller waits to be freed); the destructor cuts this connection.
    videoViewGone_ =
        QObject::connect(videoView, &QObject::destroyed, view(), [this] { mediaPlayer_.reset(); });
    plat::media::MediaLibrary::sharedLibrary();
    mediaPlayer_->setMedia(plat::media::Media::mediaWithURL(playUrlString_));
    // Added before play(), so that playback starts with the option in place.
    mediaPlayer_->media()->addOptions({{"network-caching", "15000"}});
    play();

    videoHolderView->installEventFilter(new PointerTracker(this, videoHolderView));
}

void VBVideoPlayViewController::setButtonImage(bool playing) {
    const char* name = playing ? "v_pause" : "v_play";
    controlButton->setProperty("imageName", QString::fromLatin1(name));
    controlButton->setIcon(controlImage(name));
    // Checked stands for not playing. controlButtonClick reads this state, so picture and check
    // mark must change together.
    controlButton->setChecked(!playing);
}

// Starts playback and the bar's countdown. The picture changes at once, without waiting for the
// player to report Playing. Without a player, or when it is already playing, nothing happens and
// the countdown is not restarted.
void VBVideoPlayViewController::play() {
    if (!mediaPlayer_ || mediaPlayer_->isPlaying()) {
        return;
    }
    mediaPlayer_->play();
    setButtonImage(true);
    armFade();
}

// The button switches to the play picture even when the player is already gone.
void VBVideoPlayViewController::pause() {
    if (mediaPlayer_) {
        mediaPlayer_->pause();
    }
    setButtonImage(false);
}

void VBVideoPlayViewController::controlButtonClick() {
    // Qt toggles a checkable button before it emits clicked, so this is the new state: a click
    // during playback turns unchecked into checked and pauses.
    if (controlButton->isChecked()) {
        pause();
    } else {
        play();
    }
}

int64_t VBVideoPlayViewController::seekTarget(int64_t position, int64_t length) {
    // position * length / 100 without the product: whole hundredths, then the rest.
    return (length / 100) * position + (length % 100) * position / 100;
}

void VBVideoPlayViewController::progressSliderAction() {
    if (!mediaPlayer_) {
        return;
    }
    // A length of 0 makes the target 0 wherever the slider stands.
    const int64_t length = mediaPlayer_->length().intValue();
    mediaPlayer_->setTime(MediaTime::timeWithInt(seekTarget(progressSlider->value(), length)));
    currentTimeLabel->setText(QString::fromStdString(mediaPlayer_->time().stringValue()));
}

// Ends playback and lets go of the media, but keeps the player object. The countdown is cancelled
// as well, so the bar no longer hides by itself afterwards.
void VBVideoPlayViewController::stopPlayback() {
    hide_.cancel();
    if (mediaPlayer_) {
        mediaPlayer_->stop();
        mediaPlayer_->setMedia(nullptr);
    }
}

void VBVideoPlayViewController::mediaPlayerTimeChanged(Player& player) {
    const MediaTime time = player.time();
    const MediaTime length = player.length();
    // A length still unknown (or zero) keeps the slider at its start.
    float position = 0;
    if (length.intValue() > 0) {
        // Time 30000 of length 120000 gives 25. The clamp below covers a time that lies before the
        // start or past the length.
        position = float(time.intValue()) * 100.0f / float(length.intValue());
    }
    // setValue emits valueChanged before it returns, so the flag has to enclose the call.
    // Otherwise each report that moves the slider would seek the player to a whole percent.
    updatingSlider_ = true;
    // During a drag the slider stays under the user's pointer, while the time labels go on
    // following the player.
    if (!progressSlider->isSliderDown()) {
        progressSlider->setValue(int(std::clamp(position, 0.0f, 100.0f)));
    }
    updatingSlider_ = false;
    currentTimeLabel->setText(QString::fromStdString(time.stringValue()));
    totalTimeLabel->setText(QString::fromStdString(length.stringValue()));
}

// Keeps the button right when playback starts or pauses without a click. The other states are only
// logged and leave the button as it is.
void VBVideoPlayViewController::mediaPlayerStateChanged(Player&, PlayerState state) {
    plat::log(stateLine(state));
    if (state == PlayerState::Playing) {
        setButtonImage(true);
    } else if (state == PlayerState::Paused) {
        setButtonImage(false);
    }
}

// Starts the countdown afresh, so only the latest call hides the bar. The controller must be owned
// by a shared_ptr: otherwise weak_from_this is empty and the bar never hides.
void VBVideoPlayViewController::armFade() {
    hide_.cancel();
    std::weak_ptr<VBM5BaseViewController> self = weak_from_this();
    hide_ = plat::mainQueue().after(kBarHideSeconds, [this, self] {
        // The controller may have been freed while the countdown ran; this is touched only if it
        // still exists.
        if (self.lock()) {
            setBarShown(false);
        }
    });
}

void VBVideoPlayViewController::setBarShown(bool shown) {
    // Null until loadView has run.
    if (controlView) {
        controlView->setVisible(shown);
    }
}

// Shows the bar without starting a countdown. One that is already running goes on until the next
// move restarts it.
void VBVideoPlayViewController::mouseEntered() {
    setBarShown(true);
}

void VBVideoPlayViewController::mouseExited() {
    // The bar does not vanish at once but stays for the usual three seconds.
    armFade();
}

// Each move restarts the countdown, so the bar hides once the pointer has rested for three
// seconds.
void VBVideoPlayViewController::mouseMoved() {
    setBarShown(true);
    armFade();
}
