// Audio frame sizes from a media frame header.
#include "vorn/engine/media_frame.h"

namespace {
uint32_t be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
}  // namespace

ENGINE_API int32_t MediaFrame_GetAudioSizes(const uint8_t* header, uint32_t* sizes) {
  if (!header || !sizes) return -1;
  const uint32_t extensionEnd = 20u + 4u * header[19];
  if (extensionEnd < 22) return -1;  // no room for the flag and the count
  const bool equal = (header[20] & 0x80) != 0;
  const uint32_t count = header[21];
  if (count == 0) return 0;
  const uint32_t tableEnd = 22u + 2u * (equal ? 1u : count);
  if (tableEnd > extensionEnd) return -1;
  const uint32_t first = be16(header + 22);
  for (uint32_t i = 0; i < count; ++i) sizes[i] = (equal || i == 0) ? first : be16(header + 22 + 2 * i);
  return 0;
}
