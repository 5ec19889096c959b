/*
 * Draws QR codes as bitmaps, lays a grey logo on a white plate over their middle and encodes them
 * as Base64 PNG. A payload goes through renderCode; when there is a logo, trimmed, plateGeometry
 * and desaturated prepare it before QPainter puts it on the code, and pngOf encodes the result. A
 * failed step gives an empty optional, which the next step passes on. The other helpers stand
 * apart from this path; of these, the progress cover keeps its widget in backgroundView between
 * calls, and that pointer belongs to the GUI thread.
 */
#include "plugin/frame/branded_qr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <qrencode.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "platform/base/base64.h"
#include "platform/base/random.h"
#include "plugin/frame/rorezovtile.h"
#include "protocol/keys.h"

namespace varovuruz {
namespace {

constexpr double kLogoTimeout = 5.0;
// Pixels per module side. The 200 pixel bound in plateGeometry does not scale with it, so a change
// here also changes how much of the code the plate may cover.
constexpr int kScale = 10;
// White modules around the code on each side, as the platform's generator draws it.
constexpr int kQuietModules = 1;
// A decoded tenant logo is at most 1024 x 1024 x 4 bytes; anything asking for more is refused.
constexpr int kLogoAllocationLimitMB = 8;

// The library allocates the code itself, so it has to go back through QRcode_free and not through
// delete.
struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The code of `bytes` at `level`, each module kScale x kScale pixels, black on white.
std::optional<QImage> renderCode(std::string_view bytes, QRecLevel level) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that holds the bytes; null comes back when
  // none does. The smallest symbol has 21 modules a side, so a picture is at least (21 + 2) x 10 =
  // 230 pixels wide.
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), 0, level));
  if (!code) return std::nullopt;
  int modules = code->width + 2 * kQuietModules;
  QImage out(modules * kScale, modules * kScale, QImage::Format_RGB32);
  if (out.isNull()) return std::nullopt;
  out.fill(Qt::white);
  const QRgb black = qRgb(0, 0, 0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module's byte tells black from white; the higher bits describe
      // the module's role and must be masked off.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        // The quiet border shifts every module: module (0, 0) covers pixels 10 to 19 in both
        // directions.
        auto* line = reinterpret_cast<QRgb*>(out.scanLine((y + kQuietModules) * kScale + dy));
        std::fill_n(line + (x + kQuietModules) * kScale, kScale, black);
      }
    }
  }
  return out;
}

// Saturation 0: each pixel becomes its luminance, alpha kept.
QImage desaturated(const QImage& logo) {
  QImage out = logo.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      QRgb p = line[x];
      int gray =
          static_cast<int>(std::lround(0.2125 * qRed(p) + 0.7154 * qGreen(p) + 0.0721 * qBlue(p)));
      // A premultiplied channel may not exceed alpha, and the clamp holds that rule against
      // rounding. An opaque (200, 30, 60) gives 42.5 + 21.46 + 4.33, so 68.
      gray = std::clamp(gray, 0, qAlpha(p));
      line[x] = qRgba(gray, gray, gray, qAlpha(p));
    }
  }
  return out;
}

// The one-channel copy of an opaque grey image; none for any other image.
std::optional<QImage> grayCopy(const QImage& image) {
  QImage argb = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                    ? image
                    : image.convertToFormat(QImage::Format_ARGB32);
  QImage gray(argb.size(), QImage::Format_Grayscale8);
  if (gray.isNull()) return std::nullopt;
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    uchar* out = gray.scanLine(y);
    for (int x = 0; x < argb.width(); ++x) {
      QRgb p = line[x];
      // A single translucent or coloured pixel ends the copy, because one channel could not hold
      // it; pngOf then saves the image as it came.
      if (qAlpha(p) != 255 || qRed(p) != qGreen(p) || qGreen(p) != qBlue(p)) return std::nullopt;
      out[x] = static_cast<uchar>(qRed(p));
    }
  }
  return gray;
}

std::optional<std::string> pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The codes are grey throughout (the logo is desaturated): one channel holds the same picture
  // and encodes in a fraction of the time.
  auto gray = grayCopy(image);
  // `source` may refer into `gray`, so `gray` has to live until save() is done.
  const QImage& source = gray ? *gray : image;
  if (!buffer.open(QIODevice::WriteOnly) || !source.save(&buffer, "PNG")) return std::nullopt;
  return platform::base64::encode(std::string_view(bytes.constData(), bytes.size()));
}

}  // namespace

std::optional<QImage> BrandedQR::tenantLogo(DaemonChannel& daemon) {
  return logoFromReply(daemon.call(protocol::Commands::logo, {}, kLogoTimeout, {}));
}

// The checks run from cheap to costly: reply fields, byte count, format, size, and only then the
// pixels.
std::optional<QImage> BrandedQR::logoFromReply(const DaemonClient::Reply& reply) {
  auto ok = reply.find(std::string(protocol::Keys::ok));
  auto png = reply.find("png");
  if (ok == reply.end() || ok->second != "true" || png == reply.end()) return std::nullopt;
  auto bytes = platform::base64::decode(png->second);
  if (!bytes || bytes->size() > kMaxLogoBytes) return std::nullopt;
  // fromRawData does not copy, so `bytes` must outlive the array, the buffer and the reader.
  QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  // This is a static Qt setting: it applies to the image readers of the whole process, not just to
  // this one.
  reader.setAllocationLimit(kLogoAllocationLimitMB);
  if (reader.format() != "png") return std::nullopt;
  // For a PNG the size comes from the header, so an oversized picture is refused before its pixels
  // are decoded.
  QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxLogoSide || size.height() > kMaxLogoSide) {
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> BrandedQR::builtInLogo() {
  QImage image(rorezovtile_xpm);
  if (image.isNull()) return std::nullopt;
  return image;
}

// Finds the largest logo of this aspect within all bounds, then adds the pad around it. With s the
// shorter side, the plate is at most 0.26 s high and at most 0.4 s and s - 200 wide, and the logo
// covers at most 6 % of s x s. For 400 x 400 and aspect 4 the pad is 8, the height bound 88 and
// the width bound min(144, 184, 195.96) = 144, so the logo is 144 x 36.
std::optional<BrandedQR::Plate> BrandedQR::plateGeometry(int width, int height, double aspect) {
  if (!std::isfinite(aspect) || aspect <= 0 || width <= 0 || height <= 0) return std::nullopt;
  double s = std::min(width, height);
  Plate p;
  p.pad = 0.02 * s;
  double maxHeight = 0.26 * s - 2 * p.pad;
  double maxWidth =
      std::min({0.4 * s - 2 * p.pad, s - 200 - 2 * p.pad, std::sqrt(0.06 * s * s * aspect)});
  // The height bound decides when the height belonging to maxWidth would exceed it. The other side
  // follows from the aspect, so the logo keeps its proportions.
  if (maxHeight < maxWidth / aspect) {
    p.logoHeight = maxHeight;
    p.logoWidth = aspect * maxHeight;
  } else {
    p.logoWidth = maxWidth;
    p.logoHeight = maxWidth / aspect;
  }
  // Codes below about 208 pixels leave no room: they are shown plain.
  if (!(p.logoWidth > 0) || !(p.logoHeight > 0) || !std::isfinite(p.logoWidth) ||
      !std::isfinite(p.logoHeight)) {
    return std::nullopt;
  }
  p.rect = QRectF((width - p.logoWidth) / 2 - p.pad, (height - p.logoHeight) / 2 - p.pad,
                  p.logoWidth + 2 * p.pad, p.logoHeight + 2 * p.pad);
  p.cornerRadius = 0.18 * std::min(p.rect.width(), p.rect.height());
  return p;
}

QImage BrandedQR::trimmed(const QImage& logo) {
  if (logo.isNull()) return logo;
  QImage pixels = logo.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // The box starts inside out: the first ink pixel sets all four edges, and `right` stays -1 when
  // there is no ink.
  int left = pixels.width(), top = pixels.height(), right = -1, bottom = -1;
  for (int y = 0; y < pixels.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
    for (int x = 0; x < pixels.width(); ++x) {
      QRgb p = line[x];
      bool ink = qAlpha(p) > 16 && std::min({qRed(p), qGreen(p), qBlue(p)}) < 241;
      if (!ink) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return logo;
  // Both corners belong to the box, so columns 3 to 6 make a width of 4.
  QRect box(QPoint(left, top), QPoint(right, bottom));
  if (box.size() == logo.size()) return logo;
  // The cut is taken from the original and not from the converted copy, so it keeps the logo's own
  // pixel format.
  return logo.copy(box);
}

std::optional<QImage> BrandedQR::image(std::string_view payload,
                                       const std::optional<QImage>& logo) {
  if (!logo || logo->isNull()) return renderCode(payload, QR_ECLEVEL_Q);
  // The plate hides modules in the middle, and the highest correction level lets a scanner recover
  // them.
  auto code = renderCode(payload, QR_ECLEVEL_H);
  if (!code) return std::nullopt;
  QImage cut = trimmed(*logo);
  // NAN stands for a cut without height; plateGeometry refuses it, and the code is returned
  // without a plate.
  double aspect = cut.height() > 0 ? static_cast<double>(cut.width()) / cut.height() : NAN;
  auto plate = plateGeometry(code->width(), code->height(), aspect);
  if (!plate) return code;
  // The plate and the logo go straight onto the code's own bitmap, whose modules are already
  // drawn without interpolation.
  QImage out = std::move(*code);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(plate->rect, plate->cornerRadius, plate->cornerRadius);
  painter.fillPath(path, Qt::white);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // Taking the pad off again leaves exactly logoWidth x logoHeight, which has the aspect of the
  // cut, so drawing into it does not distort the logo.
  QRectF inside = plate->rect.adjusted(plate->pad, plate->pad, -plate->pad, -plate->pad);
  painter.drawImage(inside, desaturated(cut));
  // The painter has to let go of the bitmap before it is returned.
  painter.end();
  return out;
}

std::optional<std::string> BrandedQR::pngBase64(std::string_view payload,
                                                const std::optional<QImage>& logo) {
  // Only an absent logo is replaced by the built-in one. A logo that is given but null reaches
  // image() as it is and yields the plain code.
  auto picture = image(payload, logo ? logo : builtInLogo());
  if (!picture) return std::nullopt;
  return pngOf(*picture);
}

CommonFunctions& CommonFunctions::shared() {
  static CommonFunctions instance;
  return instance;
}

std::optional<QImage> CommonFunctions::generateQRCode(std::string_view payload) {
  for (char c : payload) {
    // Where char is signed, the byte 0xC4 is negative and would pass the comparison without the
    // cast.
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  return renderCode(payload, QR_ECLEVEL_Q);
}

std::optional<std::string> CommonFunctions::convertToBase64String(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  return pngOf(image);
}

std::optional<std::string> CommonFunctions::qrCodeBase64String(std::string_view payload) {
  auto code = generateQRCode(payload);
  if (!code) return std::nullopt;
  return convertToBase64String(*code);
}

QPointer<QWidget> CommonFunctions::backgroundView;

void CommonFunctions::showNSAlert(const std::string& title, const std::string& message) {
  showNSAlert(title, message, "Ok", nullptr);
}

void CommonFunctions::showNSAlert(const std::string& title, const std::string& message,
                                  const std::string& button,
                                  const std::function<void()>& buttonAction) {
  QMessageBox alert(QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(message));
  // Without this Qt guesses the format, and a message that looks like markup would be rendered
  // instead of shown as written.
  alert.setTextFormat(Qt::PlainText);
  QAbstractButton* first = alert.addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  alert.exec();
  // exec() blocks until the alert ends. It can also end without a click, as through reject(), and
  // then the action does not run.
  if (alert.clickedButton() == first && buttonAction) buttonAction();
}

void CommonFunctions::showProgressIndicator(QWidget* view) {
  // The old cover goes even when `view` is null. If its parent has already deleted it, the
  // QPointer is null and the delete does nothing.
  delete backgroundView.data();
  if (view == nullptr) return;
  auto* cover = new QWidget(view);
  cover->setAttribute(Qt::WA_StyledBackground, true);
  cover->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 102);"));
  // The size is taken once, here; nothing in this method makes the cover follow a later resize of
  // `view`.
  cover->setGeometry(view->rect());
  auto* indicator = new QProgressBar(cover);
  indicator->setRange(0, 0);  // busy, for as long as it is shown
  indicator->setTextVisible(false);
  indicator->setFixedSize(36, 36);
  indicator->move((cover->width() - 36) / 2, (cover->height() - 36) / 2);
  cover->show();
  backgroundView = cover;
}

void CommonFunctions::hideProgressIndicator() {
  // The queued call runs on the application object's thread, so the widget is deleted there
  // whichever thread asked. The pointer is read at that time, so the cover current then is the one
  // that goes.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { delete backgroundView.data(); }, Qt::QueuedConnection);
}

std::string CommonFunctions::secureRandom(size_t length, std::string_view allowed) {
  std::string out;
  // Without this check the loop below would never end, as no byte could be accepted.
  if (allowed.empty()) return out;
  while (out.size() < length) {
    char byte = 0;
    platform::Random::system().fill(&byte, 1);
    // Bytes outside `allowed` are thrown away rather than mapped into it, so no allowed byte is
    // favoured. The price is extra draws: with two allowed bytes, about 128 for each one kept.
    if (allowed.find(byte) != std::string_view::npos) out.push_back(byte);
  }
  return out;
}

std::string CommonFunctions::getCurrentDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// Looks only at the local interface list and sends nothing, so an address on a network without a
// way out counts too.
bool CommonFunctions::isConnectedToInternet() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a != nullptr && !up; a = a->ifa_next) {
    // An entry may come without an address, so the null check has to precede the read of
    // sa_family.
    up = a->ifa_addr != nullptr && (a->ifa_flags & IFF_UP) != 0 &&
         (a->ifa_flags & IFF_LOOPBACK) == 0 &&
         (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
  }
  freeifaddrs(list);
  return up;
}

std::optional<std::string> dataFromHex(std::string_view hex) {
  // Empty text passes this check and gives an empty string, not none.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "0a" gives 0 x 16 + 10 = 10.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace varovuruz
