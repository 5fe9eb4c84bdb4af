#include <cstdio>
#include <cstdlib>

#include "qfit_internal.h"
#include "win/quit.h"

namespace qfit {

void fatalNumericError(const char* what) {
  std::fprintf(stderr, "Qfit32: numeric error: %s\n", what);
  win::PostQuitMessage(-1);
}

void outOfMemory(std::size_t bytes) {
  std::fprintf(stderr, "Qfit32: out of memory (%zu bytes)\n", bytes);
  std::abort();
}

void* checkedMalloc(std::size_t bytes) {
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
std::size_t span(long lo, long hi) { return hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0; }
}  // namespace

double* dvector(long lo, long hi) {
  return static_cast<double*>(checkedMalloc(span(lo, hi) * sizeof(double))) - lo;
}
void free_dvector(double* v, long lo) { std::free(v + lo); }

int* ivector(long lo, long hi) {
  return static_cast<int*>(checkedMalloc(span(lo, hi) * sizeof(int))) - lo;
}
void free_ivector(int* v, long lo) { std::free(v + lo); }

double** dmatrix(long rlo, long rhi, long clo, long chi) {
  double** m = static_cast<double**>(checkedMalloc(span(rlo, rhi) * sizeof(double*))) - rlo;
  for (long i = rlo; i <= rhi; ++i) m[i] = dvector(clo, chi);
  return m;
}
void free_dmatrix(double** m, long rlo, long rhi, long clo) {
  for (long i = rhi; i >= rlo; --i) free_dvector(m[i], clo);
  std::free(m + rlo);
}

int** imatrix(long rlo, long rhi, long clo, long chi) {
  int** m = static_cast<int**>(checkedMalloc(span(rlo, rhi) * sizeof(int*))) - rlo;
  for (long i = rlo; i <= rhi; ++i) m[i] = ivector(clo, chi);
  return m;
}
void free_imatrix(int** m, long rlo, long rhi, long clo) {
  for (long i = rhi; i >= rlo; --i) free_ivector(m[i], clo);
  std::free(m + rlo);
}

double** submatrix(double** a, long oldrlo, long oldrhi, long oldclo, long newrlo, long newclo) {
  const long off = oldclo - newclo;
  double** m = static_cast<double**>(checkedMalloc(span(oldrlo, oldrhi) * sizeof(double*))) - newrlo;
  for (long i = oldrlo, j = newrlo; i <= oldrhi; ++i, ++j) m[j] = a[i] + off;
  return m;
}
void free_submatrix(double** b, long nrlo) { std::free(b + nrlo); }

double** convert_matrix(double* a, long rlo, long rhi, long clo, long chi) {
  const long ncol = chi - clo + 1;
  double** m = static_cast<double**>(checkedMalloc(span(rlo, rhi) * sizeof(double*))) - rlo;
  for (long i = 0; i < static_cast<long>(span(rlo, rhi)); ++i) m[rlo + i] = a + i * ncol - clo;
  return m;
}
void free_convert_matrix(double** b, long rlo) { std::free(b + rlo); }

}  // namespace qfit
