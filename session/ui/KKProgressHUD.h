#pragma once

#include <memory>
#include <string>

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

class KKActivityIndicator;
class KKProgressIndicator;
class QLabel;
class QPushButton;
namespace plat {
class Timer;
}

// The busy indicator of the whole client: a dark rounded box with a white spinner and a
// status line in the middle of a view, over a dimming overlay whose mask swallows the clicks
// on the view. One shared instance; a second show replaces the first (over the new view,
// overlay and mask included). Fades in and out in 0.15 seconds on plat timers. Main thread
// only.
//
//   KKProgressHUD::showStatus("正在加载", view);
//   ... KKProgressHUD::dismiss();
//
// The shared overlay lives in the covered view; if that view is destroyed while covered, the
// HUD goes with it and the next show makes a new one.
class KKProgressHUD : public QWidget {
  public:
    static constexpr double kFadeSeconds = 0.15;

    // The shared instance, made on first use.
    static KKProgressHUD& instance();
    // The shared instance if it exists (tests).
    static KKProgressHUD* existingInstance();

    static void showStatus(const std::string& status, QWidget* view);
    static void showProgress(double progress, const std::string& status, QWidget* view);
    static void dismiss();
    static void popActivity();

    void showStatusFromView(const std::string& status, QWidget* view);
    void showProgressFromView(double progress, const std::string& status, QWidget* view);
    void popActivityOnce();
    void setBackgroundAlpha(double alpha, bool disableActions);

    // --- state (tests and callers read these) ---
    QWidget* parentView() const { return parentView_.data(); }
    QWidget* mainHUD() const { return mainHUD_; }
    KKActivityIndicator* activityIndicator() const { return activityIndicator_; }
    KKProgressIndicator* progressIndicator() const { return progressIndicator_; }
    QLabel* label() const { return label_; }
    QPushButton* backgroundMask() const { return backgroundMask_; }
    QSizeF pSize() const { return pSize_; }
    bool displaying() const { return displaying_; }
    uint64_t activityCount() const { return activityCount_; }
    bool keepActivityCount = false;
    bool actionsEnabled = false;
    double backgroundAlpha() const { return backgroundAlpha_; }
    double boxOpacity() const { return boxOpacity_; }
    const double pAlpha = 0.9;
    const double pPadding = 10;
    QPointF pOffset{0, 0};
    QSizeF indicatorSize{40, 40};

    // The box rectangle of `scale` centred in a rectangle of the given size.
    QRectF getCenterWithinRect(const QRectF& rect, double scale) const;
    static double heightForString(const QString& text, const QFont& font, double width);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KKProgressHUD();
    void initializePopup();
    void beginShowView();
    void replaceViewQuick();
    void showViewAnimated();
    void hideViewAnimated();
    void finishHideView();
    void addMask();
    void removeMask();
    void updateLayout();
    void setBoxOpacity(double opacity);
    void setBoxGeometry(const QRectF& rect);
    void attachTo(QWidget* view);
    // Runs `step(fraction)` over kFadeSeconds, then `done`.
    void animate(std::function<void(double)> step, std::function<void()> done);

    QPointer<QWidget> parentView_;
    QWidget* mainHUD_ = nullptr;
    KKActivityIndicator* activityIndicator_ = nullptr;
    KKProgressIndicator* progressIndicator_ = nullptr;
    QLabel* label_ = nullptr;
    QPushButton* backgroundMask_ = nullptr;
    QSizeF pSize_{0, 0};
    bool displaying_ = false;
    uint64_t activityCount_ = 0;
    double backgroundAlpha_ = 0.4;
    double boxOpacity_ = 0;
    double labelHeight_ = 0;
    std::unique_ptr<plat::Timer> animation_;
};
