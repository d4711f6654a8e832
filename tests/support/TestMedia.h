#pragma once
// Films and music made for the tests, drawn by Qt: no media file is kept in the tree.

#include <string>

namespace vbtest {

// A WAV file (16-bit mono PCM) of `seconds` of a 440 Hz tone at `rate` samples a second.
std::string makeWav(double seconds = 3, int rate = 8000);

struct FilmSpec {
    double seconds = 3;
    int fps = 10;
    int width = 320;
    int height = 240;
    int quality = 80;    // JPEG quality of each frame
    bool noise = false;  // speckles over each frame: big frames that hardly compress
};

// A motion-JPEG AVI (one video stream, an index): each frame a colour that turns from blue to
// red over the film, a white bar moving left to right, and the frame's time in large digits.
// Draws text: needs a QGuiApplication.
std::string makeMjpegAvi(const FilmSpec& spec = {});

// A PNG picture of w x h pixels: one colour (0xRRGGBB) with `text` (UTF-8) in large white
// letters in the middle. Draws text: needs a QGuiApplication.
std::string makePng(int w, int h, const std::string& text, unsigned rgb = 0x286ebe);

}  // namespace vbtest
