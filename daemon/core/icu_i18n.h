#pragma once

// The few services of ICU's internationalisation library the daemon uses: a locale's collation and
// strict date parsing. The library is loaded on first use, not at start: the daemon needs it only
// to sort the linked accounts and to read the expiry of a signed answer, and loading its symbols
// and relocations would otherwise keep about a megabyte resident for the daemon's whole life.

#include <unicode/ucol.h>
#include <unicode/udat.h>

namespace zuzudaz::icu_i18n {

// The library's C entry points; each is present when `functions()` gives the table.
struct Functions {
  decltype(&::ucol_open) collatorOpen;
  decltype(&::ucol_setStrength) collatorSetStrength;
  decltype(&::ucol_strcollUTF8) collatorCompareUTF8;
  decltype(&::ucol_close) collatorClose;
  decltype(&::udat_open) dateFormatOpen;
  decltype(&::udat_setLenient) dateFormatSetLenient;
  decltype(&::udat_parse) dateFormatParse;
  decltype(&::udat_close) dateFormatClose;
};

// Loads the library the daemon was built against the first time it is asked for; nullptr when
// it or one of its entry points cannot be found. Safe from any thread.
const Functions* functions();

}  // namespace zuzudaz::icu_i18n
