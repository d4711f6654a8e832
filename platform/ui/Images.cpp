/*
 * Looks a picture up by name, first in the added folders and then in the compiled-in resources,
 * and loads it from there. Nothing is cached, so each request searches and decodes again.
 */
#include "platform/ui/Images.h"

#include <QFile>
#include <QFileInfo>
#include <set>

#include "platform/foundation/Log.h"

namespace plat::ui {

namespace {

std::vector<std::string>& directories() {
    static std::vector<std::string> dirs;
    return dirs;
}

QString findImage(const std::string& name) {
    // Names that could lead out of the searched folders are refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return {};
    }
    QString n = QString::fromStdString(name);
    QStringList candidates;
    // "logo" is tried as logo.png and then as logo, while "logo.png" is tried as it stands. Both
    // are tried in one folder before the next.
    if (QFileInfo(n).suffix().isEmpty()) {
        candidates << n + ".png";
    }
    candidates << n;
    for (const auto& dir : directories()) {
        for (const auto& c : candidates) {
            QString p = QString::fromStdString(dir) + "/" + c;
            if (QFileInfo(p).isFile()) {
                return p;
            }
        }
    }
    for (const auto& c : candidates) {
        QString p = ":/images/" + c;
        if (QFile::exists(p)) {
            return p;
        }
    }
    return {};
}

void reportMissing(const std::string& name) {
    static std::set<std::string> told;
    // insert() reports true just for a new name, which limits the log to one line per name.
    if (told.insert(name).second) {
        plat::logf("no application image named \"%s\"", name.c_str());
    }
}

}  // namespace

QPixmap namedImage(const std::string& name) {
    QString path = findImage(name);
    QPixmap pm;
    if (path.isEmpty() || !pm.load(path)) {
        reportMissing(name);
        return {};
    }
    return pm;
}

bool hasNamedImage(const std::string& name) {
    // Loads the picture fully, so a file that cannot be decoded counts as absent and is logged.
    return !namedImage(name).isNull();
}

void addImageDirectory(const std::string& folder) {
    directories().push_back(folder);
}

void clearImageDirectories() {
    directories().clear();
}

QPixmap applicationIcon() {
    return namedImage("velbox");
}

}  // namespace plat::ui
