/*
 * Runs a feedback form with a problem type, a text, pictures and an optional contact, from input
 * through checks to sending. dataSource is the one list behind the pictures: reloadImages rebuilds
 * the cells from it, while decoding_ and thumbnails_ are keyed by the same slots. submitFeedback
 * checks type, text, pictures and contact in that order, and the first failure stops it before a
 * request is made. Timers and request callbacks hold the form weakly, running numbers keep an
 * older timer from ending a newer display, and closed_ keeps late answers from acting on a form
 * already given up.
 */
#include "shell/ui/VBM5OpinionFeedbackViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/media/ImageCache.h"
#include "platform/ui/Alert.h"
#include "session/ui/KKProgressHUD.h"
#include "shell/VBFeedbackRequest.h"
#include "shell/ui/VBImageCollectionViewItem.h"

namespace {

QString q(const char* s) {
    return QString::fromUtf8(s);
}

constexpr const char* kAccent = "rgb(92, 137, 255)";
constexpr const char* kHintRed = "rgb(254, 87, 83)";

// The size goes in through the font and the colour through the style sheet, which replaces any
// sheet set on the label before.
void styleLabel(QLabel* l, int px, const char* colour) {
    QFont f = l->font();
    f.setPixelSize(px);
    l->setFont(f);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
}

// The type buttons and 取消: accent title on white, highlighted as white on accent.
QString outlineButtonStyle() {
    // The :checked:disabled rule keeps the chosen type highlighted, because pickType disables that
    // button. 取消 is not checkable, so only its pressed state changes the look.
    return QString(
               "QPushButton { color: %1; background: white; border: 1px solid %1; "
               "border-radius: 2px; font-size: 14px; padding: 4px 12px; }"
               "QPushButton:checked, QPushButton:pressed { color: white; background: %1; }"
               "QPushButton:checked:disabled { color: white; background: %1; }")
        .arg(kAccent);
}

// A picture of a warning sign for the "too big" display.
QPixmap warningPicture() {
    // A new QPixmap has undefined content, so it is filled before drawing. The disc is painted
    // without a pen to avoid an outline; then a white stroke from y 4 to 11 and a dot at 14 form
    // the exclamation mark.
    QPixmap pm(18, 18);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(254, 87, 83));
    p.drawEllipse(QRectF(0, 0, 18, 18));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(9, 4), QPointF(9, 11));
    p.drawPoint(QPointF(9, 14));
    return pm;
}

// anchoredPattern makes the pattern cover the text from its first to its last character, so a
// valid number inside a longer text does not count.
bool matchesWhole(const char* pattern, const std::string& text) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(q(pattern)));
    return re.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace

VBM5OpinionFeedbackViewController::VBM5OpinionFeedbackViewController() = default;

// Cancels the decodes still under way, whose completions hold a bare this. The HUD is shared, so
// it is taken down only when it lies over this view.
VBM5OpinionFeedbackViewController::~VBM5OpinionFeedbackViewController() {
    for (auto& [slot, handle] : decoding_) {
        handle.cancel();
    }
    if (hudShown()) {
        KKProgressHUD::dismiss();
    }
}

// Creates, lays out and connects the widgets; the texts, the colours and the hiding of the hints
// follow in setupSubviews.
QWidget* VBM5OpinionFeedbackViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5OpinionFeedbackViewController");
    v->resize(640, 640);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(10);
    auto label = [&](const char* name) {
        auto* l = new QLabel(v);
        l->setObjectName(name);
        return l;
    };
    // A checkable button has already toggled when clicked arrives; pickType relies on that when it
    // reads isChecked().
    auto typeButton = [&](const char* name) {
        auto* b = new QPushButton(v);
        b->setObjectName(name);
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };

    auto* typeRow = new QHBoxLayout;
    typeRow->setSpacing(12);
    typeLabel = label("typeLabel");
    typeRow->addWidget(typeLabel);
    functionTypeButton = typeButton("functionTypeButton");
    suggestionTypeButton = typeButton("suggestionTypeButton");
    otherTypeButton = typeButton("otherTypeButton");
    typeRow->addWidget(functionTypeButton);
    typeRow->addWidget(suggestionTypeButton);
    typeRow->addWidget(otherTypeButton);
    typeHintLabel = label("typeHintLabel");
    typeRow->addWidget(typeHintLabel);
    typeRow->addStretch(1);
    col->addLayout(typeRow);

    auto* contentRow = new QHBoxLayout;
    feedbackContentLabel = label("feedbackContentLabel");
    contentRow->addWidget(feedbackContentLabel);
    feedbackHintLabel = label("feedbackHintLabel");
    contentRow->addWidget(feedbackHintLabel);
    contentRow->addStretch(1);
    col->addLayout(contentRow);

    // The text view with its placeholder over it and the counter in its lower right corner.
    auto* textBox = new QWidget(v);
    textBox->setObjectName("feedbackContentBox");
    textBox->setFixedHeight(150);
    feedbackContentView = new QPlainTextEdit(textBox);
    feedbackContentView->setObjectName("feedbackContentView");
    // 592 is the form's width of 640 less the two side margins of 24. textBox has no layout, so
    // its children keep these fixed places.
    feedbackContentView->setGeometry(0, 0, 592, 150);
    placeholderLabel = new QLabel(textBox);
    placeholderLabel->setObjectName("placeholderLabel");
    placeholderLabel->setGeometry(8, 6, 570, 22);
    // Lets clicks through to the editor beneath; otherwise the label would catch them and the
    // cursor could not be set there.
    placeholderLabel->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    countLabel = new QLabel(textBox);
    countLabel->setObjectName("countLabel");
    // Gives x 502 and y 126; with a size of 80 by 20 that leaves 10 px to the right edge and 4 px
    // to the lower one.
    countLabel->setGeometry(592 - 90, 150 - 24, 80, 20);
    countLabel->setAlignment(Qt::AlignCenter);
    // textDidChange colours the number with a span, which needs rich text.
    countLabel->setTextFormat(Qt::RichText);
    col->addWidget(textBox);

    imageLabel = label("imageLabel");
    imageLabel->setTextFormat(Qt::RichText);
    col->addWidget(imageLabel);
    imageCollectionView = new QWidget(v);
    imageCollectionView->setObjectName("imageCollectionView");
    auto* images = new QHBoxLayout(imageCollectionView);
    images->setContentsMargins(10, 10, 10, 10);
    images->setSpacing(10);
    // This stretch has to stay the last item: reloadImages inserts the cells in front of it by
    // index, which keeps them to the left.
    images->addStretch(1);
    // 135 of room for the cells plus the layout's margins of 10 above and below, 155 in all.
    imageCollectionView->setFixedHeight(135 + 20);
    col->addWidget(imageCollectionView);
    auto* tooBigRow = new QHBoxLayout;
    tooBigImageView = label("tooBigImageView");
    tooBigImageView->setPixmap(warningPicture());
    tooBigImageLabel = label("tooBigImageLabel");
    tooBigRow->addWidget(tooBigImageView);
    tooBigRow->addWidget(tooBigImageLabel);
    tooBigRow->addStretch(1);
    col->addLayout(tooBigRow);

    auto* contactRow = new QHBoxLayout;
    contactRow->setSpacing(12);
    contactLabel = label("contactLabel");
    contactRow->addWidget(contactLabel);
    contactField = new QLineEdit(v);
    contactField->setObjectName("contactField");
    contactField->setMinimumWidth(260);
    contactRow->addWidget(contactField);
    contactHintLabel = label("contactHintLabel");
    contactRow->addWidget(contactHintLabel);
    contactRow->addStretch(1);
    col->addLayout(contactRow);
    col->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    buttons->addStretch(1);
    cancelButton = new QPushButton(v);
    cancelButton->setObjectName("cancelButton");
    submitButton = new QPushButton(v);
    submitButton->setObjectName("submitButton");
    for (QPushButton* b : {cancelButton, submitButton}) {
        b->setFixedSize(100, 32);
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    col->addLayout(buttons);

    // clicked is not sent for setChecked(), so the restore methods can uncheck the other buttons
    // without starting another round of pickType.
    QObject::connect(functionTypeButton, &QPushButton::clicked, v, [this] { pickTypeFunction(); });
    QObject::connect(suggestionTypeButton, &QPushButton::clicked, v,
                     [this] { pickTypeSuggestion(); });
    QObject::connect(otherTypeButton, &QPushButton::clicked, v, [this] { pickTypeOther(); });
    QObject::connect(submitButton, &QPushButton::clicked, v, [this] { submitFeedback(); });
    QObject::connect(cancelButton, &QPushButton::clicked, v, [this] { cancelFeedback(); });
    QObject::connect(feedbackContentView, &QPlainTextEdit::textChanged, v,
                     [this] { textDidChange(); });
    QObject::connect(feedbackContentView, &QPlainTextEdit::cursorPositionChanged, v,
                     [this] { textViewDidChangeSelection(); });
    // textEdited reports the user's edits only, not text set by code.
    QObject::connect(contactField, &QLineEdit::textEdited, v, [this] { controlTextDidChange(); });
    return v;
}

void VBM5OpinionFeedbackViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    setupSubviews();
    std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
        std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
    // The notification goes to every form that observes it; deleteFeedbackImage finds out whether
    // the slot is one of its own.
    tokens_.push_back(plat::NotificationCenter::defaultCenter().addObserver(
        "deleteFeedbackImage", [weak](const plat::Notification& n) {
            if (auto self = weak.lock()) {
                self->deleteFeedbackImage(n);
            }
        }));
}

void VBM5OpinionFeedbackViewController::setupSubviews() {
    typeLabel->setText("    " + q("问题类型"));
    styleLabel(typeLabel, 14, "rgb(51, 51, 51)");
    functionTypeButton->setText(q("功能故障"));
    suggestionTypeButton->setText(q("产品建议"));
    otherTypeButton->setText(q("其他"));
    for (QPushButton* b : {functionTypeButton, suggestionTypeButton, otherTypeButton}) {
        b->setStyleSheet(outlineButtonStyle());
    }
    typeHintLabel->setText(q("请选择问题类型"));
    styleLabel(typeHintLabel, 12, kHintRed);
    // The hints get their texts here but stay hidden until submitFeedback finds a reason to show
    // them.
    typeHintLabel->hide();
    feedbackContentLabel->setText("    " + q("反馈内容"));
    styleLabel(feedbackContentLabel, 14, "rgb(51, 51, 51)");
    feedbackContentView->setStyleSheet(
        "QPlainTextEdit { font-size: 12px; color: rgb(102, 102, 102); border: 1px solid "
        "rgb(220, 220, 226); }");
    feedbackHintLabel->setText(q("请输入反馈内容"));
    styleLabel(feedbackHintLabel, 12, kHintRed);
    feedbackHintLabel->hide();
    placeholderLabel->setText(q("请填写5个字以上的问题或建议描述，以便我们提供更好的帮助"));
    styleLabel(placeholderLabel, 14, "rgb(153, 153, 153)");
    styleLabel(countLabel, 12, "rgb(153, 153, 153)");
    countLabel->setText(QString("0/%1").arg(kMaxLength));
    imageLabel->setText("<span style=\"font-size:14px; color:rgb(51,51,51)\">" + q("相关图片") +
                        q("：") + "</span><span style=\"font-size:12px; color:rgb(170,170,170)\">" +
                        q("支持JPEG/JPG/PNG/HEIC格式、最多上传4张") + "</span>");
    tooBigImageLabel->setText(q("图片过大，单张图片不超过10M"));
    styleLabel(tooBigImageLabel, 12, kHintRed);
    tooBigImageView->hide();
    tooBigImageLabel->hide();
    contactLabel->setText(q("联系方式"));
    styleLabel(contactLabel, 14, "rgb(51, 51, 51)");
    contactField->setPlaceholderText(q("手机或邮箱，方便我们联系您"));
    contactField->setStyleSheet("QLineEdit { font-size: 12px; color: rgb(102, 102, 102); }");
    contactHintLabel->setText(q("请输入正确的联系方式"));
    styleLabel(contactHintLabel, 12, kHintRed);
    contactHintLabel->hide();
    submitButton->setText(q("提交"));
    submitButton->setStyleSheet(
        QString("QPushButton { color: white; background: %1; border: 1px solid rgba(211, 211, "
                "211, 128); border-radius: 2px; font-size: 14px; }"
                "QPushButton:pressed { color: black; background: white; border: 1px solid "
                "rgb(211, 211, 211); }")
            .arg(kAccent));
    cancelButton->setText(q("取消"));
    cancelButton->setStyleSheet(outlineButtonStyle());
    view()->setStyleSheet("QWidget#VBM5OpinionFeedbackViewController { background: white; }");
    // A default-made model serves as the add slot, as in deleteFeedbackImage, so a form without
    // pictures still has a cell to add from.
    dataSource.push_back(std::make_shared<VBImageCollectionViewModel>());
    reloadImages();
}

// --- the problem type ---

void VBM5OpinionFeedbackViewController::pickType(QPushButton* chosen) {
    // Together with the disabling below this makes the three buttons work as one group: after the
    // first choice exactly one is checked.
    if (!chosen->isChecked()) {
        return;
    }
    chosen->setEnabled(false);  // a second click cannot turn it off
    typeHintLabel->hide();
    // The others are unchecked and enabled again. After 功能故障 and then 其他, 其他 is checked and
    // disabled while 功能故障 can be clicked once more.
    if (chosen != functionTypeButton) {
        restoreFunctionButton();
    }
    if (chosen != suggestionTypeButton) {
        restoreSuggestionButton();
    }
    if (chosen != otherTypeButton) {
        restoreOtherButton();
    }
}

void VBM5OpinionFeedbackViewController::pickTypeFunction() {
    pickType(functionTypeButton);
}
void VBM5OpinionFeedbackViewController::pickTypeSuggestion() {
    pickType(suggestionTypeButton);
}
void VBM5OpinionFeedbackViewController::pickTypeOther() {
    pickType(otherTypeButton);
}
void VBM5OpinionFeedbackViewController::restoreFunctionButton() {
    functionTypeButton->setChecked(false);
    functionTypeButton->setEnabled(true);
}
void VBM5OpinionFeedbackViewController::restoreSuggestionButton() {
    suggestionTypeButton->setChecked(false);
    suggestionTypeButton->setEnabled(true);
}
void VBM5OpinionFeedbackViewController::restoreOtherButton() {
    otherTypeButton->setChecked(false);
    otherTypeButton->setEnabled(true);
}

// --- the text and the contact ---

QString VBM5OpinionFeedbackViewController::cutToLength(const QString& text, int max) {
    // max counts UTF-16 units, not visible characters. With max 5 and an emoji in units 5 and 6,
    // the unit at index 4 is a high surrogate, so n drops to 4 and the emoji is left out whole.
    if (text.size() <= max) {
        return text;
    }
    int n = max;
    if (n > 0 && text.at(n - 1).isHighSurrogate()) {
        --n;  // never half a character
    }
    return text.left(n);
}

void VBM5OpinionFeedbackViewController::textDidChange() {
    // setPlainText below sends textChanged again; the flag ends that inner call at once, and the
    // outer one goes on with the cut text.
    if (cutting_) {
        return;
    }
    QString text = feedbackContentView->toPlainText();
    if (text.size() > kMaxLength) {
        text = cutToLength(text, kMaxLength);
        cutting_ = true;
        // Replaces the whole document, which also clears the undo history and puts the cursor at
        // the start; it is then moved to the end, where typing goes on.
        feedbackContentView->setPlainText(text);
        feedbackContentView->moveCursor(QTextCursor::End);
        cutting_ = false;
    }
    placeholderLabel->setVisible(text.isEmpty());
    // Read and cleared by textViewDidChangeSelection, which uses it to tell a cursor move caused
    // by an edit from one made by the user.
    textJustChanged_ = true;
    const QString count = QString::number(text.size());
    // After the cut the size cannot be above the limit, so equality is the test for a full text,
    // and only then is the number red.
    countLabel->setText((text.size() == kMaxLength
                             ? "<span style=\"color:rgb(254,87,83)\">" + count + "</span>"
                             : count) +
                        QString("/%1").arg(kMaxLength));
}

void VBM5OpinionFeedbackViewController::textViewDidChangeSelection() {
    // The cursor moves made by the cut itself must not count as the user's.
    if (cutting_) {
        return;
    }
    feedbackHintLabel->hide();
    // The cursor moved by an edit: the text's own rule above stands (an emptied view shows the
    // placeholder again); moved by the user: the placeholder goes.
    if (textJustChanged_) {
        textJustChanged_ = false;
        return;
    }
    placeholderLabel->hide();
}

// The hint goes with the first edit; the contact is not judged again until the next submit.
void VBM5OpinionFeedbackViewController::controlTextDidChange() {
    contactHintLabel->hide();
}

// One match among the four patterns is enough. Each takes exactly eleven digits starting with 1,
// so spaces, dashes or a country code fail. 17700000000 misses the first three and passes the
// fourth as 1, 77, one digit and seven more.
bool VBM5OpinionFeedbackViewController::isPhoneNumberValid(const std::string& text) {
    static const char* const kMobile[] = {
        R"(^1(3[0-9]|5[0-35-9]|8[025-9])\d{8}$)",
        R"(^1(34[0-8]|(3[5-9]|5[017-9]|8[278])\d)\d{7}$)",
        R"(^1(3[0-2]|5[256]|7[56]|8[56])\d{8}$)",
        R"(^1((33|53|77|8[09])[0-9]|349)\d{7}$)",
    };
    for (const char* p : kMobile) {
        if (matchesWhole(p, text)) {
            return true;
        }
    }
    return false;
}

// Before the @ at most one dot is taken, after it at least one is needed, and no part between dots
// may be empty. So a.b passes as the front part and a.b.c does not; b.c passes as the domain and b
// alone does not.
bool VBM5OpinionFeedbackViewController::isEmailValid(const std::string& text) {
    return matchesWhole(
        R"(^(([a-zA-Z0-9_-]+)|([a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)))@[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$)",
        text);
}

// --- the pictures ---

void VBM5OpinionFeedbackViewController::addImage() {
    plat::ui::OpenPanelOptions o;
    o.canChooseFiles = true;
    o.canChooseDirectories = false;
    o.allowsMultipleSelection = false;
    o.allowedFileTypes = {"JPEG", "JPG", "jpeg", "jpg", "png", "PNG", "HEIC", "heic"};
    std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
        std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
    plat::ui::beginOpenPanel(o, view()->window(), [weak](bool ok, std::vector<std::string> paths) {
        auto self = weak.lock();
        // The form may be gone before the panel answers; a cancelled panel or an empty list adds
        // nothing.
        if (!self || !ok || paths.empty()) {
            return;
        }
        self->addImageAtPath(paths.front());
    });
}

// Refuses duplicates first, then files that are too big, and only then changes the list.
// Duplicates are found by comparing path texts, so the same picture under another path counts as
// new.
void VBM5OpinionFeedbackViewController::addImageAtPath(const std::string& path) {
    plat::logf("---%s", path.c_str());
    for (const auto& slot : dataSource) {
        if (slot->type == VBImageCollectionViewModel::kPicture && slot->imageLocation == path) {
            flashHud("图片已存在，请勿重复添加", 1);
            return;
        }
    }
    // The size from the file system (0 when it cannot be read): the file is not read here.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const unsigned long long bytes = ec ? 0 : size;
    // A file of exactly the limit is accepted. One whose size could not be read counts as 0 and
    // passes too; submitFeedback looks again whether the file exists.
    if (bytes > static_cast<unsigned long long>(kMaxPictureBytes)) {
        tooBigImageView->show();
        tooBigImageLabel->show();
        // Each refusal takes a new number, and its timer hides the hint only if that number is
        // still the latest. With refusals at 0 s and 1 s, the timer at 2 s finds a newer number
        // and does nothing; the one at 3 s hides the hint.
        const uint64_t shown = ++tooBigShown_;
        std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
            std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
        plat::mainQueue().after(2, [weak, shown] {
            auto self = weak.lock();
            if (self && self->tooBigShown_ == shown) {
                self->tooBigImageView->hide();
                self->tooBigImageLabel->hide();
            }
        });
        return;
    }
    auto slot = std::make_shared<VBImageCollectionViewModel>();
    slot->type = VBImageCollectionViewModel::kPicture;
    slot->imageLocation = path;
    // Relies on the add slot being the last entry. With a limit of 4, three pictures and the add
    // slot make four entries: the add slot goes and the fourth picture takes the room.
    if (dataSource.size() >= static_cast<size_t>(kMaxPictures)) {
        dataSource.pop_back();  // the add slot
    }
    // Inserting at the front keeps the add slot at the end. It also means that the paths are later
    // sent with the newest picture first.
    dataSource.insert(dataSource.begin(), slot);
    reloadImages();
    // Started after the reload, so that the slot's cell already exists when the completion looks
    // for it.
    decodeThumbnail(slot);
}

void VBM5OpinionFeedbackViewController::decodeThumbnail(
    const std::shared_ptr<VBImageCollectionViewModel>& slot) {
    // The loader is made for the first picture and then kept. Its limits ask for a thumbnail 8 px
    // smaller than the cell's side in each direction.
    if (!loader_) {
        plat::media::ImageLimits limits;
        limits.maxWidth = VBImageCollectionViewItem::kSide - 8;
        limits.maxHeight = VBImageCollectionViewItem::kSide - 8;
        loader_ =
            std::make_unique<plat::media::ImageLoader>(plat::media::ImageCache::shared(), limits);
    }
    // The completion never runs once the loader (owned here) is gone.
    decoding_[slot] =
        loader_->decodeFile(slot->imageLocation, [this, slot](plat::Result<std::string> picture) {
            // The entry is dropped whatever the result, so thumbnailsPending() counts only decodes
            // without an answer.
            decoding_.erase(slot);
            if (std::find(dataSource.begin(), dataSource.end(), slot) == dataSource.end()) {
                return;  // removed meanwhile
            }
            // Good results are read as PNG bytes, whatever the picked file's format. After a
            // failure the pixmap stays null and is stored all the same; the slot remains and its
            // path is still sent.
            QPixmap pixmap;
            if (picture) {
                pixmap.loadFromData(reinterpret_cast<const uchar*>(picture->data()),
                                    static_cast<uint>(picture->size()), "PNG");
            } else {
                plat::logf("feedback picture %s: %s", slot->imageLocation.c_str(),
                           picture.error().describe().c_str());
            }
            thumbnails_[slot] = pixmap;
            // Cells are found by their model because a reload may have replaced them since the
            // decode began.
            for (auto* c : cells_) {
                if (c->model() == slot) {
                    c->setPicture(pixmap);
                }
            }
        });
}

size_t VBM5OpinionFeedbackViewController::thumbnailsPending() const {
    return decoding_.size();
}

void VBM5OpinionFeedbackViewController::deleteFeedbackImage(const plat::Notification& n) {
    const auto* model = n.userInfo.get<std::shared_ptr<VBImageCollectionViewModel>>("model");
    if (!model) {
        return;
    }
    // Shared pointers compare by address, so only a slot object from this form's own list is
    // found, not one that merely has the same path.
    const auto it = std::find(dataSource.begin(), dataSource.end(), *model);
    if (it == dataSource.end()) {
        return;  // a slot of another form
    }
    // Stops a decode that is no longer wanted and drops its entry here instead of leaving that to
    // the completion.
    if (auto d = decoding_.find(*model); d != decoding_.end()) {
        d->second.cancel();
        decoding_.erase(d);
    }
    thumbnails_.erase(*model);
    dataSource.erase(it);
    // A full row has no add slot. Removing one of its pictures makes room, so the add slot comes
    // back at the end: four pictures become three and the add slot.
    const bool hasAdd = std::any_of(dataSource.begin(), dataSource.end(), [](const auto& s) {
        return s->type == VBImageCollectionViewModel::kAddSlot;
    });
    if (!hasAdd) {
        dataSource.push_back(std::make_shared<VBImageCollectionViewModel>());
    }
    reloadImages();
}

void VBM5OpinionFeedbackViewController::reloadImages() {
    auto* layout = static_cast<QHBoxLayout*>(imageCollectionView->layout());
    for (auto* c : cells_) {
        // Later: the cell whose button asked for this may still be in its click.
        layout->removeWidget(c);
        // Hidden at once, because deleteLater() destroys the cell only when control is back in the
        // event loop.
        c->hide();
        c->deleteLater();
    }
    cells_.clear();
    int i = 0;
    for (const auto& slot : dataSource) {
        auto* c = new VBImageCollectionViewItem(imageCollectionView);
        c->setModel(slot);
        // Thumbnails decoded earlier are reused, so a rebuild starts no new decode.
        if (auto t = thumbnails_.find(slot); t != thumbnails_.end()) {
            c->setPicture(t->second);
        }
        c->addImageCallback = [this] { addImage(); };
        layout->insertWidget(i++, c);
        cells_.push_back(c);
    }
}

// Gives null for an index outside the current cells. The pointer is good only until the next
// reloadImages, which replaces all cells.
VBImageCollectionViewItem* VBM5OpinionFeedbackViewController::cell(int index) const {
    return index >= 0 && index < static_cast<int>(cells_.size()) ? cells_[index] : nullptr;
}

// --- the HUD ---

bool VBM5OpinionFeedbackViewController::hudShown() const {
    // One HUD serves all views, so it counts as shown here only when its parent is this view.
    // isViewLoaded() is tested first, so view() is not asked for before there is one.
    auto* hud = KKProgressHUD::existingInstance();
    return hud && isViewLoaded() && hud->displaying() &&
           hud->parentView() == const_cast<VBM5OpinionFeedbackViewController*>(this)->view();
}

std::string VBM5OpinionFeedbackViewController::hudText() const {
    auto* hud = KKProgressHUD::existingInstance();
    return hudShown() && hud->label() ? hud->label()->text().toStdString() : std::string();
}

// hudShownAt_ is a running number, not a time. The timer dismisses the HUD only if no later
// message of this form has taken a new number and the HUD is still over this view; a HUD that has
// moved to another view is left alone.
void VBM5OpinionFeedbackViewController::flashHud(const std::string& text, double seconds) {
    KKProgressHUD::showStatus(text, view());
    const uint64_t shown = ++hudShownAt_;
    std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
        std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
    plat::mainQueue().after(seconds, [weak, shown] {
        auto self = weak.lock();
        if (self && self->hudShownAt_ == shown && self->hudShown()) {
            KKProgressHUD::dismiss();
        }
    });
}

// --- submitting and giving up ---

void VBM5OpinionFeedbackViewController::submitFeedback() {
    submitButton->setChecked(false);
    const bool typed = functionTypeButton->isChecked() || suggestionTypeButton->isChecked() ||
                       otherTypeButton->isChecked();
    if (!typed) {
        typeHintLabel->show();
        return;
    }
    const QString text = feedbackContentView->toPlainText();
    // The length is in UTF-16 units and counts spaces, so an emoji may count as two. textDidChange
    // already keeps the upper bound, so the texts below speak only of an empty or a short input.
    if (text.size() < kMinLength || text.size() > kMaxLength) {
        feedbackHintLabel->setText(text.isEmpty() ? q("请输入反馈内容") : q("反馈内容不少于5个字"));
        feedbackHintLabel->show();
        return;
    }
    // A picked file may have been moved or deleted since, so each path is looked at again. This
    // form of exists() does not throw and gives false on an error, which then counts as a missing
    // file.
    for (const auto& slot : dataSource) {
        std::error_code ec;
        if (slot->type == VBImageCollectionViewModel::kPicture &&
            !std::filesystem::exists(slot->imageLocation, ec)) {
            flashHud("图片不存在！", 1);
            return;
        }
    }
    const std::string contact = contactField->text().toStdString();
    if (!contact.empty()) {
        // An @ decides the check: with one the text must pass as an e-mail address, without one as
        // a mobile number. An empty contact is allowed and skips both.
        const bool ok = contact.find('@') != std::string::npos ? isEmailValid(contact)
                                                               : isPhoneNumberValid(contact);
        if (!ok) {
            contactHintLabel->show();
            return;
        }
    }
    httpRequestForSubmit();
}

void VBM5OpinionFeedbackViewController::httpRequestForSubmit() {
    auto request = VBFeedbackRequest::create();
    // submitFeedback has made sure that a type is checked; called without one, this would send an
    // empty type.
    std::string type;
    if (functionTypeButton->isChecked()) {
        plat::log("选中了功能故障");
        type = "bug";
    }
    if (suggestionTypeButton->isChecked()) {
        plat::log("选中了产品建议");
        type = "suggestion";
    }
    if (otherTypeButton->isChecked()) {
        plat::log("选中了其他");
        type = "other";
    }
    std::vector<std::string> paths;
    for (const auto& slot : dataSource) {
        // The add slot stands for no file and is left out, so the list is empty when no picture
        // was added.
        if (slot->type == VBImageCollectionViewModel::kPicture) {
            paths.push_back(slot->imageLocation);
        }
    }
    std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
        std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
    request->successBlock = [weak](const Json::Value&) {
        auto self = weak.lock();
        // An answer for a form already given up must not show a HUD on it or close it a second
        // time.
        if (!self || self->closed_) {
            return;
        }
        KKProgressHUD::dismiss();
        KKProgressHUD::showStatus("提交成功", self->view());
        // The new number also stops the timer of an earlier message from ending this one too soon.
        const uint64_t shown = ++self->hudShownAt_;
        plat::mainQueue().after(3, [weak, shown] {
            auto s = weak.lock();
            if (!s || s->closed_) {
                return;
            }
            if (s->hudShownAt_ == shown && s->hudShown()) {
                KKProgressHUD::dismiss();
            }
            // The form closes after the 3 s even if the HUD shows something newer; closeForm takes
            // down whatever is still over the view.
            s->closeForm();
        });
    };
    request->failureBlock = [weak](const plat::Error& error) {
        auto self = weak.lock();
        if (!self || self->closed_) {
            return;
        }
        KKProgressHUD::dismiss();
        // describe() stands in when the error has no message of its own. The form stays open with
        // its input for another try.
        self->flashHud(error.message.empty() ? error.describe() : error.message, 3);
    };
    KKProgressHUD::showStatus("提交中", view());
    // No timer belongs to this number: the waiting message stays until an answer replaces it, and
    // timers of older messages no longer match.
    ++hudShownAt_;
    // Called last, so that both blocks are in place before any answer can come.
    request->httpRequestForFeedbackWithSysModel(type,
                                                feedbackContentView->toPlainText().toStdString(),
                                                paths, contactField->text().toStdString());
}

bool VBM5OpinionFeedbackViewController::nothingEntered() const {
    const bool typed = functionTypeButton->isChecked() || suggestionTypeButton->isChecked() ||
                       otherTypeButton->isChecked();
    // The add slot does not count as input, or an untouched form would already ask before closing.
    const bool pictures = std::any_of(dataSource.begin(), dataSource.end(), [](const auto& s) {
        return s->type == VBImageCollectionViewModel::kPicture;
    });
    return !typed && feedbackContentView->toPlainText().isEmpty() && !pictures &&
           contactField->text().isEmpty();
}

void VBM5OpinionFeedbackViewController::cancelFeedback() {
    plat::log("取消");
    if (nothingEntered()) {
        closeForm();
        return;
    }
    alertForCancel();
}

// Takes the same way as 取消, so this too asks before anything entered is lost.
void VBM5OpinionFeedbackViewController::closeWindowAction() {
    plat::log("即将关闭窗口");
    cancelFeedback();
}

void VBM5OpinionFeedbackViewController::alertForCancel() {
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "问题尚未提交，确定放弃？";
    a.style = plat::ui::AlertStyle::Warning;
    // The handler gets the position in this list: 0 gives up the input, any other answer keeps the
    // form.
    a.buttons = {"确定", "取消"};
    std::weak_ptr<VBM5OpinionFeedbackViewController> weak =
        std::static_pointer_cast<VBM5OpinionFeedbackViewController>(shared_from_this());
    plat::ui::beginSheet(a, view()->window(), [weak](int button) {
        auto self = weak.lock();
        // The form may have closed while the sheet was up, for example by the timer after a
        // successful submit; closed_ then prevents a second closing.
        if (self && button == 0 && !self->closed_) {
            self->closeForm();
        }
    });
}

// closed_ is set first, so that a callback arriving from here on sees it. The HUD is taken down
// and "feedbackClose" is posted before the window closes, while the view is still in place.
void VBM5OpinionFeedbackViewController::closeForm() {
    closed_ = true;
    if (hudShown()) {
        KKProgressHUD::dismiss();
    }
    plat::NotificationCenter::defaultCenter().post("feedbackClose");
    if (isViewLoaded()) {
        view()->window()->close();
    }
}
