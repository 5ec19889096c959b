/*
 * Exercises the colour, image, text run and trimming helpers with small inputs whose results can
 * be worked out by hand. Colours are compared with a tolerance through expectColor, because pixel
 * format conversions round. Format runs are compared through expectRuns, where each test passes
 * its own predicate for what counts as marked. The images are built in memory, so no image files
 * are needed.
 */
#include "plugin/frame/legacy/extensions.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <functional>
#include <vector>

namespace varovuruz {
namespace {

TEST(ColorFromHex, ReadsTheLeadingHexNumberLikeTheScanner) {
  // The text is read as a number, not as a colour notation: "FFF" is 0x000FFF, so red is 0, green
  // 0x0f and blue 0xff. The twenty-digit text saturates with all bits set, which leaves white in
  // the low 24 bits.
  const struct {
    const char* text;
    QRgb rgb;
  } cases[] = {
      {" #1E90FF\n", qRgb(30, 144, 255)},
      {"#1e90ff", qRgb(30, 144, 255)},
      {"1E90FF", qRgb(30, 144, 255)},
      {"0x1E90FF", qRgb(30, 144, 255)},
      {"# 1E90FF", qRgb(30, 144, 255)},
      {"##1E#90#FF", qRgb(30, 144, 255)},
      {"1E90FFzz99", qRgb(30, 144, 255)},
      {"AA1E90FF", qRgb(30, 144, 255)},
      {"FFF", qRgb(0, 0x0f, 0xff)},
      {"zz", qRgb(0, 0, 0)},
      {"", qRgb(0, 0, 0)},
      {"#", qRgb(0, 0, 0)},
      {"0x", qRgb(0, 0, 0)},
      {"12345678901234567890", qRgb(255, 255, 255)},  // too large: stays at the largest value
  };
  for (const auto& c : cases) {
    const QColor color = colorFromHex(c.text);
    // Comparing rgba also checks the default alpha, since qRgb sets it to 255.
    EXPECT_EQ(color.rgba(), c.rgb) << "'" << c.text << "'";
    EXPECT_EQ(color.alphaF(), 1.0f) << c.text;
  }
  const QColor half = colorFromHex("#1E90FF", 0.25);
  EXPECT_EQ(half.rgb(), qRgb(30, 144, 255));
  // The tolerance is one 8-bit step, as 0.25 is not a whole number of 255ths.
  EXPECT_NEAR(half.alphaF(), 0.25, 1.0 / 255);
}

QImage filled(QSize size, QImage::Format format, const QColor& color) {
  QImage image(size, format);
  image.fill(color);
  return image;
}

// Passes when each channel is within one 8-bit step; the extra 1e-6 absorbs floating point error
// at the edge. The assertion leaves only this helper, so the calling test goes on to its next
// colour.
void expectColor(const std::optional<QColor>& actual, const QColor& expected, const char* what) {
  ASSERT_TRUE(actual) << what;
  EXPECT_NEAR(actual->redF(), expected.redF(), 1.0 / 255 + 1e-6) << what;
  EXPECT_NEAR(actual->greenF(), expected.greenF(), 1.0 / 255 + 1e-6) << what;
  EXPECT_NEAR(actual->blueF(), expected.blueF(), 1.0 / 255 + 1e-6) << what;
  EXPECT_NEAR(actual->alphaF(), expected.alphaF(), 1.0 / 255 + 1e-6) << what;
}

TEST(AverageColor, OneColourImagesGiveThatColourInAnyPixelFormat) {
  const QColor dodger(30, 144, 255);
  expectColor(averageColor(filled({7, 5}, QImage::Format_RGB32, dodger)), dodger, "RGB32");
  expectColor(averageColor(filled({3, 9}, QImage::Format_ARGB32_Premultiplied, dodger)), dodger,
              "premultiplied");
  expectColor(averageColor(filled({4, 4}, QImage::Format_RGB888, dodger)), dodger, "RGB888");
  expectColor(averageColor(filled({1, 1}, QImage::Format_Grayscale8, QColor(90, 90, 90))),
              QColor(90, 90, 90), "grey");
  // Premultiplying and undoing it loses precision: red 200 at alpha 128 is stored as about 100 and
  // comes back as about 199, which the tolerance of one step allows.
  const QColor seeThrough(200, 100, 50, 128);
  expectColor(averageColor(filled({6, 2}, QImage::Format_ARGB32, seeThrough)), seeThrough,
              "translucent");
}

TEST(AverageColor, MeanOfEveryChannelAndNoneWithoutPixels) {
  QImage quarters(2, 2, QImage::Format_ARGB32);
  quarters.setPixelColor(0, 0, Qt::red);
  quarters.setPixelColor(1, 0, Qt::green);
  quarters.setPixelColor(0, 1, Qt::blue);
  quarters.setPixelColor(1, 1, Qt::white);
  // Each colour channel is 255 in two of the four pixels, for example red in the red and the white
  // one, so the mean is 510 / 4 = 127.5, rounded to 128.
  expectColor(averageColor(quarters), QColor(128, 128, 128), "quarters");

  QImage halves(10, 4, QImage::Format_RGB32);
  halves.fill(Qt::black);
  // The temporary painter is destroyed at the end of this statement, so painting has ended before
  // the image is read. It whitens columns 5 to 9, which is 20 of the 40 pixels.
  QPainter(&halves).fillRect(5, 0, 5, 4, Qt::white);
  expectColor(averageColor(halves), QColor::fromRgbF(0.5f, 0.5f, 0.5f), "halves");

  EXPECT_EQ(averageColor(QImage()), std::nullopt);
  EXPECT_EQ(asCGImage(QImage()), std::nullopt);
  EXPECT_EQ(asCIImage(QImage()), std::nullopt);
  std::optional<QImage> bitmap = asCGImage(quarters);
  // Stops the test here if there is no bitmap, since the next lines dereference it.
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->size(), quarters.size());
  EXPECT_EQ(bitmap->pixelColor(1, 0), QColor(Qt::green));
}

// One expected run; whether a format is marked is decided by the predicate given to expectRuns.
struct Run {
  int start;
  int length;
  bool marked;
};

void expectRuns(const AttributedText& attributed, const std::vector<Run>& runs,
                const std::function<bool(const QTextCharFormat&)>& isMarked, const char* what) {
  // The counts must agree before the loop, which indexes the formats by the expected runs.
  ASSERT_EQ(attributed.formats.size(), qsizetype(runs.size())) << what;
  for (size_t i = 0; i < runs.size(); ++i) {
    const QTextLayout::FormatRange& range = attributed.formats[qsizetype(i)];
    EXPECT_EQ(range.start, runs[i].start) << what << " run " << i;
    EXPECT_EQ(range.length, runs[i].length) << what << " run " << i;
    EXPECT_EQ(isMarked(range.format), runs[i].marked) << what << " run " << i;
  }
}

TEST(AttributedText, BoldMarksOnlyTheFirstLiteralOccurrence) {
  const QFont regular(QStringLiteral("DejaVu Sans"), 12);
  QFont bold = regular;
  bold.setBold(true);
  auto isBold = [](const QTextCharFormat& format) { return format.font().bold(); };

  AttributedText twice = setBoldText(QStringLiteral("Use Ziruvod, then Ziruvod again"),
                                     QStringLiteral("Ziruvod"), regular, bold);
  EXPECT_EQ(twice.text, QStringLiteral("Use Ziruvod, then Ziruvod again"));
  // "Use " takes 4 characters and the name 7, so the rest starts at 11 and has 20. The second
  // occurrence lies inside that last plain run.
  expectRuns(twice, {{0, 4, false}, {4, 7, true}, {11, 20, false}}, isBold, "twice");
  EXPECT_EQ(twice.formats[0].format.font(), regular);

  expectRuns(setBoldText(QStringLiteral("Ziruvod"), QStringLiteral("Ziruvod"), regular, bold),
             {{0, 7, true}}, isBold, "whole");
  expectRuns(setBoldText(QStringLiteral("use ziruvod"), QStringLiteral("Ziruvod"), regular, bold),
             {{0, 11, false}}, isBold, "case differs");
  // A dot read as a pattern would match the "a" at 0; the marked run at 1 shows that the search is
  // literal.
  expectRuns(setBoldText(QStringLiteral("a.b"), QStringLiteral("."), regular, bold),
             {{0, 1, false}, {1, 1, true}, {2, 1, false}}, isBold, "literal dot");
  expectRuns(setBoldText(QStringLiteral("abc"), QString(), regular, bold), {{0, 3, false}}, isBold,
             "empty part");
  // The part does occur here, but without a bold font the text stays in one plain run.
  expectRuns(setBoldText(QStringLiteral("abc"), QStringLiteral("b"), regular, std::nullopt),
             {{0, 3, false}}, isBold, "no bold font");
}

TEST(AttributedText, LinkMarksTheFirstOccurrenceBlueWithTheAddressText) {
  const QFont font(QStringLiteral("DejaVu Sans"), 11);
  const QUrl url(QStringLiteral("https://ziruvod.example/privacy/"));
  AttributedText linked =
      link_string(QStringLiteral("Read the privacy policy. The privacy policy applies."),
                  QStringLiteral("privacy policy"), url, font);
  auto isLink = [](const QTextCharFormat& format) { return format.isAnchor(); };
  // "Read the " has 9 characters and the link text 14, so the last run starts at 23 and covers the
  // remaining 29, the second "privacy policy" included.
  expectRuns(linked, {{0, 9, false}, {9, 14, true}, {23, 29, false}}, isLink, "link");
  const QTextCharFormat& link = linked.formats[1].format;
  EXPECT_EQ(link.anchorHref(), QStringLiteral("https://ziruvod.example/privacy/"));
  EXPECT_EQ(link.foreground().color(), QColor(Qt::blue));
  EXPECT_EQ(link.font(), font);
  // The link format starts as a copy of the base, so this checks that the blue did not reach the
  // plain runs.
  EXPECT_NE(linked.formats[0].format.foreground().color(), QColor(Qt::blue));
  EXPECT_EQ(linked.formats[2].format.font(), font);
}

TEST(ValidOptionalString, TrimsWhiteSpaceAndLineBreaks) {
  // White space inside the text must survive, as in "a\nb", and so must letters of more than one
  // byte, which pass through UTF-16 and back.
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\n\t a\nb \r\n", "a\nb"},
      {"   \n \n", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xc2\xa0word\xe2\x80\xa8", "word"},  // no-break space and line separator
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validOptionalString(c.text), c.expected) << c.text.value_or("<none>");
  }
}

}  // namespace
}  // namespace varovuruz
