#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

// An image view that fills its whole area with its picture without distorting it, cropping
// what overflows (aspect fill). The part shown is worked out from the view's size at every
// drawing, so it stays right after a resize. An empty picture or an empty view draws nothing.
class VBScaleToFillImageView : public QWidget {
  public:
    enum class Scaling { AxesIndependently, Proportionally, None };

    explicit VBScaleToFillImageView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    // Always stays AxesIndependently, whatever is asked.
    void setImageScaling(Scaling scaling);
    Scaling imageScaling() const { return Scaling::AxesIndependently; }

    // The part of a picture of `imageSize` shown in a view of `boundsSize`, centred in the
    // picture; an empty rectangle when either size is empty.
    static QRectF sourceRect(const QSizeF& imageSize, const QSizeF& boundsSize);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};
