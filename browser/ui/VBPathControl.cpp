/*
 * Rebuilds a row of flat buttons from a path and reports the path up to the clicked one through
 * onClick.
 */
#include "browser/ui/VBPathControl.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

VBPathControl::VBPathControl(QWidget* parent) : QWidget(parent) {
    setObjectName("pathControl");
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(4, 0, 4, 0);
    layout_->setSpacing(2);
    // The stretch stays last and pushes the buttons to the left; setPath inserts before it.
    layout_->addStretch(1);
}

void VBPathControl::setPath(const std::string& shownPath) {
    if (shownPath == path_ && !items_.empty()) {
        return;
    }
    path_ = shownPath;
    for (QWidget* w : parts_) {
        layout_->removeWidget(w);
        w->hide();
        // Deleted later, not at once: onClick may lead back here while the clicked button is still
        // emitting its signal.
        w->deleteLater();
    }
    parts_.clear();
    items_.clear();
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= shownPath.size()) {
        size_t slash = shownPath.find('/', start);
        if (slash == std::string::npos) {
            slash = shownPath.size();
        }
        // Empty components are skipped, so leading, doubled and trailing slashes add no button.
        if (slash > start) {
            components.push_back(shownPath.substr(start, slash - start));
        }
        start = slash + 1;
    }
    std::string prefix;
    int position = 0;
    for (size_t i = 0; i < components.size(); ++i) {
        // For "/drives/a" the prefix is "/drives" at the first button and "/drives/a" at the
        // second.
        prefix += "/" + components[i];
        if (i > 0) {
            auto* sep = new QLabel(QStringLiteral("›"), this);
            sep->setObjectName("pathSeparator");
            layout_->insertWidget(position++, sep);
            parts_.push_back(sep);
        }
        auto* b = new QToolButton(this);
        b->setText(QString::fromStdString(components[i]));
        b->setObjectName(QString("pathItem%1").arg(i));
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        // Each button keeps its own copy, because prefix goes on growing.
        const std::string clicked = prefix;
        connect(b, &QToolButton::clicked, this, [this, clicked] {
            if (onClick) {
                onClick(clicked);
            }
        });
        layout_->insertWidget(position++, b);
        parts_.push_back(b);
        items_.push_back(b);
    }
}
