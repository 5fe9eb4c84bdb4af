// Tables: rows of two doubles known by the name of the file they came from.
#include <strings.h>

#include "store.h"

extern "C" {
// Keeps tables in four parallel arrays, where index i gives one table's data, reference count,
// file name and row count. Lookup and push go by file name, while pop and index go by data
// pointer. Creation allocates a block and pushes it, which may swap it for one stored under the
// same name. Each push adds a reference, and the pop that drops the last one closes the gap in all
// four arrays.
double** qfeat_table = nullptr;
int32_t qfeat_numTables = 0;
uint8_t* qfeat_tableLock = nullptr;
char (*qfeat_tableFiles)[260] = nullptr;
uint16_t* qfeat_tableRows = nullptr;
}

using namespace qfeat;

namespace {

// With its terminating null, a name of this length exactly fills a 260-byte slot.
constexpr size_t kNameMax = 259;

// Case is ignored, so "A.TAB" and "a.tab" are the same table.
int findName(const char* file) {
  for (int32_t i = 0; i < qfeat_numTables; ++i)
    if (strcasecmp(qfeat_tableFiles[i], file) == 0) return i;
  return -1;
}

int findTable(const double* table) {
  for (int32_t i = 0; i < qfeat_numTables; ++i)
    if (qfeat_table[i] == table) return i;
  return -1;
}

}  // namespace

extern "C" {

// Adds no reference: the returned pointer lasts only as long as the references already held.
int tableAlias(const char* file, uint16_t* rows, double** table) {
  if (rows) *rows = 0;
  if (table) *table = nullptr;
  if (!file) return 0;
  int i = findName(file);
  if (i < 0) return 0;
  if (rows) *rows = qfeat_tableRows[i];
  if (table) *table = qfeat_table[i];
  return 1;
}

int tablePush(const char* file, uint16_t* rows, double** table) {
  if (!file || !rows || !table || !*table) return QFEAT_BAD_ARGUMENT;
  if (strnlen(file, kNameMax + 1) > kNameMax) return QFEAT_BAD_ARGUMENT;
  int i = findName(file);
  if (i < 0) {
    int32_t n = qfeat_numTables + 1;
    // If a later resize fails, the earlier arrays are merely longer than the unchanged count, and
    // the next push resizes them again.
    if (!resizeArray(qfeat_table, n) || !resizeArray(qfeat_tableLock, n) ||
        !resizeArray(qfeat_tableFiles, n) || !resizeArray(qfeat_tableRows, n))
      return QFEAT_NO_MEMORY;
    i = qfeat_numTables;
    qfeat_table[i] = *table;
    qfeat_tableLock[i] = 1;
    // The copy below takes no terminator, so this zero fill supplies it.
    std::memset(qfeat_tableFiles[i], 0, sizeof qfeat_tableFiles[i]);
    std::memcpy(qfeat_tableFiles[i], file, std::strlen(file));
    qfeat_tableRows[i] = *rows;
    qfeat_numTables = n;
    return QFEAT_OK;
  }
  if (qfeat_tableLock[i] == UINT8_MAX) return QFEAT_NO_MEMORY;  // no 256th reference
  // Pushing the stored block again must not free it, hence the pointer test.
  if (*table != qfeat_table[i]) tableFree(*table);
  *table = qfeat_table[i];
  *rows = qfeat_tableRows[i];
  ++qfeat_tableLock[i];
  return QFEAT_OK;
}

// *rows goes in as the size, 16 bytes a row (10 rows take 160), and comes back as the stored count
// if the name was known.
int tableCreate(const char* file, uint16_t* rows, double** table) {
  if (!file || !rows || !table) return QFEAT_BAD_ARGUMENT;
  *table = static_cast<double*>(qfeatBlockAlloc(16u * *rows));
  if (!*table) return QFEAT_NO_MEMORY;
  double* mine = *table;
  int rc = tablePush(file, rows, table);
  if (rc) {
    tableFree(mine);
    *table = nullptr;
  }
  return rc;
}

int tablePop(double* table) {
  if (!table) return QFEAT_OK;
  int i = findTable(table);
  if (i < 0) return QFEAT_OK;
  if (--qfeat_tableLock[i] > 0) return QFEAT_REFERENCED;
  // With 5 tables and i = 1, tail is 3.
  int32_t tail = qfeat_numTables - i - 1;
  std::memmove(qfeat_table + i, qfeat_table + i + 1, sizeof *qfeat_table * tail);
  std::memmove(qfeat_tableLock + i, qfeat_tableLock + i + 1, tail);
  std::memmove(qfeat_tableFiles + i, qfeat_tableFiles + i + 1, sizeof *qfeat_tableFiles * tail);
  std::memmove(qfeat_tableRows + i, qfeat_tableRows + i + 1, sizeof *qfeat_tableRows * tail);
  --qfeat_numTables;
  resizeArray(qfeat_table, qfeat_numTables);
  resizeArray(qfeat_tableLock, qfeat_numTables);
  resizeArray(qfeat_tableFiles, qfeat_numTables);
  resizeArray(qfeat_tableRows, qfeat_numTables);
  return QFEAT_OK;
}

// A table that is still referenced survives with QFEAT_OK; one that was never stored is freed.
int tableDestroy(double* table) {
  if (!table) return QFEAT_OK;
  int rc = tablePop(table);
  if (rc == QFEAT_OK) tableFree(table);
  return rc == QFEAT_REFERENCED ? QFEAT_OK : rc;
}

int tableIndex(const double* table) {
  int i = table ? findTable(table) : -1;
  return i < 0 ? qfeat_numTables : i;
}

void tableFree(double* table) { qfeatBlockFree(table); }

// Zero rows succeed with a null *out, so null alone does not mean failure.
int tableClone(uint16_t rows, const double* src, double** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (rows == 0) return QFEAT_OK;
  if (!src) return QFEAT_BAD_ARGUMENT;
  *out = static_cast<double*>(blockDup(src, 16u * rows));
  return *out ? QFEAT_OK : QFEAT_NO_MEMORY;
}

// Works in place, so everyone sharing a stored table sees the change.
int tableScale(uint16_t rows, double factor, double* table) {
  if (!table) return rows ? QFEAT_BAD_ARGUMENT : QFEAT_OK;
  for (uint32_t i = 0; i < 2u * rows; ++i) table[i] *= factor;
  return QFEAT_OK;
}

}  // extern "C"
