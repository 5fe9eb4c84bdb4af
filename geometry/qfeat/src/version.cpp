// The data-structure version that selects the size and layout tables of entity data.
#include "blocks.h"

namespace {
uint32_t g_version = 2;
}

namespace qfeat {
uint32_t version() { return g_version; }
}  // namespace qfeat

extern "C" {
uint32_t getDataStructureVersion(void) { return g_version; }
uint32_t setDataStructureVersion(uint32_t v) {
  g_version = v < 2 ? v : 2;
  return g_version;
}
}  // extern "C"
