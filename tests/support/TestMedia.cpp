/*
 * Builds small media files in memory and returns their bytes: a WAV tone, a Motion JPEG AVI film
 * and a PNG picture. WAV and AVI are put together from the inside out, because a RIFF chunk states
 * its size ahead of its data, so inner chunks must be complete before the outer ones are made.
 * Pictures are drawn and encoded with Qt, and drawing their text needs a Qt GUI application object
 * to exist.
 */
#include "tests/support/TestMedia.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vbtest {

namespace {

// RIFF numbers are little-endian whatever the host's byte order: 0x1234 is written as 34 12.
void u16(std::string& out, uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
}
void u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += char((v >> (8 * i)) & 0xff);
    }
}
// Copies exactly four characters, so shorter codes must be padded with spaces, as in "fmt " and
// "AVI ".
void fourcc(std::string& out, const char* cc) {
    out.append(cc, 4);
}
// A RIFF chunk: its code, its size and its data, padded to an even size.
std::string chunk(const char* cc, const std::string& data) {
    std::string out;
    fourcc(out, cc);
    // The size leaves out the padding byte: 5 bytes of data give a size field of 5 but a chunk of
    // 8 + 5 + 1 = 14 bytes.
    u32(out, uint32_t(data.size()));
    out += data;
    if (data.size() % 2) {
        out += '\0';
    }
    return out;
}
// The type code is part of the list's data, so 10 bytes of content give a size of 14.
std::string list(const char* type, const std::string& data) {
    std::string body;
    fourcc(body, type);
    body += data;
    return chunk("LIST", body);
}

std::string jpegFrame(const FilmSpec& spec, int index, int count, std::mt19937& rng) {
    QImage image(spec.width, spec.height, QImage::Format_RGB32);
    // Runs from 0 on the first frame to 1 on the last, turning the background from blue to red and
    // moving the bar from left to right. A film of one frame stays at 0, which avoids dividing by
    // zero.
    const double t = count > 1 ? double(index) / (count - 1) : 0;
    image.fill(QColor::fromRgbF(float(t), 0.2f, float(1 - t)));
    QPainter p(&image);
    const int bar = spec.width / 8;
    p.fillRect(
        QRect(int(t * (spec.width - bar)), spec.height - spec.height / 5, bar, spec.height / 8),
        Qt::white);
    if (spec.noise) {
        std::uniform_int_distribution<int> x(0, spec.width - 1);
        std::uniform_int_distribution<int> y(0, spec.height - 1);
        std::uniform_int_distribution<int> c(0, 255);
        // One dot for every six pixels. Random dots compress badly, so they make the JPEG frames
        // larger; the generator is shared by all frames, so its sequence runs on from one to the
        // next.
        for (int i = 0; i < spec.width * spec.height / 6; ++i) {
            p.setPen(QColor(c(rng), c(rng), c(rng)));
            p.drawPoint(x(rng), y(rng));
        }
    }
    QFont font;
    font.setPixelSize(spec.height / 4);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    const double seconds = double(index) / spec.fps;
    p.drawText(image.rect(), Qt::AlignCenter, QString::number(seconds, 'f', 1) + " s");
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", spec.quality);
    return bytes.toStdString();
}

}  // namespace

std::string makeWav(double seconds, int rate) {
    const uint32_t samples = uint32_t(seconds * rate);
    std::string data;
    data.reserve(samples * 2);
    for (uint32_t i = 0; i < samples; ++i) {
        // A 440 Hz sine at 0.3 of full scale; its peak of about 9830 stays well inside 16 bits.
        const double v = std::sin(2 * M_PI * 440 * i / rate) * 0.3;
        u16(data, uint16_t(int16_t(v * 32767)));
    }
    std::string fmt;
    u16(fmt, 1);  // PCM
    u16(fmt, 1);  // mono
    u32(fmt, uint32_t(rate));
    // Bytes a second: one channel of two bytes a sample, so a rate of 8000 gives 16000. The next
    // two fields are the bytes of one sample and its bits.
    u32(fmt, uint32_t(rate * 2));
    u16(fmt, 2);
    u16(fmt, 16);
    std::string body;
    fourcc(body, "WAVE");
    body += chunk("fmt ", fmt) + chunk("data", data);
    return chunk("RIFF", body);
}

std::string makeMjpegAvi(const FilmSpec& spec) {
    // Rounded to the nearest frame and at least one: 2 s at 10 frames a second give 20, and a
    // length of 0 still gives a film with a picture.
    const int count = std::max(1, int(std::lround(spec.seconds * spec.fps)));
    // A fixed seed, so the noise repeats from run to run.
    std::mt19937 rng(7);
    std::vector<std::string> frames;
    size_t largest = 0;
    // All frames are encoded before any header is written, since the headers need the size of the
    // largest one.
    for (int i = 0; i < count; ++i) {
        frames.push_back(jpegFrame(spec, i, count, rng));
        largest = std::max(largest, frames.back().size());
    }

    std::string avih;
    u32(avih, uint32_t(1'000'000 / spec.fps));  // microseconds a frame
    u32(avih, uint32_t(largest * spec.fps));    // bytes a second at most
    u32(avih, 0);                               // padding granularity
    u32(avih, 0x10);                            // has an index
    u32(avih, uint32_t(count));
    u32(avih, 0);  // initial frames
    u32(avih, 1);  // streams
    u32(avih, uint32_t(largest));
    u32(avih, uint32_t(spec.width));
    u32(avih, uint32_t(spec.height));
    // Reserved words, which bring the header to its full 56 bytes.
    for (int i = 0; i < 4; ++i) {
        u32(avih, 0);
    }

    std::string strh;
    fourcc(strh, "vids");
    fourcc(strh, "MJPG");
    u32(strh, 0);  // flags
    u16(strh, 0);  // priority
    u16(strh, 0);  // language
    u32(strh, 0);  // initial frames
    // The frame rate is rate divided by scale, so a scale of 1 lets the next field hold the frames
    // a second directly.
    u32(strh, 1);  // scale
    u32(strh, uint32_t(spec.fps));
    u32(strh, 0);  // start
    u32(strh, uint32_t(count));
    u32(strh, uint32_t(largest));
    u32(strh, 0xffffffff);  // quality: default
    u32(strh, 0);           // sample size: varies
    // The last four 16-bit fields are the frame's rectangle: left, top, right, bottom.
    u16(strh, 0);
    u16(strh, 0);
    u16(strh, uint16_t(spec.width));
    u16(strh, uint16_t(spec.height));

    std::string strf;  // BITMAPINFOHEADER
    // The header's own size, which has to match the 40 bytes written from here to the end of the
    // loop below.
    u32(strf, 40);
    u32(strf, uint32_t(spec.width));
    u32(strf, uint32_t(spec.height));
    u16(strf, 1);
    u16(strf, 24);
    fourcc(strf, "MJPG");
    u32(strf, uint32_t(spec.width * spec.height * 3));
    for (int i = 0; i < 4; ++i) {
        u32(strf, 0);
    }

    const std::string hdrl =
        list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));

    std::string movi;
    std::string idx1;
    for (const auto& f : frames) {
        // Offsets in the index count from the "movi" code of the list.
        const uint32_t offset = uint32_t(4 + movi.size());
        fourcc(idx1, "00dc");
        u32(idx1, 0x10);  // a key frame
        u32(idx1, offset);
        // The index holds the size without padding, while the offset must count it: after a first
        // frame of 1001 bytes at offset 4, the second starts at 4 + 8 + 1001 + 1 = 1014.
        u32(idx1, uint32_t(f.size()));
        movi += chunk("00dc", f);
    }
    std::string body;
    fourcc(body, "AVI ");
    body += hdrl + list("movi", movi) + chunk("idx1", idx1);
    return chunk("RIFF", body);
}

std::string makePng(int w, int h, const std::string& text, unsigned rgb) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor::fromRgb(QRgb(rgb)));
    QPainter p(&img);
    p.setPen(Qt::white);
    QFont f = p.font();
    // A sixth of the shorter side, so 64 by 48 gives 8 pixels. Qt takes only sizes above zero,
    // hence at least 1 for tiny pictures.
    f.setPixelSize(std::max(1, std::min(w, h) / 6));
    p.setFont(f);
    p.drawText(img.rect(), Qt::AlignCenter, QString::fromStdString(text));
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

}  // namespace vbtest
