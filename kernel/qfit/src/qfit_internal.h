// Internal helpers of Qfit32: the fatal numeric error hook, checked allocation and the
// 1-based array allocators.
#pragma once
#include <cstddef>

namespace qfit {

// Posts the quit request with exit code -1 to the calling thread and returns.
void fatalNumericError(const char* what);

// malloc that fails loudly (message, abort) instead of returning null.
void* checkedMalloc(std::size_t bytes);
void* checkedCalloc(std::size_t count, std::size_t size);
[[noreturn]] void outOfMemory(std::size_t bytes);

// 1-based arrays: index lo is the first element.
double* dvector(long lo, long hi);
void free_dvector(double* v, long lo);
int* ivector(long lo, long hi);
void free_ivector(int* v, long lo);
// Rows rlo..rhi, each row its own allocation of columns clo..chi.
double** dmatrix(long rlo, long rhi, long clo, long chi);
void free_dmatrix(double** m, long rlo, long rhi, long clo);
int** imatrix(long rlo, long rhi, long clo, long chi);
void free_imatrix(int** m, long rlo, long rhi, long clo);
// Row pointers oldrlo..oldrhi (columns from oldclo) of an existing matrix, re-based to
// rows from newrlo and columns from newclo; free_submatrix frees only the row array.
double** submatrix(double** a, long oldrlo, long oldrhi, long oldclo, long newrlo, long newclo);
void free_submatrix(double** b, long nrlo);
// Row pointers over a flat row-major block of (rhi - rlo + 1) x (chi - clo + 1).
double** convert_matrix(double* a, long rlo, long rhi, long clo, long chi);
void free_convert_matrix(double** b, long rlo);

// RAII holders over the allocators above.
class Vec1 {
 public:
  Vec1(long lo, long hi) : lo_(lo), p_(dvector(lo, hi)) {}
  ~Vec1() { free_dvector(p_, lo_); }
  Vec1(const Vec1&) = delete;
  Vec1& operator=(const Vec1&) = delete;
  double* get() const { return p_; }
  double& operator[](long i) const { return p_[i]; }

 private:
  long lo_;
  double* p_;
};

class IVec1 {
 public:
  IVec1(long lo, long hi) : lo_(lo), p_(ivector(lo, hi)) {}
  ~IVec1() { free_ivector(p_, lo_); }
  IVec1(const IVec1&) = delete;
  IVec1& operator=(const IVec1&) = delete;
  int* get() const { return p_; }
  int& operator[](long i) const { return p_[i]; }

 private:
  long lo_;
  int* p_;
};

class Mat1 {
 public:
  Mat1(long rlo, long rhi, long clo, long chi)
      : rlo_(rlo), rhi_(rhi), clo_(clo), p_(dmatrix(rlo, rhi, clo, chi)) {}
  ~Mat1() { free_dmatrix(p_, rlo_, rhi_, clo_); }
  Mat1(const Mat1&) = delete;
  Mat1& operator=(const Mat1&) = delete;
  double** get() const { return p_; }
  double* operator[](long i) const { return p_[i]; }

 private:
  long rlo_, rhi_, clo_;
  double** p_;
};

// 1-based row pointers over a flat row-major n x n block.
class RowView1 {
 public:
  RowView1(double* a, long n) : p_(convert_matrix(a, 1, n, 1, n)) {}
  ~RowView1() { free_convert_matrix(p_, 1); }
  RowView1(const RowView1&) = delete;
  RowView1& operator=(const RowView1&) = delete;
  double** get() const { return p_; }

 private:
  double** p_;
};

// Crout LU with implicit partial pivoting on a[1..n][1..n]; indx[1..n] the permutation,
// *d the sign of the determinant. A row of zeros raises the fatal hook.
void ludcmp(double** a, int n, int* indx, double* d);
// Solves with the factors of ludcmp; b[1..n] becomes x.
void lubksb(double** a, int n, const int* indx, double* b);

}  // namespace qfit
