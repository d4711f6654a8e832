// Draws the main window's pictures into resources/images/ (the side bar's icons "share_che",
// "my_che", "backup_che"; the title-bar buttons' "a_play" and "b_play").
//   g++ -std=c++20 -fPIC scripts/make-main-window-images.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/make-main-window-images && QT_QPA_PLATFORM=offscreen /tmp/make-main-window-images
//       DIR
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace {

const QColor kBlue(89, 89, 255);
const QColor kGrey(90, 92, 98);

void save(const QString& dir, const char* name, int size,
          const std::function<void(QPainter&)>& draw) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    draw(p);
    p.end();
    img.save(dir + "/" + name + ".png");
}

// A folder: a tab on the left and a body.
void folder(QPainter& p) {
    QPainterPath path;
    path.moveTo(6, 16);
    path.lineTo(24, 16);
    path.lineTo(29, 22);
    path.lineTo(58, 22);
    path.lineTo(58, 52);
    path.lineTo(6, 52);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawPath(path);
    p.setBrush(QColor(255, 255, 255, 90));
    p.drawRect(QRectF(6, 28, 52, 3));
}

// Two arrows, up and down: transfers.
void arrows(QPainter& p) {
    p.setPen(QPen(kBlue, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(22, 52), QPointF(22, 12));
    p.drawLine(QPointF(12, 22), QPointF(22, 12));
    p.drawLine(QPointF(32, 22), QPointF(22, 12));
    p.drawLine(QPointF(42, 12), QPointF(42, 52));
    p.drawLine(QPointF(32, 42), QPointF(42, 52));
    p.drawLine(QPointF(52, 42), QPointF(42, 52));
}

// A circular arrow around a clock hand: backup.
void backup(QPainter& p) {
    p.setPen(QPen(kBlue, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(10, 10, 44, 44), 100 * 16, 290 * 16);
    p.drawLine(QPointF(24, 8), QPointF(30, 12));
    p.drawLine(QPointF(24, 8), QPointF(28, 2));
    p.drawLine(QPointF(32, 20), QPointF(32, 32));
    p.drawLine(QPointF(32, 32), QPointF(41, 38));
}

// A small triangle pointing down (the user-name menu).
void down(QPainter& p) {
    QPainterPath path;
    path.moveTo(14, 22);
    path.lineTo(50, 22);
    path.lineTo(32, 44);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kGrey);
    p.drawPath(path);
}

// Three bars (the basic menu).
void bars(QPainter& p) {
    p.setPen(QPen(kGrey, 6, Qt::SolidLine, Qt::RoundCap));
    for (int y : {18, 32, 46}) {
        p.drawLine(QPointF(14, y), QPointF(50, y));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? argv[1] : "resources/images";
    save(dir, "share_che", 48, folder);
    save(dir, "my_che", 48, arrows);
    save(dir, "backup_che", 48, backup);
    save(dir, "a_play", 20, down);
    save(dir, "b_play", 32, bars);
    return 0;
}
