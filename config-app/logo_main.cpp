// diruzivaz-logo: draws the application's logo, a navy shield with a white "Z", into the PNG file
// named by its argument. The build runs it to make the logo resource of the program.
//
//   diruzivaz-logo <file.png>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: diruzivaz-logo <file.png>\n");
    return 64;
  }
  constexpr int kSide = 256;
  QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  // The shield: a flat top that dips to a point at the middle, straight sides, a rounded point
  // below.
  QPainterPath shield;
  shield.moveTo(128, 16);
  shield.cubicTo(158, 36, 194, 44, 228, 44);
  shield.lineTo(228, 118);
  shield.cubicTo(228, 178, 190, 220, 128, 244);
  shield.cubicTo(66, 220, 28, 178, 28, 118);
  shield.lineTo(28, 44);
  shield.cubicTo(62, 44, 98, 36, 128, 16);
  shield.closeSubpath();
  QLinearGradient fill(0, 16, 0, 244);
  fill.setColorAt(0, QColor(16, 39, 94));
  fill.setColorAt(1, QColor(37, 99, 235));
  painter.fillPath(shield, fill);

  QPen stroke(Qt::white, 24, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(stroke);
  const QPointF z[] = {{84, 84}, {172, 84}, {84, 176}, {172, 176}};
  painter.drawPolyline(z, 4);
  painter.end();

  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "diruzivaz-logo: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
