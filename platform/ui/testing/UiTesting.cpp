/*
 * Gives widget tests a QApplication, offscreen unless the environment names a platform, and saves
 * pictures of widgets as PNG files. ensureApplication() has to run before saveArtifact(), which
 * handles pending events and grabs the widget.
 */
#include "platform/ui/testing/UiTesting.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>

#include "platform/ui/QtTranslations.h"

namespace plat::ui::testing {

void ensureApplication() {
    if (QApplication::instance()) {
        return;
    }
    // Must happen before the QApplication is constructed, because that is when Qt picks its
    // platform.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Static because QApplication keeps using argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "velbox-test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    QApplication::setApplicationDisplayName("VelBox");
    installQtTranslations();  // as the program does
    (void)app;
}

std::string artifactsDir() {
    if (const char* d = std::getenv("VB_ARTIFACTS_DIR"); d && *d) {
        return d;
    }
#ifdef VB_DEFAULT_ARTIFACTS_DIR
    return VB_DEFAULT_ARTIFACTS_DIR;
#else
    return "artifacts";
#endif
}

std::string saveArtifact(QWidget* widget, const std::string& name) {
    if (!widget) {
        return {};
    }
    QDir().mkpath(QString::fromStdString(artifactsDir()));
    // A widget that was never shown may not be styled or laid out yet; these steps settle its
    // geometry before the grab.
    widget->ensurePolished();
    if (widget->layout()) {
        widget->layout()->activate();
    }
    QApplication::processEvents();
    std::string path = artifactsDir() + "/" + name + ".png";
    if (!widget->grab().save(QString::fromStdString(path), "PNG")) {
        return {};
    }
    return path;
}

}  // namespace plat::ui::testing
