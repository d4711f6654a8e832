#pragma once

#include <QLineEdit>
#include <QRectF>

// A text field whose text is drawn, edited and selected vertically centred by the rule of
// adjustedFrameToVerticallyCenterText: with H the field's height and f the height of its
// font's bounding rectangle (single precision; 0 without a font),
// d = floor((H - ceil(f)) / 2) - 1, and the text area is the rectangle moved down by d and
// made 2d lower. For H = 30 and f = 15.2: d = 6, a text area of height 18.
class VBVCenterTextFieldCell : public QLineEdit {
  public:
    explicit VBVCenterTextFieldCell(QWidget* parent = nullptr);

    QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame) const;
    static QRectF adjustedFrame(const QRectF& frame, float fontHeight);

  protected:
    void resizeEvent(QResizeEvent* event) override;
};
