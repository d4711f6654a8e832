#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

// An 8-bit grey picture, row by row without padding (0 black, 255 white).
struct VBGreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// QR codes of the box: reading a picture (zbar) and drawing one (libqrencode). Plain C++; the
// windows convert their pictures to and from VBGreyImage. Any thread.
class VBQRCodeParse {
  public:
    // The text of the first QR code zbar finds in the picture; nothing when it finds none (a
    // console line "二维码识别错误---<reason>").
    static std::optional<std::string> stringFromImage(const VBGreyImage& image);
    // The QR code of a text at error-correction level M, scaled without interpolation so every
    // module is a sharp square: s = size / modules (whole pixels, at least 1), the picture
    // modules x s pixels wide and high; a quiet zone of 4 modules is part of the modules.
    // Nothing when the text does not fit a QR code.
    static std::optional<VBGreyImage> qrImageForString(const std::string& text, int size);
    // The text the QR window writes for a box: pretty-printed JSON of the box's "v", "vn",
    // "mac", "model", "sn", "info", "rct" ("o" for "DUZIVA", else "t"), "w" ("y" when the
    // wifi value is 1, else "n") and "role" "1".
    static std::string qrTextForBox(const std::string& v, const std::string& vn,
                                    const std::string& mac, const std::string& model,
                                    const std::string& sn, const std::string& info,
                                    const std::string& rconnType, int64_t wifi);
};
