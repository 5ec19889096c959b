#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varovuruz {

using Bytes = std::vector<uint8_t>;

// Base32 in the two alphabets of RFC 4648 (base32 and base32hex), padded with "=" to a multiple
// of 8 characters.
std::string base32Encode(std::span<const uint8_t> bytes);
std::string base32HexEncode(std::span<const uint8_t> bytes);

// Decoding also takes lower-case letters, text without its padding and a last character with
// unused bits set. Characters outside the alphabet (a padding character before the closing run
// of "=", "==" too) and a length no byte count gives are refused: none, and one line on standard
// output. The closing run is not matched against the length. The empty text and "=" give no
// bytes.
std::optional<Bytes> base32Decode(std::string_view text);
std::optional<Bytes> base32HexDecode(std::string_view text);

// The same for a text's UTF-8 bytes and for data holding encoded text.
std::string base32EncodedString(std::string_view text);
std::string base32HexEncodedString(std::string_view text);
Bytes base32EncodedData(std::span<const uint8_t> data);
Bytes base32HexEncodedData(std::span<const uint8_t> data);
// None when the data is not UTF-8 text or does not decode.
std::optional<Bytes> base32DecodedData(std::span<const uint8_t> data);
std::optional<Bytes> base32HexDecodedData(std::span<const uint8_t> data);

enum class StringEncoding { utf8, ascii };
// The decoded bytes as text; none when decoding fails or the bytes are not valid in `encoding`.
std::optional<std::string> base32DecodedString(std::string_view text,
                                               StringEncoding encoding = StringEncoding::utf8);
std::optional<std::string> base32HexDecodedString(std::string_view text,
                                                  StringEncoding encoding = StringEncoding::utf8);

// The text's UTF-8 bytes.
Bytes dataUsingUTF8StringEncoding(std::string_view text);

}  // namespace varovuruz
