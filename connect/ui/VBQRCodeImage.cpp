/*
 * Converts between Qt pictures and the unpadded buffer of one grey byte per pixel that the QR
 * reader and writer use. Decoding a file runs from loading through greyFromImage to the reader.
 * Both directions copy row by row, because Qt aligns each scan line to four bytes.
 */
#include "connect/ui/VBQRCodeImage.h"

#include <QPainter>
#include <cstring>

#include "platform/foundation/Log.h"

namespace vbqr {

VBGreyImage greyFromImage(const QImage& image) {
    VBGreyImage out;
    if (image.isNull()) {
        return out;
    }
    // Flatten over white, then take the grey levels row by row without padding.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    {
        // The inner block ends the painter before flat is read by the conversion.
        QPainter p(&flat);
        p.drawImage(0, 0, image);
    }
    const QImage grey = flat.convertToFormat(QImage::Format_Grayscale8);
    out.width = grey.width();
    out.height = grey.height();
    out.pixels.resize(size_t(out.width) * size_t(out.height));
    for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.pixels.data() + size_t(y) * size_t(out.width), grey.constScanLine(y),
                    size_t(out.width));
    }
    return out;
}

QImage imageFromGrey(const VBGreyImage& grey) {
    QImage img(grey.width, grey.height, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height; ++y) {
        // The buffer must hold width * height bytes. For a 3 by 2 picture, row 1 starts at byte 3
        // of pixels but at byte 4 of the QImage.
        std::memcpy(img.scanLine(y), grey.pixels.data() + size_t(y) * size_t(grey.width),
                    size_t(grey.width));
    }
    return img;
}

std::optional<std::string> stringFromImageFile(const std::string& path) {
    QImage img;
    if (!img.load(QString::fromStdString(path))) {
        plat::log("二维码识别错误---not a picture: " + path);
        return std::nullopt;
    }
    return VBQRCodeParse::stringFromImage(greyFromImage(img));
}

}  // namespace vbqr
