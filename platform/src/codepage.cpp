// GetACP and GetOEMCP from $VORN_CODEPAGES.
#include "win/codepage.h"

#include <cstdlib>

namespace win {
namespace {

// "<ansi>/<oem>" with two positive numbers; anything else gives the defaults.
void readPages(UINT* ansi, UINT* oem) {
  *ansi = 1252;
  *oem = 437;
  const char* v = std::getenv("VORN_CODEPAGES");
  if (!v) return;
  char* end = nullptr;
  const unsigned long a = std::strtoul(v, &end, 10);
  if (end == v || *end != '/') return;
  const char* rest = end + 1;
  const unsigned long o = std::strtoul(rest, &end, 10);
  if (end == rest || *end != '\0' || a == 0 || o == 0 || a > 65535 || o > 65535) return;
  *ansi = static_cast<UINT>(a);
  *oem = static_cast<UINT>(o);
}

}  // namespace

UINT GetACP() {
  UINT a, o;
  readPages(&a, &o);
  return a;
}

UINT GetOEMCP() {
  UINT a, o;
  readPages(&a, &o);
  return o;
}

}  // namespace win
