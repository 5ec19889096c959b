// The tenant logo: downloaded bytes as the asset sync keeps them. A logo that is kept must be a
// whole PNG that decodes again, within the square the plug-in shows (1 to 256 pixels an edge).
//
// Inputs go to the decoder's own entry point with the daemon's logo square but smaller picture
// limits: a few hundred bytes can declare a picture of the daemon's largest edge, whose decoding
// takes seconds under the sanitizers and would leave little time for anything else. Every branch
// of the decoder depends on the limits only through comparisons, which these limits reach as well.
// A picture kept under these limits is within the daemon's too, and the asset sync must keep the
// same logo for it.
#include <png.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/service/asset_sync.h"
#include "daemon/service/logo_image.h"
#include "fuzz_support.h"

namespace {

constexpr int kLogoEdge = 256;
constexpr zuzudaz::LogoLimits kLimits{1024, 4u << 20, kLogoEdge};

void checkKeptLogo(const std::string& logo) {
  if (!logo.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    fuzz::broken("a kept logo is not a PNG");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, logo.data(), logo.size()) == 0) {
    fuzz::broken("a kept logo does not decode");
  }
  if (image.width < 1 || image.height < 1 || image.width > kLogoEdge || image.height > kLogoEdge) {
    png_image_free(&image);
    fuzz::broken("a kept logo is outside the logo's square");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    fuzz::broken("a kept logo's pixels do not decode");
  }
  if ((image.warning_or_error & 2) != 0) fuzz::broken("a kept logo decodes with an error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto logo = zuzudaz::normalizeLogo(fuzz::text(data, size), kLimits);
  if (!logo) return 0;
  checkKeptLogo(*logo);
  if (zuzudaz::AssetSync::normalize(fuzz::text(data, size)) != logo) {
    fuzz::broken("the asset sync keeps another logo than the decoder makes");
  }
  return 0;
}
