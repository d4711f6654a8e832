#pragma once

namespace plat::ui {

// Qt's own texts (the file dialogs' buttons, labels, columns and messages, the standard context
// menus) in Chinese, as the rest of the program: installs Qt's zh_CN translation of its base
// module (Debian's qt6-translations-l10n) into the running application, once. Without the file
// Qt speaks English and one console line says so. False when nothing was installed. Main thread,
// after the QApplication is made.
bool installQtTranslations();

}  // namespace plat::ui
