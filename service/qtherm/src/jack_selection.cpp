// The selection rules of the eight input jacks.
#include "jack_selection.h"

#include <algorithm>

#include "vorn/assert.h"

namespace vorn::qtherm {

bool JackSelection::any() const { return std::any_of(selected.begin(), selected.end(), [](bool s) { return s; }); }

void JackSelection::click(int i, bool shift, bool ctrl) {
  VORN_ASSERT(i >= 0 && i < kJacks);
  if (shift) {
    if (!ctrl) clear();
    if (anchor >= 0) {
      const int from = std::min(i, anchor), to = std::max(i, anchor);
      const int step = (i % 2) == (anchor % 2) ? 2 : 1;  // one column: the even or the odd jacks
      for (int j = from; j <= to; j += step) selected[j] = true;
      return;
    }
  } else if (ctrl) {
    if (selected[i]) {
      selected[i] = false;
      anchor = -1;
      return;
    }
  } else {
    clear();
  }
  selected[i] = true;
  anchor = i;
}

}  // namespace vorn::qtherm
