// Row-pointer matrices over one contiguous block.
#include "Qmem32.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Row pointers (at least one, so that a 0-row matrix frees like any other) over one block.
template <typename T>
T** allocMat(unsigned rows, int cols) {
  if (cols < 0) return nullptr;
  const std::size_t c = static_cast<std::size_t>(cols);
  if (c != 0 && rows > SIZE_MAX / sizeof(T) / c) return nullptr;
  const std::size_t count = static_cast<std::size_t>(rows) * c;
  const std::size_t nPtr = rows == 0 ? 1 : rows;
  T** m = static_cast<T**>(std::malloc(nPtr * sizeof(T*)));
  if (!m) return nullptr;
  // One element at least, so that m[0] is a valid block pointer even when empty.
  T* block = static_cast<T*>(std::malloc((count == 0 ? 1 : count) * sizeof(T)));
  if (!block) {
    std::free(m);
    return nullptr;
  }
  if (rows == 0) m[0] = block;
  for (unsigned r = 0; r < rows; ++r) m[r] = block + static_cast<std::size_t>(r) * c;
  return m;
}

template <typename T>
void freeMat(T** m) {
  if (!m) return;
  std::free(m[0]);
  std::free(m);
}

}  // namespace

extern "C" {

// The platform's heap compaction request before the allocation has no meaning here.
double** realMat(unsigned rows, int cols) { return allocMat<double>(rows, cols); }
int** intMat(unsigned rows, int cols) { return allocMat<int>(rows, cols); }
void freeRealMat(double** m) { freeMat(m); }
void freeIntMat(int** m) { freeMat(m); }

}  // extern "C"
