// The severe-error box of the call engine, through the dialog layer where the tree has it.
#pragma once

namespace vorn::qbridge {

void showSevereBox(const char* text, const char* caption);

}  // namespace vorn::qbridge
