// Qmem32: argument lists that carry a fit's context to its callbacks, and row-pointer
// matrices over one contiguous row-major block.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A growable byte list. Entries are pushed in a fixed order and read back in the same
// order after argListReset. Positions and sizes are 16-bit: a list holds at most 65,535
// bytes; a push or poke that would pass that limit is refused and leaves the list as it was.
typedef struct argListStru {
  char* data;     // heap buffer, null when empty
  uint16_t pos;   // where the next push, poke or read happens
  uint16_t size;  // number of bytes in the buffer
} argListStru;

// data null, pos 0, size 0; returns list.
argListStru* argListInit(argListStru* list);
// Frees the buffer, then as argListInit; returns list.
argListStru* argListFree(argListStru* list);
// pos 0, buffer kept; returns list.
argListStru* argListReset(argListStru* list);
// Inserts n bytes of src at pos (the bytes after pos move up); pos += n.
void argListPushPtr(argListStru* list, unsigned n, const void* src);
// Writes n bytes of src at pos, overwriting (size grows by n when the write passes the end); pos += n.
void argListPokePtr(argListStru* list, unsigned n, const void* src);
// Copies n bytes at pos to dst, pos += n, returns 0; -1 (nothing changed) past the end.
int argListRead(argListStru* list, unsigned n, void* dst);

// A rows x cols matrix: rows row pointers into one contiguous block, so m[0] is the whole
// row-major block. A matrix of 0 rows is a valid empty matrix (free it as any other).
// Null for a negative column count, a size that overflows, or an allocation failure.
double** realMat(unsigned rows, int cols);
int** intMat(unsigned rows, int cols);
// Free the block, then the pointer array; a null matrix is ignored.
void freeRealMat(double** m);
void freeIntMat(int** m);

#ifdef __cplusplus
}
#endif
