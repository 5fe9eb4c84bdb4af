// The open-file dialog's filter text and ComDlg's native over the dialog layer's open-file dialog.
#include "filedlg.h"

namespace vorn::qbridge {

bool openFilter(const std::string* name, const std::string* pattern, std::string& out) {
  out.clear();
  if (!name || !pattern) return true;
  const auto n = static_cast<long long>(name->size()), p = static_cast<long long>(pattern->size());
  if (n > static_cast<long long>(kFilterBuffer) - 1 || p > static_cast<long long>(kFilterBuffer) - 3 - n) return false;
  out = *name;
  out += '\0';
  out += *pattern;
  out += '\0';
  out += '\0';
  return true;
}

}  // namespace vorn::qbridge
