// The controller's parameter table: number, name, value type and home file of each parameter.
#pragma once
#include <cstdint>

#include "Qlink32.h"

namespace qlink {

#pragma pack(push, 1)
struct ParmRow {
  uint32_t file;         // home file identifier (controller name space)
  uint32_t id;           // PARMIDENT
  char name[18];         // controller's name
  uint32_t type;         // value type
  uint32_t enumeration;  // enumeration list for type 7, else 0
};
#pragma pack(pop)
static_assert(sizeof(ParmRow) == 34);
static_assert(offsetof(ParmRow, name) == 8 && offsetof(ParmRow, type) == 26 &&
              offsetof(ParmRow, enumeration) == 30);

constexpr int kParmRowCount = 485;
// Ends with a row whose file identifier is 0 (index kParmRowCount).
extern const ParmRow kParmTable[kParmRowCount + 1];

// First row with the id, or nullptr.
const ParmRow* parmRowById(PARMIDENT id);
// First row of the file with the id, or nullptr.
const ParmRow* parmRowByIdInFile(PARMIDENT id, uint32_t file);
// Row whose name equals text; failing that, the first row whose name begins with text.
const ParmRow* parmRowByName(const char* text);
// The same among the rows of one file.
const ParmRow* parmRowByNameInFile(const char* text, uint32_t file);
// First run of rows of the file: its first row (nullptr when none) and its length.
const ParmRow* parmRowsOfFile(uint32_t file, int* count = nullptr);
int parmRowCountOfFile(uint32_t file);

}  // namespace qlink
