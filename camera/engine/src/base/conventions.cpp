// The version word test shared by every create and open function.
#include "vorn/engine/result.h"

ENGINE_API int32_t VersionWord_Check(VersionWord word, VersionRule rule) {
  const uint32_t fixed = static_cast<uint32_t>(rule.major) | (static_cast<uint32_t>(rule.revision) << 16);
  if ((word & 0x00FF00FFu) != fixed) return ENGINE_E_VERSION;
  const uint32_t minor = (word >> 8) & 0xFFu;
  if (minor < rule.minorLow || minor > rule.minorHigh) return ENGINE_E_VERSION;
  return ENGINE_OK;
}
