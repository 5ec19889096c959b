/*
 * Converts between bytes and padded Base64, three bytes to four characters. Encoding indexes the
 * alphabet and decoding uses a reverse table built from it at compile time, so the two cannot
 * drift apart. The decoder accepts a single spelling for any byte string.
 */
#include "platform/base/base64.h"

#include <array>
#include <cstdint>

namespace platform::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, or to -1 outside the alphabet. '=' is -1 too, which is how
// padding in a wrong place gets refused.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kTable = makeTable();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: four bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int8_t a = kTable[static_cast<uint8_t>(text[i])];
    int8_t b = kTable[static_cast<uint8_t>(text[i + 1])];
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // One byte uses only the top two bits of the second character. In "Zg==" g is 32 and passes;
      // in "Zh==" h is 33, leaving a stray bit.
      if (b & 0x0F) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int8_t c = kTable[static_cast<uint8_t>(c3)];
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // Two bytes leave the low two bits of the third character unused, so "Zm9=" fails, as 9 is
      // 61.
      if (c & 0x03) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
      break;
    }
    int8_t d = kTable[static_cast<uint8_t>(c4)];
    if (d < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
    out += static_cast<char>(((c & 0x03) << 6) | d);
  }
  return out;
}

}  // namespace platform::base64
