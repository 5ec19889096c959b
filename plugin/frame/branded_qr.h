#pragma once

// The QR code the sign-in window and the approval panel show: the daemon's payload with a logo on
// a white rounded plate in its middle (the tenant's logo when the daemon serves one, else the
// built-in one). Images are QImage only, so every operation may run on any thread.

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/frame/daemon_client.h"

namespace varovuruz {

struct BrandedQR {
  // Tenant logos beyond these are refused before they are decoded.
  static constexpr size_t kMaxLogoBytes = 2'000'000;
  static constexpr int kMaxLogoSide = 1024;

  // The daemon's tenant logo ("logo", 5 s at most); none when there is none or it is refused.
  static std::optional<QImage> tenantLogo(DaemonChannel& daemon);
  // The logo of a "logo" reply: "ok" "true", strict Base64 "png" of at most kMaxLogoBytes bytes
  // of PNG whose image is at most kMaxLogoSide on each side.
  static std::optional<QImage> logoFromReply(const DaemonClient::Reply& reply);
  // The logo built into the plug-in ("rorezovtile").
  static std::optional<QImage> builtInLogo();

  // The code scaled ten times (level H with a logo, Q without), with the logo plate over its
  // centre; none when the payload cannot be encoded.
  static std::optional<QImage> image(std::string_view payload, const std::optional<QImage>& logo);
  // PNG of image() as one line of Base64, with the built-in logo when none is given.
  static std::optional<std::string> pngBase64(std::string_view payload,
                                              const std::optional<QImage>& logo = std::nullopt);

  // Where the logo goes on a W x H code for a logo of width/height `aspect`; none when the code
  // is too small to carry a logo (the plain code is then used).
  struct Plate {
    double logoWidth = 0;
    double logoHeight = 0;
    double pad = 0;
    QRectF rect;
    double cornerRadius = 0;
  };
  static std::optional<Plate> plateGeometry(int width, int height, double aspect);
  // The logo cut to the box of its ink (pixels that are neither near-transparent nor near-white);
  // unchanged when it has no ink or the ink fills it.
  static QImage trimmed(const QImage& logo);
};

// The older utility class of the plug-in: the plain code is the sign-in window's fallback.
class CommonFunctions {
 public:
  static CommonFunctions& shared();

  // The plain code (level Q, ten times) of an ASCII payload; none for any other payload.
  static std::optional<QImage> generateQRCode(std::string_view payload);
  static std::optional<std::string> convertToBase64String(const QImage& image);
  static std::optional<std::string> qrCodeBase64String(std::string_view payload);

  // A modal information alert with one "Ok" button. GUI thread only.
  static void showNSAlert(const std::string& title, const std::string& message);
  // The same with `button`; `buttonAction`, when given, runs once that button ends the alert.
  static void showNSAlert(const std::string& title, const std::string& message,
                          const std::string& button, const std::function<void()>& buttonAction);
  // Covers `view` with a white, 40 % opaque view holding a running busy indicator of 36 x 36 in
  // its middle; the previous cover goes. GUI thread only.
  static void showProgressIndicator(QWidget* view);
  // Removes the cover on a later turn of the GUI thread's loop.
  static void hideProgressIndicator();
  // The current cover, none once it is gone.
  static QPointer<QWidget> backgroundView;

  // `length` bytes drawn from the system's secure random source, each one of `allowed`; empty
  // when `allowed` is empty.
  static std::string secureRandom(size_t length, std::string_view allowed);
  // Today as "yyyy-MM-dd" in UTC.
  static std::string getCurrentDate();
  // Whether some interface other than loopback is up with an address.
  static bool isConnectedToInternet();
};

// Bytes of hexadecimal text, two digits a byte; none for odd length or a pair that is not hex.
std::optional<std::string> dataFromHex(std::string_view hex);

}  // namespace varovuruz
