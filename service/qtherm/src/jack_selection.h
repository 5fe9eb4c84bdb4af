// The selection rules of the eight input jacks.
#pragma once

#include <array>

namespace vorn::qtherm {

constexpr int kJacks = 8;

// Which jacks are selected and the anchor of the last plain or Ctrl click (-1: none).
struct JackSelection {
  std::array<bool, kJacks> selected{};
  int anchor = -1;

  bool any() const;
  void clear() { selected.fill(false); }
  // A click on jack i with the Shift and Ctrl keys as they were at the click. Shift selects the
  // range from the anchor (every second jack when both lie in one column, the even or the odd
  // one), after deselecting all unless Ctrl is held too; Ctrl toggles one jack; a plain click
  // selects only jack i. A plain or Ctrl click that selects makes jack i the anchor.
  void click(int i, bool shift, bool ctrl);
};

}  // namespace vorn::qtherm
