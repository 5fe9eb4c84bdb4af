// Qlink32: client of the tracker controller's TCP/IP protocol.
// Public types shared by the function interface and the parameter files.
#pragma once
#include <cstddef>
#include <cstdint>

// The controller's own parameter number.
typedef uint32_t PARMIDENT;

#pragma pack(push, 1)
// One entry of a parameter list: number, value type, 12-byte value (a double in the first
// 8 bytes for type 2, a 32-bit integer in the first 4 for type 5). A list ends with id 0.
typedef struct PARM_VALUE {
  uint32_t id;
  uint32_t type;
  uint8_t value[12];
} PARM_VALUE;
#pragma pack(pop)

static_assert(sizeof(PARM_VALUE) == 20, "PARM_VALUE is 20 bytes");
static_assert(offsetof(PARM_VALUE, id) == 0 && offsetof(PARM_VALUE, type) == 4 &&
                  offsetof(PARM_VALUE, value) == 8,
              "PARM_VALUE layout");
