// Draws the transfer list's pictures into resources/images/ (file kinds, row buttons, the
// sub-header's "done" mark, the task window's close mark).
//   g++ -std=c++20 -fPIC scripts/make-transfer-images.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/make-transfer-images && QT_QPA_PLATFORM=offscreen /tmp/make-transfer-images DIR
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>
#include <string>

namespace {

// Runs `draw` on a square image of `size` pixels and writes it as a PNG. The drawing code works in
// a 64 by 64 space whatever the size: at 64 a unit is one pixel, at 32 it would be half of one.
void save(const QString& dir, const char* name, int size,
          const std::function<void(QPainter&)>& draw) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the background must be cleared before drawing.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    draw(p);
    // Painting has to be finished before the image is read for saving.
    p.end();
    img.save(dir + "/" + name + ".png");
}

// A sheet of paper with a folded corner, a coloured band and a short label.
void fileIcon(QPainter& p, QColor color, const QString& label) {
    // The outline cuts the top right corner from (40, 4) to (54, 18); the fold drawn next shares
    // that diagonal.
    QPainterPath sheet;
    sheet.moveTo(12, 4);
    sheet.lineTo(40, 4);
    sheet.lineTo(54, 18);
    sheet.lineTo(54, 60);
    sheet.lineTo(12, 60);
    sheet.closeSubpath();
    p.setPen(QPen(QColor(200, 204, 210), 1.5));
    p.setBrush(Qt::white);
    p.drawPath(sheet);
    QPainterPath fold;
    fold.moveTo(40, 4);
    fold.lineTo(40, 18);
    fold.lineTo(54, 18);
    fold.closeSubpath();
    p.setBrush(QColor(226, 229, 234));
    p.drawPath(fold);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The band starts at x 6, left of the sheet's edge at 12, and is drawn after the sheet so that
    // it lies over it.
    p.drawRoundedRect(QRectF(6, 32, 40, 18), 3, 3);
    QFont f("DejaVu Sans");
    f.setBold(true);
    // The labels in main() have at most three characters and get 11; a longer one drops to 9 to
    // fit the band's 40 units. The painter's scale applies to the font too.
    f.setPixelSize(label.size() > 3 ? 9 : 11);
    p.setFont(f);
    // Text is drawn with the pen, which was switched off for the band.
    p.setPen(Qt::white);
    p.drawText(QRectF(6, 32, 40, 18), Qt::AlignCenter, label);
}

// Draws a ring centred on (32, 32) and then the glyph inside it. The glyph starts with no pen and
// a brush of the ring's colour, so filled shapes need no setup, while glyphs made of lines must
// set a pen first.
void roundButton(QPainter& p, QColor color, const std::function<void(QPainter&)>& glyph) {
    p.setPen(QPen(color, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(6, 6, 52, 52));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    glyph(p);
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's fonts need the application object, so it must exist before the first label is drawn.
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? argv[1] : "resources/images";
    // One file-type icon: the PNG's base name, the band's colour and the text on the band.
    struct Kind {
        const char* name;
        QColor color;
        const char* label;
    };
    const Kind kinds[] = {
        {"pic-", QColor(52, 168, 83), "IMG"},  {"wor", QColor(43, 87, 154), "DOC"},
        {"pdf", QColor(214, 48, 49), "PDF"},   {"ppt", QColor(209, 90, 38), "PPT"},
        {"tex", QColor(120, 126, 136), "TXT"}, {"exc", QColor(33, 115, 70), "XLS"},
        {"unk", QColor(150, 156, 166), "?"},   {"vid", QColor(142, 68, 173), "VID"},
        {"mus", QColor(230, 126, 34), "MP3"},  {"zip-", QColor(241, 176, 37), "ZIP"},
    };
    for (const auto& k : kinds) {
        // The lambda may refer to the loop's `k` because save() calls it before returning.
        save(dir, k.name, 64, [&](QPainter& p) { fileIcon(p, k.color, k.label); });
    }
    const QColor blue(38, 132, 255), grey(140, 146, 156);
    // "stop": the pause bars (shown while running); "start": the play mark (while paused);
    // "t_transfer": the waiting mark.
    save(dir, "stop", 64, [&](QPainter& p) {
        roundButton(p, blue, [](QPainter& q) {
            // The bars span x 23 to 29 and 35 to 41, so both they and the gap between them are 6
            // wide, centred on 32.
            q.drawRoundedRect(QRectF(23, 20, 6, 24), 2, 2);
            q.drawRoundedRect(QRectF(35, 20, 6, 24), 2, 2);
        });
    });
    save(dir, "start", 64, [&](QPainter& p) {
        roundButton(p, blue, [](QPainter& q) {
            QPainterPath t;
            // Placed by its centre of mass rather than its box: (26 + 45 + 26) / 3 is about 32,
            // the ring's centre.
            t.moveTo(26, 19);
            t.lineTo(45, 32);
            t.lineTo(26, 45);
            t.closeSubpath();
            q.drawPath(t);
        });
    });
    save(dir, "t_transfer", 64, [&](QPainter& p) {
        roundButton(p, grey, [](QPainter& q) {
            // Takes the ring's colour back from the brush, so the glyph follows the colour given
            // to roundButton().
            q.setPen(QPen(q.brush().color(), 4, Qt::SolidLine, Qt::RoundCap));
            q.drawLine(QPointF(32, 32), QPointF(32, 18));
            q.drawLine(QPointF(32, 32), QPointF(42, 38));
        });
    });
    save(dir, "t_top", 64, [&](QPainter& p) {
        roundButton(p, blue, [](QPainter& q) {
            // A bar with an upward arrow below it; the arrow's tip at y 24 leaves a gap of 3 under
            // the bar.
            q.drawRect(QRectF(20, 17, 24, 4));
            QPainterPath t;
            t.moveTo(32, 24);
            t.lineTo(44, 36);
            t.lineTo(36, 36);
            t.lineTo(36, 47);
            t.lineTo(28, 47);
            t.lineTo(28, 36);
            t.lineTo(20, 36);
            t.closeSubpath();
            q.drawPath(t);
        });
    });
    save(dir, "t_delete", 64, [&](QPainter& p) {
        roundButton(p, grey, [](QPainter& q) {
            q.setPen(QPen(q.brush().color(), 5, Qt::SolidLine, Qt::RoundCap));
            q.drawLine(QPointF(23, 23), QPointF(41, 41));
            q.drawLine(QPointF(41, 23), QPointF(23, 41));
        });
    });
    save(dir, "t_open", 64, [&](QPainter& p) {
        roundButton(p, blue, [](QPainter& q) {
            QPainterPath f;
            f.moveTo(17, 22);
            f.lineTo(28, 22);
            f.lineTo(31, 26);
            f.lineTo(47, 26);
            f.lineTo(47, 44);
            f.lineTo(17, 44);
            f.closeSubpath();
            q.drawPath(f);
        });
    });
    save(dir, "done", 64, [&](QPainter& p) {
        // A solid disc, so it does not use roundButton(). It reaches from 4 to 60, the same as the
        // rings, whose 4-wide stroke adds 2 on each side of 6 to 58.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(52, 199, 89));
        p.drawEllipse(QRectF(4, 4, 56, 56));
        p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // drawPath() would otherwise fill the open tick as if it were a closed shape.
        p.setBrush(Qt::NoBrush);
        QPainterPath c;
        c.moveTo(19, 33);
        c.lineTo(28, 42);
        c.lineTo(45, 23);
        p.drawPath(c);
    });
    // A bare cross without a ring, and larger than the one in "t_delete": 28 units across against
    // 18.
    save(dir, "task_close", 64, [&](QPainter& p) {
        p.setPen(QPen(QColor(160, 166, 176), 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(18, 18), QPointF(46, 46));
        p.drawLine(QPointF(46, 18), QPointF(18, 46));
    });
    return 0;
}
