#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPixmap>

#include "platform/foundation/NotificationCenter.h"
#include "platform/media/ImageLoader.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "shell/ui/VBImageCollectionViewModel.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class VBImageCollectionViewItem;

// The feedback form: a problem type, a text of 5 to 240 characters (UTF-16 units; a cut never
// splits a surrogate pair), up to 4 pictures of at most 10,485,760 bytes each (the size is read
// from the file system; a bigger file is never read) and an optional contact (a mobile number,
// or an e-mail address when it holds "@"). 提交 checks the entries in a fixed order and shows
// the first problem beside its control; otherwise it sends them as a "feedback" log
// (VBFeedbackRequest) with the HUD "提交中". On success the HUD says "提交成功" and 3 s later the
// form posts "feedbackClose" and closes; a failure shows the error for 3 s and keeps every
// entry. Giving up (取消 or the close button) asks first when anything was entered.
//
// A picture's thumbnail is decoded once, off the main thread, when it is added (bounded: the
// cell's size, and a picture announcing too many pixels is never decoded); its cell shows it
// once ready. A reply that arrives after the form closed touches nothing. Main thread only.
class VBM5OpinionFeedbackViewController : public VBM5BaseViewController {
  public:
    static constexpr int kMaxLength = 240;
    static constexpr int kMinLength = 5;
    static constexpr int kMaxPictures = 4;
    static constexpr long long kMaxPictureBytes = 10485760;

    VBM5OpinionFeedbackViewController();
    ~VBM5OpinionFeedbackViewController() override;

    // --- actions ---
    void pickTypeFunction();
    void pickTypeSuggestion();
    void pickTypeOther();
    void submitFeedback();
    void cancelFeedback();
    void closeWindowAction();
    // Opens the file chooser of the add slot.
    void addImage();
    // Adds a chosen picture by the list's rules (duplicate, size, at most 4).
    void addImageAtPath(const std::string& path);

    // --- text and contact ---
    void textDidChange();
    void textViewDidChangeSelection();
    void controlTextDidChange();
    static bool isPhoneNumberValid(const std::string& text);
    static bool isEmailValid(const std::string& text);
    // `text` cut to its first `max` UTF-16 units, one less when the last would be the first
    // half of a surrogate pair.
    static QString cutToLength(const QString& text, int max);

    void httpRequestForSubmit();
    void alertForCancel();
    void restoreFunctionButton();
    void restoreSuggestionButton();
    void restoreOtherButton();

    // The slots, pictures first (the most recent first), then the add slot while fewer than 4
    // pictures are listed.
    std::vector<std::shared_ptr<VBImageCollectionViewModel>> dataSource;
    // The cell showing slot `index` (null when none).
    VBImageCollectionViewItem* cell(int index) const;
    // Pictures whose thumbnail is still being decoded.
    size_t thumbnailsPending() const;
    // Whether the shared HUD is over this form, and its text.
    bool hudShown() const;
    std::string hudText() const;
    // Whether the form closed itself or was given up.
    bool closed() const { return closed_; }

    QLabel* typeLabel = nullptr;
    QPushButton* functionTypeButton = nullptr;
    QPushButton* suggestionTypeButton = nullptr;
    QPushButton* otherTypeButton = nullptr;
    QLabel* typeHintLabel = nullptr;
    QLabel* feedbackContentLabel = nullptr;
    QPlainTextEdit* feedbackContentView = nullptr;
    QLabel* feedbackHintLabel = nullptr;
    QLabel* placeholderLabel = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* imageLabel = nullptr;
    QWidget* imageCollectionView = nullptr;
    QLabel* tooBigImageView = nullptr;
    QLabel* tooBigImageLabel = nullptr;
    QLabel* contactLabel = nullptr;
    QLineEdit* contactField = nullptr;
    QLabel* contactHintLabel = nullptr;
    QPushButton* submitButton = nullptr;
    QPushButton* cancelButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void setupSubviews();
    void reloadImages();
    void decodeThumbnail(const std::shared_ptr<VBImageCollectionViewModel>& slot);
    void deleteFeedbackImage(const plat::Notification& n);
    void pickType(QPushButton* chosen);
    void flashHud(const std::string& text, double seconds);
    bool nothingEntered() const;
    void closeForm();

    std::vector<VBImageCollectionViewItem*> cells_;
    // A picture slot's thumbnail once decoded (a null pixmap: none could be), and the decodes
    // still running; both follow the slots.
    std::map<std::shared_ptr<VBImageCollectionViewModel>, QPixmap> thumbnails_;
    std::map<std::shared_ptr<VBImageCollectionViewModel>, plat::media::ImageLoader::Handle>
        decoding_;
    std::unique_ptr<plat::media::ImageLoader> loader_;  // made with the first picture
    std::vector<plat::ObserverToken> tokens_;
    uint64_t tooBigShown_ = 0;  // which "too big" display the hide belongs to
    uint64_t hudShownAt_ = 0;   // which HUD display a delayed hide belongs to
    bool closed_ = false;
    bool cutting_ = false;
    bool textJustChanged_ = false;  // the next cursor move comes from an edit
};
