// Support of Qfit32: the fatal numeric error hook, checked allocation and 1-based arrays.
#include <cstdio>
#include <cstdlib>

#include "qfit_internal.h"
#include "win/quit.h"

namespace qfit {

// Control comes back to the caller, which must go on with usable values: Uniform::next clamps its
// index after this call, and minimize leaves its loop with the current point.
void fatalNumericError(const char* what) {
  std::fprintf(stderr, "Qfit32: numeric error: %s\n", what);
  win::PostQuitMessage(-1);
}

void outOfMemory(std::size_t bytes) {
  std::fprintf(stderr, "Qfit32: out of memory (%zu bytes)\n", bytes);
  std::abort();
}

void* checkedMalloc(std::size_t bytes) {
  // malloc(0) may return null, which would be mistaken for exhaustion, so at least one byte is
  // requested.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (!p) outOfMemory(bytes);
  return p;
}

void* checkedCalloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (!p) outOfMemory(count * size);
  return p;
}

namespace {
// An empty range such as 1..0 counts as 0 elements instead of a negative difference turning into a
// huge size.
std::size_t span(long lo, long hi) { return hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0; }

// Rows rlo..rhi, each made by makeRow(clo, chi); freed row by row, last first, with freeRow.
template <class T>
T** allocRows(long rlo, long rhi, long clo, long chi, T* (*makeRow)(long, long)) {
  // Shifting the base by rlo makes m[rlo] the first slot; freeRows must get the same rlo and clo
  // to recover the addresses malloc returned.
  T** m = static_cast<T**>(checkedMalloc(span(rlo, rhi) * sizeof(T*))) - rlo;
  for (long i = rlo; i <= rhi; ++i) m[i] = makeRow(clo, chi);
  return m;
}
template <class T>
void freeRows(T** m, long rlo, long rhi, long clo, void (*freeRow)(T*, long)) {
  // The rows go first, because their addresses are stored in the array freed last.
  for (long i = rhi; i >= rlo; --i) freeRow(m[i], clo);
  std::free(m + rlo);
}
}  // namespace

double* dvector(long lo, long hi) {
  // The elements are left uninitialised; callers fill them before reading.
  return static_cast<double*>(checkedMalloc(span(lo, hi) * sizeof(double))) - lo;
}
void free_dvector(double* v, long lo) { std::free(v + lo); }

int* ivector(long lo, long hi) {
  return static_cast<int*>(checkedMalloc(span(lo, hi) * sizeof(int))) - lo;
}
void free_ivector(int* v, long lo) { std::free(v + lo); }

double** dmatrix(long rlo, long rhi, long clo, long chi) {
  return allocRows<double>(rlo, rhi, clo, chi, dvector);
}
void free_dmatrix(double** m, long rlo, long rhi, long clo) {
  freeRows<double>(m, rlo, rhi, clo, free_dvector);
}

int** imatrix(long rlo, long rhi, long clo, long chi) {
  return allocRows<int>(rlo, rhi, clo, chi, ivector);
}
void free_imatrix(int** m, long rlo, long rhi, long clo) {
  freeRows<int>(m, rlo, rhi, clo, free_ivector);
}

double** submatrix(double** a, long oldrlo, long oldrhi, long oldclo, long newrlo, long newclo) {
  // This offset makes m[j][newclo] the element a[i][oldclo]: with oldclo 3 and newclo 1 it is 2,
  // so column 1 is the old column 3. The rows alias a, which must outlive the view.
  const long off = oldclo - newclo;
  double** m = static_cast<double**>(checkedMalloc(span(oldrlo, oldrhi) * sizeof(double*))) - newrlo;
  for (long i = oldrlo, j = newrlo; i <= oldrhi; ++i, ++j) m[j] = a[i] + off;
  return m;
}
void free_submatrix(double** b, long nrlo) { std::free(b + nrlo); }

double** convert_matrix(double* a, long rlo, long rhi, long clo, long chi) {
  const long ncol = chi - clo + 1;
  double** m = static_cast<double**>(checkedMalloc(span(rlo, rhi) * sizeof(double*))) - rlo;
  // Row i starts ncol elements after the previous one: for a 2 x 3 block based at 1, m[2][1] is
  // a[3]. No elements are copied, so writes go through to a.
  for (long i = 0; i < static_cast<long>(span(rlo, rhi)); ++i) m[rlo + i] = a + i * ncol - clo;
  return m;
}
// Releases the row pointers only; the flat block stays with its owner.
void free_convert_matrix(double** b, long rlo) { std::free(b + rlo); }

}  // namespace qfit
