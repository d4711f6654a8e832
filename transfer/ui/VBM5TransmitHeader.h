#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "transfer/VBM5TransmitModel.h"

class QLabel;

// The title line of a section of the transfer list (24 points high): "正在上传", "正在下载",
// "已完成上传" or "已完成下载", with a disclosure mark when the section may be folded.
// Main thread only.
class VBM5TransmitHeader : public QWidget {
  public:
    static constexpr int kHeight = 24;

    explicit VBM5TransmitHeader(QWidget* parent = nullptr);
    void setHeaderItem(std::shared_ptr<VBM5TransmitHeaderModel> item);
    const std::shared_ptr<VBM5TransmitHeaderModel>& headerItem() const { return item_; }
    // The disclosure mark: none, folded or open.
    enum class Disclosure { None, Collapsed, Expanded };
    void setDisclosure(Disclosure d);
    // Called on a click on the line.
    std::function<void()> onClick;

    QLabel* titleField = nullptr;

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QLabel* arrow_ = nullptr;
    std::shared_ptr<VBM5TransmitHeaderModel> item_;
};
