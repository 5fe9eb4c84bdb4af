// Paths beside the program and the stamped file copy.
#pragma once
#include <string>

#include "win/afx.h"

namespace vorn::qtune {

constexpr size_t kMaxPath = 260;

// A utility bundle in the shape of a window class; it is never created as a window.
class CPathHelper : public win::CWnd {
 public:
  // The running program's folder (cut after its last '/', '\\' or ':') followed by `name`, into
  // a 260-character buffer. When the folder plus 13 reaches 260 characters, "?" is appended
  // instead of the name, so that any later open of the result fails.
  void GetPathBesideProgram(const char* name, char out[kMaxPath]);
  std::string GetPathBesideProgram(const char* name);
  // Copies source to destination (through a temporary file renamed over it, so an old
  // destination stays whole until the copy is complete); with `stamp` the destination's
  // modification time becomes now. 0 on success; nonzero on failure, when no new destination
  // is left behind.
  int CopyFileStamped(int stamp, const char* source, const char* destination);
};

}  // namespace vorn::qtune
