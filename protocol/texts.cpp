/*
 * Checks a text code point by code point, then its length in characters.
 */
#include "protocol/texts.h"

#include "platform/text/icu.h"
#include "platform/text/text.h"

namespace protocol {

bool acceptableText(std::string_view text) {
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8.
    if (c < 0) return false;
    int8_t type = platform::text::icu::charType(c);
    if ((type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) && c != 0x0A) return false;
  }
  // Counted last, when the bytes are known to be valid UTF-8.
  return platform::text::characterCount(text) <= kMaxTextCharacters;
}

}  // namespace protocol
