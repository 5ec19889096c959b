#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// Number of characters as a person counts them (extended grapheme clusters) of UTF-8 text.
size_t characterCount(std::string_view text);

// Trims, at both ends of UTF-8 text, the characters `strip` accepts (an ill-formed byte stops it).
std::string_view trimWhere(std::string_view text, bool (*strip)(int32_t codePoint));
// Trims Unicode white space and line breaks at both ends.
std::string_view trimWhiteSpace(std::string_view text);

// Names compared the way the service and the local directory treat them: Unicode case folding,
// independent of the locale. As an order (negative, zero, positive), capitals do not sort ahead of
// small letters: a < B < c.
int compareIgnoringCase(std::string_view a, std::string_view b);
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Small letters as the root locale writes them (no language's special rules: "I" is "i"), each
// ill-formed UTF-8 sequence as U+FFFD.
std::string lowercased(std::string_view text);

// Keeps only the characters that are numbers (Unicode general category N: decimal digits,
// letter-like and other numbers), in order; used wherever a typed code is read "on its digits".
std::string numericCharacters(std::string_view text);

}  // namespace platform::text
