// The severe-error box: the dialog layer's MessageBox, or the standard error stream in a tree without it.
#include "box.h"

#include <cstdio>

#ifdef QBRIDGE_HAVE_UI
#include "win/msgbox.h"
#endif

namespace vorn::qbridge {

void showSevereBox(const char* text, const char* caption) {
#ifdef QBRIDGE_HAVE_UI
  win::MessageBox(nullptr, text, caption, win::MB_ICONERROR);
#else
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
#endif
}

}  // namespace vorn::qbridge
