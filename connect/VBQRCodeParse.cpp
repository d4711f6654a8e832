/*
 * Reads QR text out of grey pictures, draws text as a QR picture and writes the JSON text for a
 * box. Each call builds its own scanner, code or JSON value, so calls share nothing. Failure to
 * find or encode a code comes back as an empty optional, not as an exception.
 */
#include "connect/VBQRCodeParse.h"

#include <json/writer.h>
#include <qrencode.h>
#include <zbar.h>

#include "platform/foundation/Log.h"

std::optional<std::string> VBQRCodeParse::stringFromImage(const VBGreyImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < size_t(image.width) * size_t(image.height)) {
        plat::log("二维码识别错误---no picture");
        return std::nullopt;
    }
    zbar::ImageScanner scanner;
    // Order matters: ZBAR_NONE addresses every symbology at once, so switching all off after
    // enabling QR would switch QR off too.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image img(unsigned(image.width), unsigned(image.height), "Y800", image.pixels.data(),
                    static_cast<unsigned long>(image.width) * unsigned(image.height));
    if (scanner.scan(img) > 0) {
        for (auto sym = img.symbol_begin(); sym != img.symbol_end(); ++sym) {
            if (sym->get_type() == zbar::ZBAR_QRCODE) {
                std::string data = sym->get_data();
                img.set_data(nullptr, 0);
                return data;
            }
        }
    }
    img.set_data(nullptr, 0);
    plat::log("二维码识别错误---no QR code found");
    return std::nullopt;
}

std::optional<VBGreyImage> VBQRCodeParse::qrImageForString(const std::string& text, int size) {
    // The length is passed along, so a zero byte does not end the text; version 0 lets the library
    // pick the smallest size that fits.
    QRcode* code = QRcode_encodeData(
        int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (!code) {
        return std::nullopt;
    }
    constexpr int kQuiet = 4;
    const int modules = code->width + 2 * kQuiet;
    // A 21-module code with its quiet zone has 29 modules: size 300 gives s = 10 and a 290-pixel
    // picture, while size 20 gives 0, raised to 1, and 29 pixels, more than asked for.
    const int s = std::max(1, size / modules);
    VBGreyImage out;
    out.width = out.height = modules * s;
    out.pixels.assign(size_t(out.width) * size_t(out.height), 255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit of a module's byte says dark; the library uses the other bits for its
            // own marks.
            if (code->data[y * code->width + x] & 1) {
                for (int dy = 0; dy < s; ++dy) {
                    uint8_t* row =
                        out.pixels.data() + size_t((y + kQuiet) * s + dy) * size_t(out.width);
                    std::fill(row + (x + kQuiet) * s, row + (x + kQuiet + 1) * s, 0);
                }
            }
        }
    }
    QRcode_free(code);
    return out;
}

std::string VBQRCodeParse::qrTextForBox(const std::string& v, const std::string& vn,
                                        const std::string& mac, const std::string& model,
                                        const std::string& sn, const std::string& info,
                                        const std::string& rconnType, int64_t wifi) {
    Json::Value o(Json::objectValue);
    o["v"] = v;
    o["vn"] = vn;
    o["mac"] = mac;
    o["model"] = model;
    o["sn"] = sn;
    o["info"] = info;
    o["rct"] = rconnType == "DUZIVA" ? "o" : "t";
    o["w"] = wifi == 1 ? "y" : "n";
    o["role"] = "1";
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    return Json::writeString(b, o);
}
