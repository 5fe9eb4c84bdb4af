// Least squares against LAPACK's own drivers, LU, matrices and double arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "Qfit32.h"
#include "win/quit.h"

extern "C" {
// Fortran linkage: every argument goes by pointer, and the length of the character argument
// follows by value at the end. dgelsy_ has no character argument and so no length.
void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a,
            const int* lda, double* b, const int* ldb, double* work, const int* lwork, int* info,
            std::size_t transLen);
void dgelsy_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
             const int* ldb, int* jpvt, const double* rcond, int* rank, double* work,
             const int* lwork, int* info);
}

namespace {

using Vec = std::vector<double>;

// Column-major copy of a row-major m x n matrix.
Vec colMajor(const Vec& a, int m, int n) {
  // Entry (i, j) moves from i * n + j to j * m + i; in a 2 x 3 matrix, entry (0, 1) goes from
  // index 1 to 2.
  Vec c(static_cast<std::size_t>(m) * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) c[static_cast<std::size_t>(j) * m + i] = a[static_cast<std::size_t>(i) * n + j];
  return c;
}

// Reference solution for a matrix of full rank. It works on copies, because dgels_ overwrites both
// the matrix and the right-hand side.
Vec oracleGels(const Vec& a, const Vec& b, int m, int n) {
  Vec ac = colMajor(a, m, n), bc(b.begin(), b.begin() + m);
  // The solution comes back in the right-hand side, which therefore needs room for the larger of m
  // and n.
  bc.resize(std::max(m, n));
  const int one = 1, ldb = std::max(m, n);
  int info = 0, lwork = -1;
  double q = 0;
  // lwork = -1 is a workspace query: nothing is solved and the best size is returned in q.
  dgels_("N", &m, &n, &one, ac.data(), &m, bc.data(), &ldb, &q, &lwork, &info, 1);
  lwork = static_cast<int>(q);
  Vec work(lwork);
  dgels_("N", &m, &n, &one, ac.data(), &m, bc.data(), &ldb, work.data(), &lwork, &info, 1);
  EXPECT_EQ(info, 0);
  // Only the first n entries are the solution; for m > n the rest carry residual information.
  bc.resize(n);
  return bc;
}

// Reference that also handles rank deficiency: rcond sets the threshold for the rank, which is
// returned through the pointer.
Vec oracleGelsy(const Vec& a, const Vec& b, int m, int n, double rcond, int* rank) {
  Vec ac = colMajor(a, m, n), bc(b.begin(), b.begin() + m);
  bc.resize(std::max(m, n));
  // A zero in jpvt leaves that column free to be pivoted.
  std::vector<int> jpvt(n, 0);
  const int one = 1, ldb = std::max(m, n), lda = std::max(m, 1);
  int info = 0, lwork = -1;
  double q = 0;
  dgelsy_(&m, &n, &one, ac.data(), &lda, bc.data(), &ldb, jpvt.data(), &rcond, rank, &q, &lwork, &info);
  lwork = static_cast<int>(q);
  Vec work(lwork);
  dgelsy_(&m, &n, &one, ac.data(), &lda, bc.data(), &ldb, jpvt.data(), &rcond, rank, work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  bc.resize(n);
  return bc;
}

// Computes b - A x from the row-major matrix; the solvers' residuals are compared with this sign.
Vec residual(const Vec& a, const Vec& x, const Vec& b, int m, int n) {
  Vec r(m);
  for (int i = 0; i < m; ++i) {
    double s = b[i];
    for (int j = 0; j < n; ++j) s -= a[static_cast<std::size_t>(i) * n + j] * x[j];
    r[i] = s;
  }
  return r;
}

// Well-conditioned: random entries plus a dominant diagonal.
Vec randomMatrix(std::mt19937& rng, int m, int n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vec a(static_cast<std::size_t>(m) * n);
  for (auto& v : a) v = u(rng);
  // Adding plus or minus 4 to an entry within [-1, 1] gives a diagonal of magnitude 3 to 5,
  // against at most 1 elsewhere.
  for (int k = 0; k < std::min(m, n); ++k) a[static_cast<std::size_t>(k) * n + k] += 4.0 * (u(rng) > 0 ? 1 : -1);
  return a;
}

TEST(LeastSquares, AgreesWithLapackOnRandomSystems) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> dn(1, 12), dextra(0, 20);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  for (int trial = 0; trial < 300; ++trial) {
    // m is never below n here, as solveSystemLS refuses such systems; sizes reach 32 x 12.
    const int n = dn(rng), m = n + dextra(rng);
    const Vec a = randomMatrix(rng, m, n);
    Vec b(std::max(m, n));
    for (int i = 0; i < m; ++i) b[i] = u(rng);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " m " << m << " n " << n);

    const Vec xRef = oracleGels(a, b, m, n);
    int rankRef = 0;
    const Vec xRefY = oracleGelsy(a, b, m, n, n * 1e-5, &rankRef);
    const Vec rRef = residual(a, xRef, b, m, n);

    // Both solvers overwrite a and b, so each gets its own copies and the originals stay usable
    // for the references.
    Vec a1 = a, b1 = b, r1(m);
    ASSERT_EQ(solveSystemLS(m, n, a1.data(), b1.data(), r1.data()), 0);
    Vec a2 = a, b2 = b, r2(m);
    // -7 is no valid column, so an entry left unwritten would fail the permutation check below.
    std::vector<int> pivot(n, -7);
    // The pivoted solver returns the rank, not a zero success code.
    ASSERT_EQ(solveSystemLSD(m, n, a2.data(), b2.data(), r2.data(), pivot.data()), rankRef);
    ASSERT_EQ(rankRef, n);

    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(b1[j], xRef[j], 1e-10);
      EXPECT_NEAR(b2[j], xRefY[j], 1e-10);
    }
    // Past the solution, solveSystemLS leaves exact zeros in b.
    for (int i = n; i < m; ++i) EXPECT_EQ(b1[i], 0.0);
    for (int i = 0; i < m; ++i) {
      EXPECT_NEAR(r1[i], rRef[i], 1e-10);
      EXPECT_NEAR(r2[i], rRef[i], 1e-10);
    }
    // pivot is a permutation of the input columns.
    std::vector<int> sorted = pivot;
    std::sort(sorted.begin(), sorted.end());
    for (int j = 0; j < n; ++j) EXPECT_EQ(sorted[j], j);
  }
}

TEST(LeastSquares, ConsistentThreeByTwo) {
  // Rows (1,1), (1,2), (1,3); x = (1, 2).
  Vec a = {1, 1, 1, 2, 1, 3}, b = {3, 5, 7}, r(3, 9.0);
  // r starts at 9.0, so the near-zero residuals below prove that it was written.
  ASSERT_EQ(solveSystemLS(3, 2, a.data(), b.data(), r.data()), 0);
  EXPECT_NEAR(b[0], 1.0, 1e-14);
  EXPECT_NEAR(b[1], 2.0, 1e-14);
  EXPECT_EQ(b[2], 0.0);
  for (double v : r) EXPECT_NEAR(v, 0.0, 1e-14);
}

TEST(LeastSquares, PlainSolveRefusesAndReportsSingularity) {
  Vec a = {1, 2, 3, 4, 5, 6}, b = {1, 2}, r(2, 9.0);
  const Vec a0 = a, b0 = b;
  // Fewer rows than columns gives -2 before any write, whereas a singular R gives -1 with b still
  // intact.
  EXPECT_EQ(solveSystemLS(2, 3, a.data(), b.data(), r.data()), -2);
  EXPECT_EQ(a, a0);  // nothing touched
  EXPECT_EQ(b, b0);
  // A zero column gives a zero diagonal in R.
  Vec z = {1, 0, 2, 0, 3, 0}, bz = {1, 2, 3}, rz(3, 9.0);
  EXPECT_EQ(solveSystemLS(3, 2, z.data(), bz.data(), rz.data()), -1);
  EXPECT_EQ(bz, (Vec{1, 2, 3}));  // b not written
}

TEST(LeastSquares, PivotedSolveRankAndColumnOrder) {
  // Second column twice the first: rank 1.
  {
    Vec a = {1, 2, 2, 4, 3, 6}, b = {1, 2, 3}, r(3);
    int pivot[2];
    EXPECT_EQ(solveSystemLSD(3, 2, a.data(), b.data(), r.data(), pivot), 1);
    // The basic solution explains b exactly through the pivot column.
    const Vec a0 = {1, 2, 2, 4, 3, 6};
    // The residual uses a fresh matrix and right-hand side, since the call may have overwritten
    // its inputs.
    const Vec res = residual(a0, Vec{b[0], b[1]}, Vec{1, 2, 3}, 3, 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(res[i], 0.0, 1e-13);
    // pivot[1] names the column left out at rank 1, and its coefficient is exactly 0.
    EXPECT_EQ(b[pivot[1]], 0.0);
  }
  // The large second column is pivoted first; the solution still comes in input order.
  {
    const Vec a0 = {1, 100, 2, 300, 3, 50, 4, -20};
    // b is twice the first column minus the second, so the solution is (2, -1) with no residual.
    Vec a = a0, b = {2 - 100, 4 - 300, 6 - 50, 8 + 20}, r(4);
    int pivot[2] = {-1, -1};
    EXPECT_EQ(solveSystemLSD(4, 2, a.data(), b.data(), r.data(), pivot), 2);
    // pivot[k] is the 0-based input column taken at step k. Column 1 has the larger norm and goes
    // first, yet b[0] still belongs to column 0.
    EXPECT_EQ(pivot[0], 1);
    EXPECT_EQ(pivot[1], 0);
    EXPECT_NEAR(b[0], 2.0, 1e-12);
    EXPECT_NEAR(b[1], -1.0, 1e-12);
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-11);
  }
}

// Fewer equations than unknowns (a fit with more free parameters than used deviations).
TEST(LeastSquares, PivotedSolveWithFewerEquationsThanUnknowns) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 100; ++trial) {
    // m runs from 1 to 5 and n exceeds it by 1 to 4.
    const int m = 1 + trial % 5, n = m + 1 + trial % 4;
    const Vec a = randomMatrix(rng, m, n);
    // b needs n elements because it returns the solution, although only the first m hold
    // equations.
    Vec b(n);
    for (int i = 0; i < m; ++i) b[i] = u(rng);
    const Vec rhs(b.begin(), b.begin() + m);
    int rankRef = 0;
    // Only the rank is taken from the reference; the solution is checked through its residual
    // instead.
    oracleGelsy(a, b, m, n, n * 1e-5, &rankRef);

    // Exact-size buffers, so that ASan sees any access beyond them.
    std::vector<double> a2(a), r(m);
    std::vector<int> pivot(n);
    const int rank = solveSystemLSD(m, n, a2.data(), b.data(), r.data(), pivot.data());
    EXPECT_EQ(rank, rankRef);
    EXPECT_EQ(rank, m);
    const Vec x(b.begin(), b.begin() + n);
    const Vec res = residual(a, x, rhs, m, n);
    for (int i = 0; i < m; ++i) {
      EXPECT_NEAR(res[i], 0.0, 1e-10);
      EXPECT_NEAR(r[i], 0.0, 1e-10);
    }
    // Basic solution: the columns beyond the rank get 0.
    for (int j = rank; j < n; ++j) EXPECT_EQ(x[pivot[j]], 0.0);
  }
  // No equations at all: rank 0, a zero step.
  Vec none(3, 5.0);
  int pv[3];
  // With m = 0 the null matrix and residual must not be touched, while b must still turn from 5s
  // into zeros.
  EXPECT_EQ(solveSystemLSD(0, 3, nullptr, none.data(), nullptr, pv), 0);
  EXPECT_EQ(none, (Vec{0, 0, 0}));
}

TEST(LU, SolvesAndInverts) {
  std::mt19937 rng(5);
  for (int n : {1, 2, 5, 9}) {
    const Vec a = randomMatrix(rng, n, n);
    Vec x(n);
    for (int i = 0; i < n; ++i) x[i] = i - 1.5;
    Vec b(n, 0.0);
    // Builds b = A x from a known x, so the solver must give that x back.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += a[i * n + j] * x[j];
    // The solver gets a copy because a is needed again for the inverse.
    Vec lu = a;
    EXPECT_EQ(solveSystemLU(n, lu.data(), b.data()), b.data());
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-12);

    Vec inv = a, prod(n * n);
    EXPECT_EQ(matInvertLU(n, inv.data()), inv.data());
    // inv was replaced by the inverse in place, so its product with the untouched a must be the
    // identity.
    matMult(n, n, n, inv.data(), a.data(), prod.data());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(prod[i * n + j], i == j ? 1.0 : 0.0, 1e-12);
  }
}

TEST(FatalHook, SingularLuPostsQuitAndReturns) {
  vorn::quitClear();
  // The count is compared relative to this value, so the test does not depend on earlier posts.
  const unsigned long before = vorn::quitPostCount();
  Vec a = {1, 2, 0, 0}, b = {1, 1};
  // The zero second row makes the matrix singular. The return value is b as on success, so a
  // caller learns of the failure only from the pending quit.
  EXPECT_EQ(solveSystemLU(2, a.data(), b.data()), b.data());
  int code = 0;
  EXPECT_TRUE(vorn::quitPending(&code));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(vorn::quitPostCount(), before + 1);
  vorn::quitClear();
  EXPECT_FALSE(vorn::quitPending());
  // A regular system raises nothing.
  Vec c = {2, 0, 0, 4}, d = {2, 4};
  solveSystemLU(2, c.data(), d.data());
  EXPECT_FALSE(vorn::quitPending());
  EXPECT_DOUBLE_EQ(d[0], 1.0);
  EXPECT_DOUBLE_EQ(d[1], 1.0);
}

TEST(Matrices, TransposeIdentityMultiply) {
  Vec a = {1, 2, 3, 4, 5, 6};
  // Transposes in place: rows (1,2,3), (4,5,6) become (1,4), (2,5), (3,6), and the array must then
  // be read as 3 x 2.
  matTranspose1(2, 3, a.data());
  EXPECT_EQ(a, (Vec{1, 4, 2, 5, 3, 6}));
  Vec sq = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  matTranspose(3, sq.data());
  EXPECT_EQ(sq, (Vec{1, 4, 7, 2, 5, 8, 3, 6, 9}));
  Vec id(6, 7.0);
  matIdentity(2, 3, id.data());
  EXPECT_EQ(id, (Vec{1, 0, 0, 0, 1, 0}));
  // (2x3)(3x2), also with the output over an input.
  Vec m1 = {1, 2, 3, 4, 5, 6}, m2 = {7, 8, 9, 10, 11, 12}, d(4);
  // The first entry is 1*7 + 2*9 + 3*11 = 58.
  matMult(2, 3, 2, m1.data(), m2.data(), d.data());
  EXPECT_EQ(d, (Vec{58, 64, 139, 154}));
  Vec s = {1, 2, 3, 4}, t = {0, 1, 1, 0};
  // t swaps columns, so row (1, 2) becomes (2, 1). Writing straight into s would replace the 1
  // with 2 before it is read for the second entry and give (2, 2).
  matMult(2, 2, 2, s.data(), t.data(), s.data());
  EXPECT_EQ(s, (Vec{2, 1, 4, 3}));
  Vec z(4, 3.0), c(4);
  // matZero returns its array, which lets it serve as the source here.
  matCopy(2, 2, matZero(2, 2, z.data()), c.data());
  EXPECT_EQ(c, (Vec{0, 0, 0, 0}));
}

TEST(DoubleArrays, StridesCompressExpandNormalize) {
  const Vec m = {3, 0, 0, 4, 1, 1, 0, 2, 2};  // first column (3, 4, 0)
  // The second argument is the stride: elements 0, 3 and 6 are 3, 4 and 0, with norm 5.
  EXPECT_DOUBLE_EQ(sdaNorm(3, 3, m.data()), 5.0);
  double out = 0;
  sdaNorm_ref(3, 3, m.data(), &out);
  EXPECT_DOUBLE_EQ(out, 5.0);
  // Each operand has its own stride: row (3, 0, 0) times column (3, 4, 0) is 9.
  EXPECT_DOUBLE_EQ(sdaDot(3, 1, m.data(), 3, m.data()), 9.0);
  sdaDot_ref(2, 1, m.data() + 3, 1, m.data() + 3, &out);
  EXPECT_DOUBLE_EQ(out, 17.0);

  const int flags[3] = {1, 0, 1};
  Vec dst = {0, 5, 0};
  const Vec src = {7, 8};
  // Packed values go in order to the flagged slots; the unflagged slot keeps its 5. sdaCompress
  // reverses this.
  sdaExpand(3, flags, src.data(), dst.data());
  EXPECT_EQ(dst, (Vec{7, 5, 8}));
  Vec packed(2);
  sdaCompress(3, flags, dst.data(), packed.data());
  EXPECT_EQ(packed, (Vec{7, 8}));

  Vec v = {0, 3, 0, 4};
  // From v[1] with stride 2 the vector is (3, 4), which is divided by its length 5.
  EXPECT_EQ(sdaNormalize(2, 2, v.data() + 1), 0);
  EXPECT_DOUBLE_EQ(v[1], 0.6);
  EXPECT_DOUBLE_EQ(v[3], 0.8);
  Vec tiny = {1e-15, 0};
  // A vector of length 1e-15 counts as too short to normalise: the result is -1 and the data stays
  // as it was.
  EXPECT_EQ(sdaNormalize(2, 1, tiny.data()), -1);
  EXPECT_EQ(tiny[0], 1e-15);

  Vec a = {1, 2}, b = {10, 20}, c(2);
  sdaAdd(2, a.data(), b.data(), c.data());
  EXPECT_EQ(c, (Vec{11, 22}));
  // The second argument is subtracted from the first: 10 - 1 and 20 - 2.
  sdaSubtract(2, b.data(), a.data(), c.data());
  EXPECT_EQ(c, (Vec{9, 18}));
  // In the in-place forms the last array is the one updated: c becomes 9 + 1 and 18 + 2.
  sdaPlusEquals(2, a.data(), c.data());
  EXPECT_EQ(c, (Vec{10, 20}));
  sdaMinusEquals(2, b.data(), c.data());
  EXPECT_EQ(c, (Vec{0, 0}));
  // sdaSet fills c with 2 and returns it, so the scaling yields 6.
  sdaScale(2, 3.0, sdaSet(2, 2.0, c.data()));
  EXPECT_EQ(c, (Vec{6, 6}));
  sdaCopy(2, a.data(), c.data());
  EXPECT_EQ(c, a);
}

}  // namespace
