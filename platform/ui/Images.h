#pragma once

#include <string>
#include <vector>

#include <QPixmap>

namespace plat::ui {

// Application images by name, standing in for the pictures of the application bundle.
//
// The pictures live in resources/images/ of the source tree as "<name>.png" and are compiled
// into the program as a Qt resource (":/images/<name>.png"), so the program finds them wherever
// it runs; adding a PNG there (and re-running CMake) adds an image. A name may also carry its
// extension ("logo.png"). Folders added with addImageDirectory() are searched first, in the
// order added (tests use them for pictures of their own).
//
// An unknown or empty name, or a file that is not a picture, gives a null pixmap (and one
// console line per name), never an error. Main thread only (QPixmap).
QPixmap namedImage(const std::string& name);
bool hasNamedImage(const std::string& name);

void addImageDirectory(const std::string& folder);
void clearImageDirectories();

// The application's own icon ("velbox").
QPixmap applicationIcon();

}  // namespace plat::ui
