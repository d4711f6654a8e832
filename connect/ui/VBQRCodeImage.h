#pragma once

#include <optional>
#include <string>

#include <QImage>

#include "connect/VBQRCodeParse.h"

// Pictures to and from the QR code reader and writer of connect/.
namespace vbqr {
// The picture's grey levels (any format; transparent pixels count as white).
VBGreyImage greyFromImage(const QImage& image);
QImage imageFromGrey(const VBGreyImage& grey);
// The text of the QR code in a picture file; nothing for a file that is no picture or holds
// no code.
std::optional<std::string> stringFromImageFile(const std::string& path);
}  // namespace vbqr
