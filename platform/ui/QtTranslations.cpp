/*
 * Loads Qt's Chinese base texts and installs them at most once per application object; the mark of
 * success is a property on that object, so a failed attempt leaves no mark and a later call tries
 * again.
 */
#include "platform/ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "platform/foundation/Log.h"

namespace plat::ui {

bool installQtTranslations() {
    auto* app = QCoreApplication::instance();
    if (!app) {
        return false;
    }
    if (app->property("vbQtTranslations").toBool()) {
        return true;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        plat::logf(
            "Qt's Chinese texts (qtbase_zh_CN.qm) not found in %s; its dialogs speak English",
            folder.toStdString().c_str());
        // The application is its parent and would otherwise keep the unused translator until it is
        // destroyed itself.
        delete translator;
        return false;
    }
    app->setProperty("vbQtTranslations", true);
    return true;
}

}  // namespace plat::ui
