#pragma once

// ICU's C entry points, from its libraries loaded on first use rather than linked: a program that
// only sometimes reads text as people write it (the daemon sorts names, counts characters and
// checks character classes only while it answers a request) keeps neither library's symbols,
// relocations and data resident while it waits. Every entry point is the one of the ICU version
// the program was built against.

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <string>
#include <string_view>

namespace platform::text::icu {

// The common library: character properties, strings, case mapping, locales and text boundaries.
struct Common {
  decltype(&::u_charType) charType;
  decltype(&::u_isUWhiteSpace) isWhiteSpace;
  decltype(&::u_isblank) isBlank;
  decltype(&::u_iscntrl) isControl;
  decltype(&::u_countChar32) countCodePoints;
  decltype(&::u_strFromUTF8WithSub) fromUTF8;
  decltype(&::u_strToUTF8WithSub) toUTF8;
  decltype(&::u_strToLower) toLower;
  decltype(&::u_strCaseCompare) caseCompare;
  // What U8_PREV calls for a byte that is not ASCII (the macro names the linked symbol).
  decltype(&::utf8_prevCharSafeBody) previousCodePointBody;
  decltype(&::uloc_getDefault) defaultLocale;
  decltype(&::uloc_getLanguage) localeLanguage;
  decltype(&::uloc_getVariant) localeVariant;
  decltype(&::utext_openUTF8) textOpenUTF8;
  decltype(&::utext_close) textClose;
  decltype(&::ubrk_open) breakOpen;
  decltype(&::ubrk_setText) breakSetText;
  decltype(&::ubrk_setUText) breakSetUText;
  decltype(&::ubrk_first) breakFirst;
  decltype(&::ubrk_next) breakNext;
  decltype(&::ubrk_close) breakClose;
};

// The internationalisation library: collation and date formats.
struct I18n {
  decltype(&::ucol_open) collatorOpen;
  decltype(&::ucol_setStrength) collatorSetStrength;
  decltype(&::ucol_strcollUTF8) collatorCompareUTF8;
  decltype(&::ucol_close) collatorClose;
  decltype(&::udat_open) dateFormatOpen;
  decltype(&::udat_setLenient) dateFormatSetLenient;
  decltype(&::udat_parse) dateFormatParse;
  decltype(&::udat_close) dateFormatClose;
};

// The common library, loaded the first time it is asked for. It is a dependency of the program's
// package like any linked library: when it or one of its entry points is missing, the program
// stops with a line on standard error, as it would at start had it been linked. Safe from any
// thread.
const Common& common();

// The internationalisation library, loaded the first time it is asked for; nullptr when it or
// one of its entry points cannot be found (callers fall back). Safe from any thread.
const I18n* i18n();

// Character properties as ICU gives them. ASCII is answered without loading the library (its
// properties are fixed), so text that is all ASCII, as names, addresses and keys mostly are,
// never loads it.
UCharCategory charType(UChar32 c);
bool isWhiteSpace(UChar32 c);  // the White_Space property
bool isBlank(UChar32 c);       // tab and space separators
bool isControl(UChar32 c);     // control and format characters, line and paragraph separators

// True when every byte is ASCII.
bool isAscii(std::string_view text);

// UTF-8 as UTF-16, each ill-formed sequence as U+FFFD.
std::u16string utf16(std::string_view text);
// UTF-16 as UTF-8, each unpaired surrogate as U+FFFD.
std::string utf8(std::u16string_view text);

}  // namespace platform::text::icu
