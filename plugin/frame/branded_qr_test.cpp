/*
 * Checks the drawing of QR codes and the small helpers beside it, mostly with tables of cases run
 * in one loop. The codes are judged by decoding the finished picture back to its payload, also
 * after scaling it down, rather than by comparing it with stored images. Logos are painted in
 * memory, and one test has a test daemon serve its logo. Tests that touch widgets or the daemon
 * call app() first, so that the application object exists before they need it.
 */
#include "plugin/frame/branded_qr.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <cmath>
#include <regex>

#include "platform/base/base64.h"
#include "platform/base/clock.h"
#include "plugin/frame/test_app.h"
#include "plugin/frame/test_daemon.h"
#include "testing/qr_decode/qr_decode.h"

namespace varovuruz {
namespace {

using testing::TestDaemon;

// Pure ASCII, so the plain code and the branded one both accept it.
const char kPayload[] =
    "rorezov://passwordless/6f1c2e0a-58b1-4c9e-a7d2-93f0b4e15c77?t=tenant-4711&url="
    "https://127.0.0.1:8443/api";

QApplication& app() { return testing::testApp(); }

// Kept in the build tree for a person to look at.
void keep(const QImage& picture, const std::string& name) {
  // The path is relative to the working directory. Neither result is checked, so a picture that
  // cannot be written does not fail a test.
  QDir().mkpath("screenshots");
  picture.save(QString::fromStdString("screenshots/" + name + ".png"));
}

// `format` lets a test produce a valid picture of another kind, such as the JPEG that must be
// refused.
QByteArray pngBytes(const QImage& image, const char* format = "PNG") {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QImage tenantLogo() {
  // A wide, coloured logo with a transparent margin, as tenants upload them.
  QImage logo(240, 120, QImage::Format_ARGB32);
  // The margin gives trimmed() something to cut: the ink fills 200 x 80 of the 240 x 120 pixels,
  // so the plate is laid out for an aspect of 2.5 instead of 2.
  logo.fill(Qt::transparent);
  QPainter p(&logo);
  p.setBrush(QColor(200, 30, 60));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(20, 20, 200, 80), 16, 16);
  p.setBrush(QColor(20, 120, 220));
  p.drawEllipse(QRectF(40, 35, 50, 50));
  p.end();
  return logo;
}

TEST(PlateGeometry, FollowsTheCodeSizeAndFallsBackWhenTooSmall) {
  // Each of the four bounds decides one case: s - 200 less the pads gives 40 at 250, the height
  // gives 104 - 16 = 88 at 400, the 0.4 share gives 160 - 16 = 144 for aspect 4, and the area
  // gives sqrt(0.06 x 580 x 580 x 2) = 200.92 at 580. At 208 the width left is 208 - 200 - 8.32 =
  // -0.32, so there is no plate.
  struct Case {
    int side;
    double aspect;
    std::optional<std::pair<double, double>> logo;  // width, height
  } cases[] = {
      {250, 1.0, std::pair{40.0, 40.0}},  {400, 1.0, std::pair{88.0, 88.0}},
      {400, 4.0, std::pair{144.0, 36.0}}, {580, 2.0, std::pair{200.92, 100.46}},
      {208, 1.0, std::nullopt},           {200, 1.0, std::nullopt},
      {400, NAN, std::nullopt},           {400, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto plate = BrandedQR::plateGeometry(c.side, c.side, c.aspect);
    // Stops on a mismatch, so past this line a missing plate is an expected one and can be
    // skipped.
    ASSERT_EQ(plate.has_value(), c.logo.has_value()) << c.side << " " << c.aspect;
    if (!plate) continue;
    EXPECT_NEAR(plate->logoWidth, c.logo->first, 0.01) << c.side << " " << c.aspect;
    EXPECT_NEAR(plate->logoHeight, c.logo->second, 0.01) << c.side << " " << c.aspect;
    EXPECT_NEAR(plate->rect.center().x(), c.side / 2.0, 1e-9);
  }
  // The pad is 0.02 x 400 = 8, the plate 88 + 2 x 8 = 104 wide, its left edge (400 - 88) / 2 - 8 =
  // 148 and its corner radius 0.18 x 104 = 18.72.
  auto plate = BrandedQR::plateGeometry(400, 400, 1.0);
  EXPECT_DOUBLE_EQ(plate->pad, 8);
  EXPECT_NEAR(plate->rect.width(), 104, 1e-9);
  EXPECT_NEAR(plate->rect.x(), 148, 1e-9);
  EXPECT_NEAR(plate->cornerRadius, 18.72, 1e-9);
}

TEST(TrimmedLogo, IsCutToItsInk) {
  // The ink covers columns 3 to 6 and rows 2 to 4, hence the 4 x 3 expected wherever the border
  // counts as background. A size of 10 x 8 means the logo came back uncut.
  auto logo = [](QColor border, QColor ink) {
    QImage image(10, 8, QImage::Format_ARGB32);
    image.fill(border);
    for (int y = 2; y < 5; ++y) {
      for (int x = 3; x < 7; ++x) image.setPixelColor(x, y, ink);
    }
    return image;
  };
  struct Case {
    const char* name;
    QImage image;
    QSize size;
  } cases[] = {
      {"transparent border", logo(Qt::transparent, Qt::black), QSize(4, 3)},
      {"white border", logo(Qt::white, QColor(10, 200, 10)), QSize(4, 3)},
      {"near-white border", logo(QColor(245, 250, 255), Qt::black), QSize(4, 3)},
      {"all white", logo(Qt::white, Qt::white), QSize(10, 8)},
      // Premultiplied, half-transparent white reads as grey: it is ink.
      {"half-transparent white", logo(Qt::transparent, QColor(255, 255, 255, 128)), QSize(4, 3)},
      {"faint ink is background", logo(Qt::transparent, QColor(0, 0, 0, 16)), QSize(10, 8)},
      {"ink everywhere", logo(Qt::black, Qt::red), QSize(10, 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(BrandedQR::trimmed(c.image).size(), c.size) << c.name;
  // The size alone would not show where the cut was made; the first pixel must be the ink that
  // stood at (3, 2).
  EXPECT_EQ(BrandedQR::trimmed(logo(Qt::transparent, Qt::black)).pixelColor(0, 0),
            QColor(Qt::black));
}

TEST(TenantLogo, OnlyAPngOfBoundedSizeIsTaken) {
  app();
  QImage small(64, 32, QImage::Format_ARGB32);
  small.fill(Qt::red);
  QByteArray png = pngBytes(small);
  // Zero bytes after the end of the PNG bring it to exactly the byte limit without changing the
  // picture, so this case and the one a byte longer differ only in length.
  QByteArray padded = png + QByteArray(static_cast<qsizetype>(2'000'000) - png.size(), '\0');
  // One pixel over the side limit, and only in width, so that bound is tested alone.
  QImage tooWide(1025, 10, QImage::Format_ARGB32);
  tooWide.fill(Qt::blue);
  auto b64 = [](const QByteArray& bytes) {
    return platform::base64::encode(std::string_view(bytes.constData(), bytes.size()));
  };
  std::string valid = b64(png);
  // Each refused case breaks one condition and keeps the others where it can: "refused" carries a
  // valid picture, and the line break sits in otherwise valid Base64, which shows that the decoder
  // does not skip white space.
  struct Case {
    const char* name;
    DaemonClient::Reply reply;
    bool taken;
  } cases[] = {
      {"a PNG", {{"ok", "true"}, {"png", valid}}, true},
      {"exactly 2,000,000 bytes", {{"ok", "true"}, {"png", b64(padded)}}, true},
      {"2,000,001 bytes", {{"ok", "true"}, {"png", b64(padded + QByteArray(1, '\0'))}}, false},
      {"a JPEG", {{"ok", "true"}, {"png", b64(pngBytes(small, "JPEG"))}}, false},
      {"1025 pixels wide", {{"ok", "true"}, {"png", b64(pngBytes(tooWide))}}, false},
      {"a line break in the Base64",
       {{"ok", "true"}, {"png", valid.substr(0, 8) + "\n" + valid.substr(8)}},
       false},
      {"not Base64", {{"ok", "true"}, {"png", "%%%%"}}, false},
      {"refused", {{"ok", "false"}, {"png", valid}}, false},
      {"no png", {{"ok", "true"}}, false},
      {"unavailable", DaemonClient::failureReply(), false},
  };
  for (const Case& c : cases) {
    auto logo = BrandedQR::logoFromReply(c.reply);
    EXPECT_EQ(logo.has_value(), c.taken) << c.name;
    if (logo) {
      EXPECT_EQ(logo->size(), QSize(64, 32)) << c.name;
    }
  }
}

TEST(TenantLogo, ComesFromTheDaemonsLogoCommand) {
  app();
  testing_support::TempRoot root;
  TestDaemon daemon(root);
  QImage small(20, 10, QImage::Format_ARGB32);
  small.fill(Qt::green);
  QByteArray png = pngBytes(small);
  // The handler ignores the request and answers with the same picture each time; what was asked is
  // checked at the end through requests().
  daemon.serve([&](const TestDaemon::Request&) {
    return TestDaemon::strings(
        {{"ok", "true"},
         {"png", platform::base64::encode(std::string_view(png.constData(), png.size()))}});
  });
  AgentDaemonChannel client(platform::Clock::real());
  auto logo = BrandedQR::tenantLogo(client);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size(), QSize(20, 10));
  // Exactly one request with no field besides the command.
  EXPECT_EQ(daemon.requests(), (std::vector<TestDaemon::Request>{{{"cmd", "logo"}}}));
}

TEST(BrandedCode, ScansBackToItsPayloadAtTheSizesTheWindowsShowIt) {
  app();
  struct Case {
    const char* name;
    std::optional<QImage> logo;
  } cases[] = {
      {"built-in logo", BrandedQR::builtInLogo()},
      {"tenant logo", tenantLogo()},
  };
  // Without this check a missing logo would go unnoticed below, since image() would draw a plain
  // code that scans just as well.
  ASSERT_TRUE(cases[0].logo) << "the built-in logo is missing";
  for (const Case& c : cases) {
    auto picture = BrandedQR::image(kPayload, c.logo);
    ASSERT_TRUE(picture) << c.name;
    // Each module is ten pixels wide, quiet border included, so the width has to be a multiple of
    // ten.
    EXPECT_EQ(picture->width() % 10, 0);
    keep(*picture, std::string("branded_qr_") + (c.logo == cases[0].logo ? "builtin" : "tenant"));
    QImage plain = *BrandedQR::image(kPayload, std::nullopt);
    EXPECT_NE(*picture, plain) << c.name << ": the logo plate is drawn";
    // Full size, the sign-in window's 200 points, and the approval panel's 140 points on a
    // double-density and a plain screen.
    for (int side : {picture->width(), 200, 280, 140}) {
      QImage shown = picture->scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      // The decoder must find one code and no more, with the payload unchanged byte for byte.
      EXPECT_EQ(testing_support::decodeQr(shown), std::vector<std::string>{kPayload})
          << c.name << " at " << side;
    }
  }
}

TEST(BrandedCode, PngBase64IsOneLineWithTheBuiltInLogoByDefault) {
  app();
  auto text = BrandedQR::pngBase64(kPayload);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  auto bytes = platform::base64::decode(*text);
  ASSERT_TRUE(bytes);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(QByteArray::fromStdString(*bytes), "PNG"));
  // Image comparison also looks at the pixel format, and a grey PNG does not load in the format
  // the code was drawn in, so both sides are converted to a common one first.
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied),
            BrandedQR::image(kPayload, BrandedQR::builtInLogo())
                ->convertToFormat(QImage::Format_ARGB32_Premultiplied));
  EXPECT_EQ(testing_support::decodeQr(decoded), std::vector<std::string>{kPayload});
}

TEST(PlainCode, IsTheFallbackForAsciiPayloadsOnly) {
  app();
  auto text = CommonFunctions::qrCodeBase64String(kPayload);
  ASSERT_TRUE(text);
  QImage plain;
  ASSERT_TRUE(
      plain.loadFromData(QByteArray::fromStdString(*platform::base64::decode(*text)), "PNG"));
  keep(plain, "plain_qr");
  EXPECT_EQ(testing_support::decodeQr(plain), std::vector<std::string>{kPayload});
  EXPECT_EQ(testing_support::decodeQr(
                plain.scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation)),
            std::vector<std::string>{kPayload});

  // The literal is split after \x87 because the next letter, e, is a hex digit and would be read
  // as part of the escape.
  const std::string turkish = std::string(kPayload) +
                              "&n=\xC4\xB0pek \xC3\x87"
                              "elik";
  // The letters beyond ASCII take bytes such as 0xC4, above 0x7F. The plain code refuses them,
  // while the branded one encodes any bytes and must give them back.
  EXPECT_FALSE(CommonFunctions::qrCodeBase64String(turkish));
  auto branded = BrandedQR::image(turkish, BrandedQR::builtInLogo());
  ASSERT_TRUE(branded);
  EXPECT_EQ(testing_support::decodeQr(*branded), std::vector<std::string>{turkish});
  EXPECT_FALSE(BrandedQR::image("", std::nullopt));
}

TEST(CommonFunctions, SecureRandomDrawsOnlyAllowedBytes) {
  // An empty set has to return at once, although 16 bytes are asked for; nothing could ever be
  // accepted from it.
  EXPECT_EQ(CommonFunctions::secureRandom(16, ""), "");
  EXPECT_EQ(CommonFunctions::secureRandom(0, "ab"), "");
  std::string drawn = CommonFunctions::secureRandom(64, "ab");
  EXPECT_EQ(drawn.size(), 64u);
  EXPECT_EQ(drawn.find_first_not_of("ab"), std::string::npos);
  // Checks the shape of the date only, so the result does not depend on the day the test runs.
  EXPECT_TRUE(std::regex_match(CommonFunctions::getCurrentDate(),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]")));
}

TEST(CommonFunctions, TheProgressCoverReplacesTheLastAndGoesLater) {
  app();
  QWidget view;
  view.resize(300, 200);
  CommonFunctions::showProgressIndicator(&view);
  QPointer<QWidget> first = CommonFunctions::backgroundView;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parentWidget(), &view);
  EXPECT_EQ(first->geometry(), view.rect());
  auto* indicator = first->findChild<QProgressBar*>();
  ASSERT_NE(indicator, nullptr);
  // Centred in 300 x 200: (300 - 36) / 2 = 132 and (200 - 36) / 2 = 82.
  EXPECT_EQ(indicator->geometry(), QRect(132, 82, 36, 36));
  EXPECT_EQ(indicator->maximum(), 0) << "busy";

  CommonFunctions::showProgressIndicator(&view);
  // The first cover is deleted within the call itself, which clears the QPointer without a turn of
  // the loop.
  EXPECT_FALSE(first);
  ASSERT_TRUE(CommonFunctions::backgroundView);
  CommonFunctions::hideProgressIndicator();
  EXPECT_TRUE(CommonFunctions::backgroundView) << "not before the loop turns";
  // Runs the queued deletion.
  QCoreApplication::processEvents();
  EXPECT_FALSE(CommonFunctions::backgroundView);
}

TEST(CommonFunctions, AlertRunsItsActionOnlyForItsButton) {
  app();
  for (bool pressButton : {true, false}) {
    // The timer is set before the alert opens because exec() blocks; it fires inside the alert's
    // own event loop, when the alert is the active modal widget, and ends it.
    QTimer::singleShot(0, [pressButton] {
      auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(alert->text(), "Message");
      if (pressButton) {
        alert->buttons().front()->click();
      } else {
        // Ends the alert with no button clicked, the path on which the action must not run.
        alert->reject();
      }
    });
    int ran = 0;
    CommonFunctions::showNSAlert("Title", "Message", "Retry", [&] { ++ran; });
    EXPECT_EQ(ran, pressButton ? 1 : 0);
  }
}

TEST(HexData, TwoDigitsAByte) {
  // The cases tell an empty result from none: empty text is valid and gives no bytes, while an odd
  // length, a letter beyond f and an "0x" prefix give none.
  EXPECT_EQ(dataFromHex(""), std::string());
  EXPECT_EQ(dataFromHex("0aFF10"), std::string("\x0a\xff\x10", 3));
  EXPECT_EQ(dataFromHex("abc"), std::nullopt);
  EXPECT_EQ(dataFromHex("zz"), std::nullopt);
  EXPECT_EQ(dataFromHex("0x"), std::nullopt);
}

}  // namespace
}  // namespace varovuruz
