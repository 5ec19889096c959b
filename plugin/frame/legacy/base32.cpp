/*
 * Converts bytes to base32 text and back in two alphabets. One encoder and one decoder do the work
 * for both; the public functions only pick the alphabet or its reverse table. The forms taking
 * encoded data check it for UTF-8 before decoding, and the forms returning text check the decoded
 * bytes afterwards. A refusal travels up as an empty optional, and only the decoder itself also
 * prints a line. The tables are constants, so calls share no state but standard output.
 */
#include "plugin/frame/legacy/base32.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/base/utf8.h"

namespace varovuruz {

namespace {

// Values run from 0 to 31, so 255 cannot be mistaken for one.
constexpr uint8_t kNotInAlphabet = 255;

// A character's position is its 5-bit value: "A" is 0, "Z" is 25, "2" is 26. Both alphabets need
// exactly 32 characters, as the encoder indexes them with any 5-bit value.
constexpr std::string_view alphabetEncodeTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view extendedHexAlphabetEncodeTable = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// Upper- and lower-case letters read alike; everything else, the padding too, is outside.
constexpr std::array<uint8_t, 256> decodeTableOf(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  // Zero is a real value, so without this fill every foreign byte would read as the alphabet's
  // first character.
  table.fill(kNotInAlphabet);
  for (size_t value = 0; value < alphabet.size(); ++value) {
    const char c = alphabet[value];
    table[uint8_t(c)] = uint8_t(value);
    if (c >= 'A' && c <= 'Z') table[uint8_t(c - 'A' + 'a')] = uint8_t(value);
  }
  return table;
}

constexpr std::array<uint8_t, 256> alphabetDecodeTable = decodeTableOf(alphabetEncodeTable);
constexpr std::array<uint8_t, 256> extendedHexAlphabetDecodeTable =
    decodeTableOf(extendedHexAlphabetEncodeTable);

// The flush makes the line appear at once even when standard output is a pipe or a file.
void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

// Takes 5 bytes at a time as 40 bits and cuts them into 8 values of 5 bits. For the single byte
// 0x66 the first value is 0x66 >> 3 = 12, "M", and the second is (0x66 & 7) << 2 = 24, "Y"; six
// "=" complete "MY======".
std::string encode(std::span<const uint8_t> bytes, std::string_view alphabet) {
  std::string text;
  // Exact size, rounded up to whole groups: 6 bytes give (6 + 4) / 5 * 8 = 16 characters.
  text.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t at = 0; at < bytes.size(); at += 5) {
    const size_t n = std::min<size_t>(5, bytes.size() - at);
    // Bytes missing from the last group stay zero, so the unused low bits of its last character
    // are zero.
    uint8_t b[5] = {};
    for (size_t i = 0; i < n; ++i) b[i] = bytes[at + i];
    const uint8_t values[8] = {
        uint8_t(b[0] >> 3),
        uint8_t((b[0] & 7) << 2 | b[1] >> 6),
        uint8_t((b[1] >> 1) & 31),
        uint8_t((b[1] & 1) << 4 | b[2] >> 4),
        uint8_t((b[2] & 15) << 1 | b[3] >> 7),
        uint8_t((b[3] >> 2) & 31),
        uint8_t((b[3] & 3) << 3 | b[4] >> 5),
        uint8_t(b[4] & 31),
    };
    // 1, 2, 3, 4 or 5 bytes fill 2, 4, 5, 7 or 8 characters.
    static constexpr size_t kCharacters[] = {0, 2, 4, 5, 7, 8};
    for (size_t i = 0; i < 8; ++i) text += i < kCharacters[n] ? alphabet[values[i]] : '=';
  }
  return text;
}

// Whether some count of bytes encodes to this many data characters.
bool possibleLength(size_t dataCharacters) {
  // Tails of 1, 3 and 6 characters cannot occur: one byte needs 2 characters, two need 4, three
  // need 5 and four need 7.
  switch (dataCharacters % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
      return true;
  }
  return false;
}

// Works in a fixed order: measure the closing padding, check the characters, check the remaining
// length, then unpack. The unpacking relies on the checks, since it looks values up without
// testing for the marker.
std::optional<Bytes> decode(std::string_view text, const std::array<uint8_t, 256>& table) {
  const size_t m = text.size();
  if (m == 0) return Bytes{};
  size_t p = 0;
  // The runs are those the encoder writes, longest first, because a text ending in six "=" also
  // ends in one. For "MY==" only one is taken off, and the other is then refused as a foreign
  // character.
  for (size_t run : {6, 4, 3, 1}) {
    if (text.ends_with(std::string_view("======").substr(0, run))) {
      p = run;
      break;
    }
  }
  // Every character before the padding must be in the alphabet; a byte of 0x80 or more starts a
  // character outside it.
  for (size_t i = 0; i < m; ++i) {
    if (table[uint8_t(text[i])] == kNotInAlphabet) {
      // The first foreign character is acceptable only where the measured run begins. In "MY="
      // that is index 2 = 3 - 1; from there on the rest is known to be "=".
      if (i != m - p) {
        say("string contains some invalid characters.");
        return std::nullopt;
      }
      break;
    }
  }
  const size_t d = m - p;
  // The padding is not matched against the length: "MY=" and "=" decode.
  if (!possibleLength(d)) {
    say("string length is invalid.");
    return std::nullopt;
  }

  // Indexed by the characters in the last group; the zeros at 1, 3 and 6 are never used, as those
  // lengths were refused above.
  static constexpr size_t kBytesOfTail[] = {0, 0, 1, 0, 2, 3, 0, 4};
  Bytes bytes;
  bytes.reserve(d / 8 * 5 + kBytesOfTail[d % 8]);
  for (size_t at = 0; at < d; at += 8) {
    const size_t n = std::min<size_t>(8, d - at);
    uint8_t c[8] = {};
    for (size_t i = 0; i < n; ++i) c[i] = table[uint8_t(text[at + i])];
    // The casts drop bits that belong to the previous byte. For "MZ", 12 << 3 | 25 >> 2 = 0x66;
    // the two low bits of 25 land in the second byte, which is not copied out.
    const uint8_t group[5] = {
        uint8_t(c[0] << 3 | c[1] >> 2), uint8_t(c[1] << 6 | c[2] << 1 | c[3] >> 4),
        uint8_t(c[3] << 4 | c[4] >> 1), uint8_t(c[4] << 7 | c[5] << 2 | c[6] >> 3),
        uint8_t(c[6] << 5 | c[7]),
    };
    // A full group is handled apart because the tail table ends at index 7.
    const size_t count = n == 8 ? 5 : kBytesOfTail[n];
    bytes.insert(bytes.end(), group, group + count);
  }
  return bytes;
}

std::optional<std::string> asText(std::optional<Bytes> bytes, StringEncoding encoding) {
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  const bool valid =
      encoding == StringEncoding::ascii
          ? std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; })
          : platform::utf8::valid(text);
  if (!valid) return std::nullopt;
  return text;
}

// The view borrows the caller's memory and is valid only as long as that data is.
std::optional<std::string_view> utf8Text(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!platform::utf8::valid(text)) return std::nullopt;
  return text;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base32Encode(std::span<const uint8_t> bytes) {
  return encode(bytes, alphabetEncodeTable);
}

std::string base32HexEncode(std::span<const uint8_t> bytes) {
  return encode(bytes, extendedHexAlphabetEncodeTable);
}

std::optional<Bytes> base32Decode(std::string_view text) {
  return decode(text, alphabetDecodeTable);
}

std::optional<Bytes> base32HexDecode(std::string_view text) {
  return decode(text, extendedHexAlphabetDecodeTable);
}

std::string base32EncodedString(std::string_view text) { return base32Encode(bytesOf(text)); }

std::string base32HexEncodedString(std::string_view text) { return base32HexEncode(bytesOf(text)); }

Bytes base32EncodedData(std::span<const uint8_t> data) {
  return dataUsingUTF8StringEncoding(base32Encode(data));
}

Bytes base32HexEncodedData(std::span<const uint8_t> data) {
  return dataUsingUTF8StringEncoding(base32HexEncode(data));
}

// Data that is not UTF-8 is refused here silently, before the decoder could print its line.
std::optional<Bytes> base32DecodedData(std::span<const uint8_t> data) {
  std::optional<std::string_view> text = utf8Text(data);
  if (!text) return std::nullopt;
  return base32Decode(*text);
}

std::optional<Bytes> base32HexDecodedData(std::span<const uint8_t> data) {
  std::optional<std::string_view> text = utf8Text(data);
  if (!text) return std::nullopt;
  return base32HexDecode(*text);
}

// A failed decode passes through as none; bytes that decode but are invalid in the encoding give
// none without a printed line.
std::optional<std::string> base32DecodedString(std::string_view text, StringEncoding encoding) {
  return asText(base32Decode(text), encoding);
}

std::optional<std::string> base32HexDecodedString(std::string_view text, StringEncoding encoding) {
  return asText(base32HexDecode(text), encoding);
}

Bytes dataUsingUTF8StringEncoding(std::string_view text) {
  std::span<const uint8_t> bytes = bytesOf(text);
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace varovuruz
