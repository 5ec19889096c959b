/*
 * Opens ICU's two shared libraries at run time and fills one table of function pointers from each.
 * The two accessors keep their tables in function-local statics, so a load is tried once per
 * process and its result reused. The common table is required and its absence ends the process,
 * while the other accessor passes a null table on to its caller. The character tests answer ASCII
 * from fixed ranges and go to the common table for other values; the two converters go to it for
 * text that is not empty.
 */
#include "platform/text/icu.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>

namespace platform::text::icu {
namespace {

// ICU's headers rename every entry point after its version ("ucol_open" is "ucol_open_72"):
// spelled through the macro, the name is the one the headers the program was built with expect.
#define PLATFORM_ICU_NAME_TEXT(name) #name
// The extra level matters: an operand of # is not macro-expanded, so stringizing directly would
// give "ucol_open". Passing through this macro first lets ICU's rename take effect, giving
// "ucol_open_72" with version 72 headers.
#define PLATFORM_ICU_NAME(name) PLATFORM_ICU_NAME_TEXT(name)

// The pointer type is deduced from the table field, which the header declares from ICU's own
// prototype. dlsym checks no signature, so the name looked up and the field must belong to the
// same function.
template <typename Function>
bool find(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  return into != nullptr;
}

// Each table is kept, with its library, for the process's life.
const Common* loadCommon() {
  // The version is a string literal joined at compile time, so version 72 asks for
  // "libicuuc.so.72". RTLD_NOW resolves the library's own symbols here, so an unusable library
  // fails at this call and not in the middle of a later one.
  void* library = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* f = new Common();
  // The chain stops at the first missing name, and the fields after it stay null from the
  // value-initialisation above. A field added to the struct needs its own line here, or it would
  // stay null in a table reported as complete.
  bool ok = find(library, PLATFORM_ICU_NAME(u_charType), f->charType) &&
            find(library, PLATFORM_ICU_NAME(u_isUWhiteSpace), f->isWhiteSpace) &&
            find(library, PLATFORM_ICU_NAME(u_isblank), f->isBlank) &&
            find(library, PLATFORM_ICU_NAME(u_iscntrl), f->isControl) &&
            find(library, PLATFORM_ICU_NAME(u_countChar32), f->countCodePoints) &&
            find(library, PLATFORM_ICU_NAME(u_strFromUTF8WithSub), f->fromUTF8) &&
            find(library, PLATFORM_ICU_NAME(u_strToUTF8WithSub), f->toUTF8) &&
            find(library, PLATFORM_ICU_NAME(u_strToLower), f->toLower) &&
            find(library, PLATFORM_ICU_NAME(u_strCaseCompare), f->caseCompare) &&
            find(library, PLATFORM_ICU_NAME(utf8_prevCharSafeBody), f->previousCodePointBody) &&
            find(library, PLATFORM_ICU_NAME(uloc_getDefault), f->defaultLocale) &&
            find(library, PLATFORM_ICU_NAME(uloc_getLanguage), f->localeLanguage) &&
            find(library, PLATFORM_ICU_NAME(uloc_getVariant), f->localeVariant) &&
            find(library, PLATFORM_ICU_NAME(utext_openUTF8), f->textOpenUTF8) &&
            find(library, PLATFORM_ICU_NAME(utext_close), f->textClose) &&
            find(library, PLATFORM_ICU_NAME(ubrk_open), f->breakOpen) &&
            find(library, PLATFORM_ICU_NAME(ubrk_setText), f->breakSetText) &&
            find(library, PLATFORM_ICU_NAME(ubrk_setUText), f->breakSetUText) &&
            find(library, PLATFORM_ICU_NAME(ubrk_first), f->breakFirst) &&
            find(library, PLATFORM_ICU_NAME(ubrk_next), f->breakNext) &&
            find(library, PLATFORM_ICU_NAME(ubrk_close), f->breakClose);
  // A partly filled table never leaves this function: it is freed and the library closed. On
  // success neither is released, because callers hold pointers into both.
  if (!ok) {
    delete f;
    dlclose(library);
    return nullptr;
  }
  return f;
}

const I18n* loadI18n() {
  void* library = dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* f = new I18n();
  // As with the common table, all names must be found, so a caller that has a non-null table need
  // not test its single fields.
  bool ok = find(library, PLATFORM_ICU_NAME(ucol_open), f->collatorOpen) &&
            find(library, PLATFORM_ICU_NAME(ucol_setStrength), f->collatorSetStrength) &&
            find(library, PLATFORM_ICU_NAME(ucol_strcollUTF8), f->collatorCompareUTF8) &&
            find(library, PLATFORM_ICU_NAME(ucol_close), f->collatorClose) &&
            find(library, PLATFORM_ICU_NAME(udat_open), f->dateFormatOpen) &&
            find(library, PLATFORM_ICU_NAME(udat_setLenient), f->dateFormatSetLenient) &&
            find(library, PLATFORM_ICU_NAME(udat_parse), f->dateFormatParse) &&
            find(library, PLATFORM_ICU_NAME(udat_close), f->dateFormatClose);
  if (!ok) {
    delete f;
    dlclose(library);
    return nullptr;
  }
  return f;
}

}  // namespace

const Common& common() {
  // Initialisation of a local static runs once, and other threads arriving meanwhile wait for it.
  // The lambda returns only a non-null table, which is what makes the dereference below valid.
  static const Common* loaded = [] {
    const Common* f = loadCommon();
    if (f == nullptr) {
      std::fprintf(stderr, "cannot load libicuuc.so.%s or one of its entry points\n",
                   U_ICU_VERSION_SHORT);
      std::abort();
    }
    return f;
  }();
  return *loaded;
}

const I18n* i18n() {
  // A null result is kept as well: after one failed load, later calls return nullptr without
  // trying again.
  static const I18n* loaded = loadI18n();
  return loaded;
}

// Negative values, such as the -1 ICU's macros give for ill-formed text, go to the library with
// the non-ASCII ones. The order of the tests matters for ASCII, since the default takes whatever
// is left: '%' passes every range and case and ends as other punctuation.
UCharCategory charType(UChar32 c) {
  if (c < 0 || c >= 0x80) return static_cast<UCharCategory>(common().charType(c));
  if (c < 0x20 || c == 0x7F) return U_CONTROL_CHAR;
  if (c == ' ') return U_SPACE_SEPARATOR;
  if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
  if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
  if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
  switch (c) {
    case '(':
    case '[':
    case '{':
      return U_START_PUNCTUATION;
    case ')':
    case ']':
    case '}':
      return U_END_PUNCTUATION;
    case '+':
    case '<':
    case '=':
    case '>':
    case '|':
    case '~':
      return U_MATH_SYMBOL;
    case '$':
      return U_CURRENCY_SYMBOL;
    case '-':
      return U_DASH_PUNCTUATION;
    case '^':
    case '`':
      return U_MODIFIER_SYMBOL;
    case '_':
      return U_CONNECTOR_PUNCTUATION;
    default:
      return U_OTHER_PUNCTUATION;
  }
}

bool isWhiteSpace(UChar32 c) {
  if (c < 0 || c >= 0x80) return common().isWhiteSpace(c) != 0;
  // The range is tab, line feed, vertical tab, form feed and carriage return. The controls 0x1C to
  // 0x1F lack the White_Space property, so they must stay out.
  return (c >= 0x09 && c <= 0x0D) || c == ' ';
}

bool isBlank(UChar32 c) {
  if (c < 0 || c >= 0x80) return common().isBlank(c) != 0;
  return c == '\t' || c == ' ';
}

bool isControl(UChar32 c) {
  if (c < 0 || c >= 0x80) return common().isControl(c) != 0;
  return c < 0x20 || c == 0x7F;
}

bool isAscii(std::string_view text) {
  // The loop variable has to be unsigned: where char is signed, the byte 0xC3 would be negative
  // and pass as ASCII. Empty text counts as ASCII.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u16string utf16(std::string_view text) {
  // Each byte gives at most one UTF-16 unit, a substituted one included.
  std::u16string out(text.size(), u'\0');
  if (text.empty()) return out;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Text without multi-byte sequences fills the buffer exactly, leaving no room for a terminator;
  // ICU reports that as a warning, which U_SUCCESS accepts.
  common().fromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                    static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Cuts the buffer to what was written: "é" is two bytes, so two units were reserved and one is
  // kept. A failed conversion gives an empty string.
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

std::string utf8(std::u16string_view text) {
  // Each UTF-16 unit gives at most three bytes (a pair gives four for its two).
  std::string out(text.size() * 3, '\0');
  if (text.empty()) return out;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // For one emoji the text is two units, the buffer six bytes and the result four, so the resize
  // below drops two.
  common().toUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

}  // namespace platform::text::icu
