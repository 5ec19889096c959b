/*
 * Turns a picture into 8-bit gray pixels, lets zbar scan them for QR symbols and returns each
 * symbol's bytes. A picture without one gives an empty vector.
 */
#include "testing/qr_decode/qr_decode.h"

#include <zbar.h>

namespace testing_support {

std::vector<std::string> decodeQr(const QImage& picture) {
  QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  std::string pixels;
  for (int y = 0; y < gray.height(); ++y) {
    // QImage pads its lines to a multiple of 4 bytes and zbar expects no padding: of a 21-pixel
    // line's 24 bytes, 21 are copied.
    pixels.append(reinterpret_cast<const char*>(gray.constScanLine(y)),
                  static_cast<size_t>(gray.width()));
  }
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // All symbologies go off first, so that the next line leaves QR codes as the one kind enabled.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, static_cast<unsigned>(gray.width()),
                            static_cast<unsigned>(gray.height()));
  // No cleanup handler is given: `pixels` keeps the buffer and must outlive `image`.
  zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  zbar::zbar_scan_image(scanner, image);
  std::vector<std::string> found;
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image); s != nullptr;
       s = zbar::zbar_symbol_next(s)) {
    // The explicit length keeps NUL bytes inside a symbol.
    found.emplace_back(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
  }
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return found;
}

}  // namespace testing_support
