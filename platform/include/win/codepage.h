// The system's ANSI and OEM code pages: "$VORN_CODEPAGES" as "<ansi>/<oem>", by default "1252/437".
#pragma once
#include "win/types.h"

namespace win {

UINT GetACP();
UINT GetOEMCP();

}  // namespace win
