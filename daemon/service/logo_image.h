#pragma once

// The tenant logo's pictures: a downloaded PNG or JPEG decoded in memory under size and
// allocation limits, turned upright, made small and stored as PNG.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zuzudaz {

struct LogoLimits {
  int maxEdge;             // a larger declared width or height is refused before decoding
  size_t maxDecodedBytes;  // the decoded picture may not need more than this
  int logoEdge;            // the stored picture fits this square
};

// The picture as PNG, at most `logoEdge` on its longer side (never enlarged), upright by its
// orientation tag; none when the bytes are not a whole PNG or JPEG within the limits.
std::optional<std::string> normalizeLogo(std::string_view bytes, const LogoLimits& limits);

}  // namespace zuzudaz
