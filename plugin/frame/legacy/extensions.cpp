/*
 * Turns images into bitmaps and an average colour, hex text into colours, and plain text into
 * format runs. The image functions form a chain: averageColor reads the pixels from asCIImage,
 * which starts from asCGImage, and a failure at one stage becomes none at the next. The two text
 * functions only prepare a base and a marked format and leave the splitting to markFirst. Nothing
 * is kept between calls.
 */
#include "plugin/frame/legacy/extensions.h"

#include <QTextCharFormat>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace varovuruz {

namespace {

// Gives -1 for anything but an ASCII hex digit, which is how scanHex finds the end of the number.
int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Reads a hex number the way the platform's scanner does: white space skipped, an optional "0x"
// or "0X", then digits; an overflowing number stays at the largest value.
uint64_t scanHex(const QString& text) {
  qsizetype at = 0;
  while (at < text.size() && text[at].isSpace()) ++at;
  // The prefix is skipped only when a hex digit follows. A bare "0x" is read as the digit 0 and
  // stops at the "x", which also gives 0.
  if (text.mid(at, 2).compare(QLatin1String("0x"), Qt::CaseInsensitive) == 0 &&
      at + 2 < text.size() && hexValue(text[at + 2]) >= 0) {
    at += 2;
  }
  uint64_t value = 0;
  for (; at < text.size() && hexValue(text[at]) >= 0; ++at) {
    // Above this limit a shift by four bits would push set bits out of the top. The largest value
    // is itself above the limit, so once reached it stays.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) {
      value = std::numeric_limits<uint64_t>::max();
    } else if (value != std::numeric_limits<uint64_t>::max()) {
      value = value << 4 | uint64_t(hexValue(text[at]));
    }
  }
  return value;
}

QTextLayout::FormatRange run(qsizetype start, qsizetype length, const QTextCharFormat& format) {
  QTextLayout::FormatRange range;
  range.start = int(start);
  range.length = int(length);
  range.format = format;
  return range;
}

// The whole text in `base`, with the first occurrence of `part` in `marked`.
AttributedText markFirst(const QString& text, const QString& part, const QTextCharFormat& base,
                         const std::optional<QTextCharFormat>& marked) {
  AttributedText attributed{text, {}};
  // indexOf finds an empty part at 0, which would add a marked run of length 0, so an empty part
  // counts as not found.
  const qsizetype start = part.isEmpty() ? -1 : text.indexOf(part, 0, Qt::CaseSensitive);
  if (start < 0 || !marked) {
    if (!text.isEmpty()) attributed.formats.append(run(0, text.size(), base));
    return attributed;
  }
  const qsizetype end = start + part.size();
  // The outer runs are added only when they have characters, so the runs touch without gaps: "."
  // in "a.b" gives 0+1, 1+1 and 2+1.
  if (start > 0) attributed.formats.append(run(0, start, base));
  attributed.formats.append(run(start, part.size(), *marked));
  if (end < text.size()) attributed.formats.append(run(end, text.size() - end, base));
  return attributed;
}

}  // namespace

std::optional<QImage> asCGImage(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  QImage bitmap = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (bitmap.isNull()) return std::nullopt;
  return bitmap;
}

std::optional<QImage> asCIImage(const QImage& image) {
  std::optional<QImage> bitmap = asCGImage(image);
  if (!bitmap) return std::nullopt;
  // This format stores its bytes as red, green, blue, alpha on every machine, which lets
  // averageColor index them by channel.
  QImage straight = bitmap->convertToFormat(QImage::Format_RGBA8888);
  if (straight.isNull()) return std::nullopt;
  return straight;
}

std::optional<QColor> averageColor(const QImage& image) {
  std::optional<QImage> pixels = asCIImage(image);
  if (!pixels) return std::nullopt;
  uint64_t sums[4] = {};
  for (int y = 0; y < pixels->height(); ++y) {
    const uchar* row = pixels->constScanLine(y);
    for (int x = 0; x < pixels->width(); ++x) {
      for (int channel = 0; channel < 4; ++channel) sums[channel] += row[x * 4 + channel];
    }
  }
  const uint64_t count = uint64_t(pixels->width()) * uint64_t(pixels->height());
  int mean[4];
  for (int channel = 0; channel < 4; ++channel) {
    // Adding half the count rounds to the nearest value: a sum of 510 over 4 pixels gives 512 / 4
    // = 128. The count is not 0, because a null image has already returned none.
    mean[channel] = int((sums[channel] + count / 2) / count);
  }
  return QColor(mean[0], mean[1], mean[2], mean[3]);
}

QColor colorFromHex(std::string_view hex, double alpha) {
  QString text = QString::fromUtf8(hex.data(), qsizetype(hex.size())).trimmed();
  text.remove(QLatin1Char('#'));
  const uint64_t value = scanHex(text);
  // Higher bits are masked off, so "AA1E90FF" gives the same colour as "1E90FF".
  QColor color(int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
  color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
  return color;
}

AttributedText setBoldText(const QString& text, const QString& boldPartOfString,
                           const std::optional<QFont>& font, const std::optional<QFont>& boldFont) {
  QTextCharFormat base;
  if (font) base.setFont(*font);
  std::optional<QTextCharFormat> bold;
  if (boldFont) {
    bold = base;
    bold->setFont(*boldFont);
  }
  return markFirst(text, boldPartOfString, base, bold);
}

AttributedText link_string(const QString& text, const QString& linkText, const QUrl& url,
                           const QFont& font) {
  QTextCharFormat base;
  base.setFont(font);
  // Copying the base first keeps the font on the link; later changes to the link leave the base
  // alone.
  QTextCharFormat link = base;
  link.setAnchor(true);
  link.setAnchorHref(url.toString());
  link.setForeground(QColor(Qt::blue));
  return markFirst(text, linkText, base, link);
}

std::optional<std::string> validOptionalString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimming as a QString also removes Unicode spaces such as the no-break space, which take
  // several bytes in UTF-8.
  const QString trimmed = QString::fromStdString(*text).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed.toStdString();
}

}  // namespace varovuruz
