/*
 * Shows alerts and open panels and hands back what the user chose. Every function that shows a
 * dialog tries the same three ways in order: a current dialog script answers without a widget
 * being made, a run without a display aborts, and otherwise a Qt dialog appears. runModal blocks
 * and returns the button's index, while the sheets and the open panel return at once and report
 * through a callback. Scripted callbacks go through the main queue, so callers get them after the
 * call has returned, as with a real dialog.
 */
#include "platform/ui/Alert.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include <cstdlib>
#include "platform/foundation/Paths.h"

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Images.h"
#include "platform/ui/testing/DialogScript.h"

namespace plat::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The name belongs to the platform plugin that Qt picks when the application object is made, so
// the answer means something only after that.
bool headless() {
    return QGuiApplication::platformName() == QLatin1String("offscreen") ||
           QGuiApplication::platformName() == QLatin1String("minimal");
}

// Aborts instead of returning, so callers need no path for a dialog that cannot be answered. The
// flush comes first because abort() need not write out buffered text.
[[noreturn]] void unanswered(const std::string& what) {
    std::fprintf(stderr,
                 "dialog runner: \"%s\" shown without a display and without a script to "
                 "answer it; stopping instead of waiting forever\n",
                 what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// A matching title wins over position: {"OK", "Cancel", "Help"} gives 1, while {"Yes", "No"} has
// no match and gives its last index, also 1. The comparison is exact, so "cancel" does not match.
// Without buttons the result is -1, the same value as a dialog not yet answered.
int cancelButtonIndex(const Alert& alert) {
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        if (alert.buttons[i] == "取消" || alert.buttons[i] == "Cancel") {
            return int(i);
        }
    }
    return alert.buttons.empty() ? -1 : int(alert.buttons.size()) - 1;
}

// Keeps a copy of the alert because reject() needs the button titles after the caller's object may
// be gone. The widgets are children of the dialog, so Qt frees them with it and the raw pointers
// in buttons_ and checkbox_ own nothing.
AlertDialog::AlertDialog(const Alert& alert, QWidget* parent) : QDialog(parent), alert_(alert) {
    setObjectName("alert");
    setWindowTitle(QApplication::applicationDisplayName());
    setModal(true);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(16);

    auto* icon = new QLabel(this);
    icon->setObjectName("alertIcon");
    // The warning icon is the starting value, so it also serves a style that neither test below
    // matches.
    QStyle::StandardPixmap which = QStyle::SP_MessageBoxWarning;
    if (alert.style == AlertStyle::Informational) {
        which = QStyle::SP_MessageBoxInformation;
    } else if (alert.style == AlertStyle::Critical) {
        which = QStyle::SP_MessageBoxCritical;
    }
    icon->setPixmap(style()->standardIcon(which).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    outer->addLayout(column, 1);

    auto* message = new QLabel(q(alert.messageText), this);
    message->setObjectName("messageText");
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setWordWrap(true);
    message->setMinimumWidth(280);
    column->addWidget(message);

    auto* informative = new QLabel(q(alert.informativeText), this);
    informative->setObjectName("informativeText");
    informative->setWordWrap(true);
    // A hidden label takes no room in the layout, so an alert with just a headline shows no gap
    // here.
    informative->setVisible(!alert.informativeText.empty());
    column->addWidget(informative);

    if (alert.accessoryImage) {
        auto* image = new QLabel(this);
        image->setObjectName("accessoryView");
        image->setFixedSize(alert.accessoryImage->width, alert.accessoryImage->height);
        image->setAlignment(Qt::AlignCenter);
        QPixmap pm = namedImage(alert.accessoryImage->name);
        if (!pm.isNull()) {
            // The proportions are kept: a 400 x 200 picture in the default 200 x 200 area becomes
            // 200 x 100 and is centred.
            image->setPixmap(
                pm.scaled(image->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        column->addWidget(image, 0, Qt::AlignHCenter);
    }

    if (!alert.checkboxTitle.empty()) {
        checkbox_ = new QCheckBox(q(alert.checkboxTitle), this);
        checkbox_->setObjectName("alertCheckbox");
        column->addWidget(checkbox_);
    }

    column->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // The first button sits at the right end and answers Return.
    buttons_.resize(alert.buttons.size());
    // Runs from the last button to the first, so three buttons are laid out as 2, 1, 0 and index 0
    // ends up rightmost. The test happens before the decrement, which lets the unsigned counter
    // stop after 0 and skips the loop when there are no buttons.
    for (size_t k = alert.buttons.size(); k-- > 0;) {
        auto* b = new QPushButton(q(alert.buttons[k]), this);
        b->setObjectName(QString("alertButton%1").arg(k));
        b->setMinimumWidth(80);
        buttons_[k] = b;
        int index = int(k);
        connect(b, &QPushButton::clicked, this, [this, index] {
            // Stored before done(), because done() emits finished and the sheets read answer() in
            // that handler.
            answer_ = index;
            done(QDialog::Accepted);
        });
        row->addWidget(b);
    }
    if (!buttons_.empty()) {
        buttons_[0]->setDefault(true);
        buttons_[0]->setAutoDefault(true);
    }
    column->addLayout(row);
    // Comes last because the hint depends on everything added above. A hint of 380 is raised to
    // 420, one of 510 stays 510; the height is not fixed here.
    setFixedWidth(sizeHint().width() < 420 ? 420 : sizeHint().width());
}

// Null for an index out of range, so the -1 of an unanswered dialog may be passed in. The sign is
// tested before the cast, which would turn -1 into a huge number.
QPushButton* AlertDialog::button(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() ? buttons_[size_t(index)] : nullptr;
}

bool AlertDialog::checked() const {
    return checkbox_ && checkbox_->isChecked();
}

// Escape and closing the window both arrive here. The answer is set before the base call, which
// emits finished, so handlers see the cancel button's index.
void AlertDialog::reject() {
    answer_ = cancelButtonIndex(alert_);
    QDialog::reject();
}

// The dialog lives on the stack and exec() runs a nested event loop, so other code of the program
// can run before this returns. A scripted answer is returned directly, without the queue that the
// sheets use.
int runModal(const Alert& alert) {
    if (auto* script = testing::DialogScript::current()) {
        return script->takeAlert(testing::ShownDialog::Kind::ModalAlert, alert, nullptr);
    }
    if (headless()) {
        unanswered(alert.messageText);
    }
    AlertDialog dialog(alert, QApplication::activeWindow());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
    return dialog.answer();
}

void beginSheet(const Alert& alert, QWidget* window, std::function<void(int button)> done) {
    if (auto* script = testing::DialogScript::current()) {
        int b = script->takeAlert(testing::ShownDialog::Kind::SheetAlert, alert, window);
        if (done) {
            plat::mainQueue().async([done = std::move(done), b] { done(b); });
        }
        return;
    }
    if (headless()) {
        unanswered(alert.messageText);
    }
    auto* dialog = new AlertDialog(alert, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // finished comes for a pressed button as well as for Escape, so one handler covers both. The
    // dialog is also the connection's context, so the stored callback goes away with it. Deletion
    // on close is deferred by Qt, which keeps the dialog alive while `done` reads from it.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int) {
        if (done) {
            done(dialog->answer());
        }
    });
    dialog->open();
}

// Follows the same steps as beginSheet. The state of the box is passed on for a cancelled alert
// too, so the caller must look at the button before acting on `checked`.
void beginSheetWithCheckbox(const Alert& alert, QWidget* window,
                            std::function<void(int button, bool checked)> done) {
    if (auto* script = testing::DialogScript::current()) {
        bool checked = false;
        int b = script->takeAlert(testing::ShownDialog::Kind::SheetAlert, alert, window, &checked);
        if (done) {
            plat::mainQueue().async([done = std::move(done), b, checked] { done(b, checked); });
        }
        return;
    }
    if (headless()) {
        unanswered(alert.messageText);
    }
    auto* dialog = new AlertDialog(alert, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int) {
        if (done) {
            done(dialog->answer(), dialog->checked());
        }
    });
    dialog->open();
}

namespace {

// Qt's own file dialog, with two changes. Several names typed in quotes into its name field
// ("a.txt" "photos") are taken all together, as typed, folders among them too when folders may
// be chosen (Qt's own goes into the first folder named, and takes what its list shows as
// selected rather than what was typed). And it is sized so that its columns show their whole
// (Chinese) titles.
class OpenPanelDialog : public QFileDialog {
  public:
    OpenPanelDialog(QWidget* parent, const QString& title, const QString& directory,
                    bool foldersToo)
        : QFileDialog(parent, title, directory), foldersToo_(foldersToo) {}

    // The items typed in quotes, when there are two or more and each exists; else nothing.
    QStringList quotedNames() const {
        // This is the object name Qt gives the name field of its own widget dialog. If it is not
        // found, the text counts as empty and Qt's normal handling applies.
        auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QString text = field ? field->text() : QString();
        if (!text.contains(u'"')) {
            return {};
        }
        QStringList paths;
        const QStringList parts = text.split(u'"');
        // Splitting at the quotes puts the quoted items at odd positions: "a.txt" "photos" gives
        // an empty part, a.txt, a space, photos and an empty part, so 1 and 3 are read.
        for (qsizetype i = 1; i < parts.size(); i += 2) {
            const QString name = parts[i];
            if (name.isEmpty()) {
                continue;
            }
            // Relative names belong to the folder the dialog is showing, not to the process's
            // working folder.
            const QString path = QDir::isAbsolutePath(name) ? name : directory().filePath(name);
            const QFileInfo info(path);
            if (!info.exists() || (info.isDir() && !foldersToo_)) {
                return {};  // Qt's own accept says what is wrong
            }
            // Repeated names count once, so "a.txt" "a.txt" leaves one path. That is below the two
            // required at the end, and Qt's own accept handles it.
            if (!paths.contains(info.absoluteFilePath())) {
                paths << info.absoluteFilePath();
            }
        }
        return paths.size() >= 2 ? paths : QStringList{};
    }

    // Stays empty unless accept() took the quoted names; the caller then falls back to
    // selectedFiles().
    const QStringList& chosen() const { return chosen_; }

    void accept() override {
        if (fileMode() == QFileDialog::ExistingFiles) {
            if (QStringList paths = quotedNames(); !paths.isEmpty()) {
                // Must be filled before QDialog::accept(), which closes the dialog and emits
                // finished. Calling QDialog's version skips QFileDialog's own reading of the name
                // field.
                chosen_ = paths;
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }

  private:
    bool foldersToo_;
    QStringList chosen_;
};

// Enlarges the dialog to at least 920 x 500 but does not shrink it. The parts are looked up by
// Qt's internal object names, which exist only in the widget dialog, so the native one must be
// switched off first; a part not found is skipped.
void sizeForChineseColumns(QFileDialog* dialog) {
    dialog->resize(std::max(dialog->width(), 920), std::max(dialog->height(), 500));
    if (auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"))) {
        splitter->setSizes({170, dialog->width() - 170});  // the places' names whole
    }
    if (auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        // Name, size, kind (the system's kind texts, "plain text document"), modified.
        QHeaderView* header = tree->header();
        header->setMinimumSectionSize(90);
        const int widths[] = {260, 90, 170, 170};
        // The name column is set to exactly 260, the others are only widened: a size column of 60
        // becomes 90, one of 110 stays.
        for (int i = 0; i < header->count() && i < 4; ++i) {
            header->resizeSection(i,
                                  i == 0 ? widths[i] : std::max(header->sectionSize(i), widths[i]));
        }
    }
}

}  // namespace

void beginOpenPanel(const OpenPanelOptions& options, QWidget* window,
                    std::function<void(bool ok, std::vector<std::string> paths)> done) {
    if (auto* script = testing::DialogScript::current()) {
        std::vector<std::string> paths;
        bool ok = script->takePanel(options, window, paths);
        if (done) {
            plat::mainQueue().async(
                [done = std::move(done), ok, paths = std::move(paths)] { done(ok, paths); });
        }
        return;
    }
    if (headless()) {
        unanswered(options.title.empty() ? "open panel" : options.title);
    }
    // Never the program's working folder: the user's home unless the caller names a folder.
    const std::string directory =
        options.directory.empty() ? plat::paths::home() : options.directory;
    auto* dialog =
        new OpenPanelDialog(window, q(options.title), q(directory), options.canChooseDirectories);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // quotedNames() and sizeForChineseColumns() work on the widgets of Qt's own dialog, which a
    // native dialog does not have.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Choosing folders alone uses Directory mode, which yields one folder whatever
    // allowsMultipleSelection says. In the other branch ExistingFiles is also what enables the
    // quoted names in accept().
    if (options.canChooseDirectories && !options.canChooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(options.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                            : QFileDialog::ExistingFile);
    }
    if (!options.allowedFileTypes.empty()) {
        QStringList patterns;
        for (const auto& t : options.allowedFileTypes) {
            // Each extension is added as given and in upper case: "png" gives *.png and *.PNG,
            // joined with spaces into a single filter.
            patterns << "*." + q(t) << "*." + q(t).toUpper();
        }
        dialog->setNameFilter(patterns.join(' '));
    }
    if (!options.prompt.empty()) {
        dialog->setLabelText(QFileDialog::Accept, q(options.prompt));
    }
    sizeForChineseColumns(dialog);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(
        dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
            std::vector<std::string> paths;
            if (result == QDialog::Accepted) {
                // Names typed in quotes take precedence over the selection in the list.
                const QStringList chosen =
                    dialog->chosen().isEmpty() ? dialog->selectedFiles() : dialog->chosen();
                for (const QString& f : chosen) {
                    paths.push_back(f.toStdString());
                }
            }
            if (done) {
                // Accepting without a path is reported like a cancel, so ok = true guarantees at
                // least one path.
                done(result == QDialog::Accepted && !paths.empty(), paths);
            }
        });
    dialog->open();
}

}  // namespace plat::ui
