#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuzudaz {

// Number of characters as a person counts them (extended grapheme clusters) of UTF-8 text.
size_t characterCount(std::string_view text);

// Keeps only the characters that are numbers (Unicode general category N: decimal digits,
// letter-like and other numbers), in order; used wherever a typed code is read "on its digits".
std::string numericCharacters(std::string_view text);

}  // namespace zuzudaz
