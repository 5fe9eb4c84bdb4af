// The temporary folder of the reports and input archives (the platform's temporary path).
#include "internal.h"
#include "win/paths.h"

namespace qaim {

std::string tempFolder() {
  char buf[260];
  win::DWORD n = win::GetTempPath(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

FILE* openTempFile(const char* name, const char* mode) { return vorn::tempFileOpen(name, mode); }

}  // namespace qaim
