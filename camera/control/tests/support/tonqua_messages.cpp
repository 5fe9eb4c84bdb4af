// An empty module that the stand-in language manager hands out as its resource and message
// module; it logs its loading ("+msgmod") and unloading ("-msgmod") to "tq.log" beside the program.
#include <cstdio>

#include "win/paths.h"

namespace {

void logLine(const char* line) {
  if (FILE* f = std::fopen((vorn::programDir() + "tq.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

__attribute__((constructor)) void loaded() { logLine("+msgmod"); }
__attribute__((destructor)) void unloaded() { logLine("-msgmod"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int tonqua_messages_marker() { return 65; }
