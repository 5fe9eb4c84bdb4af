// A stand-in language manager for tests: logs its calls to "tq.log" beside the program, hands out
// "TonquaMsg.so" as resource and message module, and answers the code "DE".
#include <cstdio>
#include <cstring>
#include <string>

#include "win/paths.h"
#include "win/resources.h"

namespace {

void logCall(const std::string& line) {
  // Appending and closing on each call keeps these lines in call order with those the message
  // module writes to the same file.
  if (FILE* f = std::fopen((vorn::programDir() + "tq.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Each index has its own static buffer, so a returned pointer stays valid and a call for another
// index leaves its text alone: 61 gives "de:61", 62 an empty string.
const char* germanText(int n) {
  static char texts[62][16];
  if (n < 0 || n >= 62) return "";
  std::snprintf(texts[n], sizeof texts[n], "de:%d", n);
  return texts[n];
}

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned char TQ_InitialResDll(int a, int b, win::HWND,
                                                                                 win::HMODULE* out) {
  logCall("res " + std::to_string(a) + " " + std::to_string(b));
  // Being set is enough, whatever the value; the call is already logged and the out pointer stays
  // untouched.
  if (std::getenv("TQ_STANDIN_RES_FAILS")) return 0;
  *out = win::LoadLibrary("TonquaMsg.so");
  return *out != nullptr;
}

extern "C" __attribute__((visibility("default"))) unsigned char TQ_InitialMsgDll(int a, int b, win::HWND,
                                                                                 const char* code, win::HMODULE* out,
                                                                                 const char* (**query)(int)) {
  logCall("msg " + std::to_string(a) + " " + std::to_string(b) + " " + code);
  // The match is exact, so "de" is refused too, after being logged and with both out parameters
  // left as they were.
  if (std::strcmp(code, "DE") != 0) return 0;
  *out = win::LoadLibrary("TonquaMsg.so");
  *query = germanText;
  return *out != nullptr;
}
