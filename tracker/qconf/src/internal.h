// Internals shared by the sources of Qconf32.
#pragma once
#include "Qconf32.h"

namespace qconf {

// True when slot names an existing model slot.
bool validSlot(int slot);

// Value types of the configuration file's key table.
enum ValueType { kLong = 0, kDouble = 1, kLongDouble = 2, kWord = 3, kInt = 4, kHex = 5 };

// The key's value type, or -1 when the key is not in the table (case-insensitive).
int keyType(const char* key);

}  // namespace qconf
