#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QString>
#include <QTextLayout>
#include <QUrl>
#include <optional>
#include <string>
#include <string_view>

namespace varovuruz {

// The image's bitmap for its whole rectangle, in the format the painter draws in; none when the
// image has no pixels.
std::optional<QImage> asCGImage(const QImage& image);
// That bitmap with straight (not premultiplied) 8-bit red, green, blue and alpha, which the area
// average reads; none when there is none.
std::optional<QImage> asCIImage(const QImage& image);
// The mean of each channel over every pixel, without colour management; none when the image has
// no bitmap.
std::optional<QColor> averageColor(const QImage& image);

// A colour from hex text such as "#1E90FF": white space around the text and every "#" are
// dropped, the leading hex number is read (0 when there is none, the rest ignored) and its low 24
// bits give red, green and blue.
QColor colorFromHex(std::string_view hex, double alpha = 1.0);

// A text with its character formats, one run after another over the whole text.
struct AttributedText {
  QString text;
  QList<QTextLayout::FormatRange> formats;
};

// `text` in `font` with the first occurrence of `boldPartOfString` (literal, case-sensitive) in
// `boldFont`. Without a bold font, or when the part does not occur, the whole text keeps `font`.
AttributedText setBoldText(const QString& text, const QString& boldPartOfString,
                           const std::optional<QFont>& font, const std::optional<QFont>& boldFont);
// `text` in `font` with the first occurrence of `linkText` made a blue link to `url`.
AttributedText link_string(const QString& text, const QString& linkText, const QUrl& url,
                           const QFont& font);

// The text without white space and line breaks at either end; none when nothing is left.
std::optional<std::string> validOptionalString(const std::optional<std::string>& text);

}  // namespace varovuruz
