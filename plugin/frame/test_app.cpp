// Leak checking in the frame's test program: fontconfig, which Qt asks for fonts once widgets
// show text, keeps its configuration for the life of the process and never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
