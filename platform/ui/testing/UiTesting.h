#pragma once

#include <string>

class QWidget;

namespace plat::ui::testing {

// The process's QApplication for widget tests, made on first call (offscreen platform unless
// QT_QPA_PLATFORM says otherwise). Never destroyed before the process ends.
void ensureApplication();

// The folder where tests keep their artefacts: $VB_ARTIFACTS_DIR, else <build>/artifacts.
std::string artifactsDir();

// Renders the widget (QWidget::grab) into <artifacts>/<name>.png after letting it lay out;
// returns the file's path, or "" when it could not be written.
std::string saveArtifact(QWidget* widget, const std::string& name);

}  // namespace plat::ui::testing
