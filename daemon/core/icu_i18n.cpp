#include "daemon/core/icu_i18n.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

namespace zuzudaz::icu_i18n {
namespace {

// ICU's headers rename every entry point after its version ("ucol_open" is "ucol_open_72"):
// spelled through the macro, the name is the one the headers the daemon was built with expect.
#define ZUZUDAZ_ICU_NAME_TEXT(name) #name
#define ZUZUDAZ_ICU_NAME(name) ZUZUDAZ_ICU_NAME_TEXT(name)

template <typename Function>
bool find(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  return into != nullptr;
}

const Functions* load() {
  void* library = dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* f = new Functions();  // kept, with the library, for the process's life
  bool ok = find(library, ZUZUDAZ_ICU_NAME(ucol_open), f->collatorOpen) &&
            find(library, ZUZUDAZ_ICU_NAME(ucol_setStrength), f->collatorSetStrength) &&
            find(library, ZUZUDAZ_ICU_NAME(ucol_strcollUTF8), f->collatorCompareUTF8) &&
            find(library, ZUZUDAZ_ICU_NAME(ucol_close), f->collatorClose) &&
            find(library, ZUZUDAZ_ICU_NAME(udat_open), f->dateFormatOpen) &&
            find(library, ZUZUDAZ_ICU_NAME(udat_setLenient), f->dateFormatSetLenient) &&
            find(library, ZUZUDAZ_ICU_NAME(udat_parse), f->dateFormatParse) &&
            find(library, ZUZUDAZ_ICU_NAME(udat_close), f->dateFormatClose);
  if (!ok) {
    delete f;
    dlclose(library);
    return nullptr;
  }
  return f;
}

}  // namespace

const Functions* functions() {
  static const Functions* loaded = load();
  return loaded;
}

}  // namespace zuzudaz::icu_i18n
