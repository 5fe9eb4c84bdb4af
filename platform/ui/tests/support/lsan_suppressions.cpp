// Leak checker suppressions of the test programs (used by sanitizer builds only): Fontconfig
// keeps its font caches for the whole process in blocks the checker cannot trace.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
