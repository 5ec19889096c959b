// A shared object in the login framework's place without its switch entry point. It notes in the
// file named by SWITCHLESS_FRAMEWORK_NOTES when it is loaded and when it is unloaded, so a test
// sees that its caller opened it and closed it again. Plain C calls only: nothing in it may keep
// it loaded after dlclose.

#include <stdio.h>
#include <stdlib.h>

namespace {

void note(const char* line) {
  const char* path = getenv("SWITCHLESS_FRAMEWORK_NOTES");
  if (path == nullptr) return;
  FILE* file = fopen(path, "a");
  if (file == nullptr) return;
  fputs(line, file);
  fclose(file);
}

__attribute__((constructor)) void loaded() { note("loaded\n"); }
__attribute__((destructor)) void unloaded() { note("unloaded\n"); }

}  // namespace
