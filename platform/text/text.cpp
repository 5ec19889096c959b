/*
 * Counts, trims, filters, compares and lowercases UTF-8 text. Counting, comparing and lowercasing
 * first look for pure ASCII and handle it byte by byte; other text is converted to UTF-16 and
 * passed to ICU through the common table. Trimming and number filtering decode the UTF-8 in place,
 * one code point at a time. The trimmed result is a view into the caller's bytes and is valid only
 * as long as they are.
 */
#include "platform/text/text.h"

#include <algorithm>

#include "platform/text/icu.h"

namespace platform::text {
namespace {

int asciiLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  if (icu::isAscii(text)) {
    // ASCII breaks between every two characters but CR LF.
    size_t count = text.size();
    // "a\r\nb" has four bytes and one such pair, so it counts as three.
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') --count;
    }
    return count;
  }
  const icu::Common& icu = icu::common();
  const std::u16string unicode = icu::utf16(text);
  const auto length = static_cast<int32_t>(unicode.size());
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale's rules (a null locale would be the process's default).
  UBreakIterator* it = icu.breakOpen(UBRK_CHARACTER, "", unicode.data(), length, &status);
  if (U_FAILURE(status) || it == nullptr) {
    if (it != nullptr) icu.breakClose(it);
    // Without a break iterator the count falls back to code points, which can be higher: "e" with
    // a combining acute gives 2 here and 1 below.
    return static_cast<size_t>(icu.countCodePoints(unicode.data(), length));
  }
  size_t count = 0;
  // A new iterator stands at offset 0, so each boundary returned closes one character. "e",
  // U+0301, "x" gives boundaries 2 and 3, then UBRK_DONE: two characters.
  for (int32_t pos = icu.breakNext(it); pos != UBRK_DONE; pos = icu.breakNext(it)) ++count;
  icu.breakClose(it);
  return count;
}

std::string_view trimWhere(std::string_view text, bool (*strip)(int32_t codePoint)) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT has already moved next past the character, and c is negative for an ill-formed one.
    // begin moves only after strip accepts, so the refused character stays in the result.
    if (c < 0 || !strip(c)) break;
    begin = next;
  }
  int32_t end = length;
  // The bound is begin, not 0: when everything was stripped from the front, this loop does not run
  // and the view is empty.
  while (end > begin) {
    int32_t previous = end;
    // U8_PREV, with the library's entry point taken from the loaded library.
    UChar32 c = bytes[--previous];
    // For a multi-byte character the call moves previous back to its first byte, from the last
    // byte of E2 80 A8 by two, and never before begin. The -1 asks for a negative result on
    // ill-formed bytes.
    if (!U8_IS_SINGLE(c)) c = icu::common().previousCodePointBody(bytes, begin, &previous, c, -1);
    if (c < 0 || !strip(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view trimWhiteSpace(std::string_view text) {
  return trimWhere(text, [](int32_t c) { return icu::isWhiteSpace(c); });
}

std::string numericCharacters(std::string_view text) {
  std::string out;
  int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U_MASK turns the category into a single bit, so one test covers the three number categories.
    // Ill-formed bytes have a negative c and are dropped before the lookup.
    if (c >= 0 && (U_MASK(icu::charType(c)) & U_GC_N_MASK) != 0) {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

int compareIgnoringCase(std::string_view a, std::string_view b) {
  if (icu::isAscii(a) && icu::isAscii(b)) {
    // ASCII folds to its small letters; the folded texts compare byte by byte.
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const int x = asciiLower(a[i]), y = asciiLower(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    // Reached when the shorter text is a prefix of the longer, which then sorts second: "alice"
    // against "alicex" gives 0 - 1 = -1.
    return (a.size() > b.size()) - (a.size() < b.size());
  }
  const std::u16string ua = icu::utf16(a);
  const std::u16string ub = icu::utf16(b);
  UErrorCode status = U_ZERO_ERROR;
  // Folding may change the length ("ß" becomes "ss"), so sizes cannot be compared beforehand. Code
  // point order puts surrogate pairs above U+E000 to U+FFFF, where plain unit order would put them
  // below.
  const int32_t order = icu::common().caseCompare(
      ua.data(), static_cast<int32_t>(ua.size()), ub.data(), static_cast<int32_t>(ub.size()),
      U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
  return (order > 0) - (order < 0);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return compareIgnoringCase(a, b) == 0;
}

std::string lowercased(std::string_view text) {
  if (icu::isAscii(text)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(asciiLower(c));
    return out;
  }
  const icu::Common& icu = icu::common();
  const std::u16string unicode = icu::utf16(text);
  if (unicode.empty()) return {};
  std::u16string lower(unicode.size(), u'\0');
  for (;;) {
    // The status is reset on each pass, because ICU functions do nothing when handed a failure
    // code.
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale's rules, the same whatever the process's locale.
    const int32_t length =
        icu.toLower(lower.data(), static_cast<int32_t>(lower.size()), unicode.data(),
                    static_cast<int32_t>(unicode.size()), "", &status);
    // On overflow ICU returns the length it needs. "İİİ" starts with room for 3 units, is told 6,
    // and fits on the second pass.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return {};
    lower.resize(static_cast<size_t>(length));
    return icu::utf8(lower);
  }
}

}  // namespace platform::text
