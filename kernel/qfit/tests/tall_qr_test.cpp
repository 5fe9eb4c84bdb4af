// The pivoted QR of tall matrices against LAPACK's own pivoted QR on random systems: the same
// pivots, R, reflectors, Q^T y, solutions, residuals and ranks, to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "Qfit32.h"
#include "qfit/tall_qr.h"

extern "C" {
// Compares qfit's pivoted QR with LAPACK's on reproducible random systems, bit for bit. makeSystem
// builds a column-major matrix and right-hand side of a chosen kind, lapackFactors produces the
// reference with dgeqp3_ and dormqr_, and the parameterised tests run each case over several
// seeds. One test compares the factors directly, the other compares solveSystemLSD with the fused
// path switched on and off. A last test covers inputs that tallPivotedQr declines, where its
// outputs must stay as they were.
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
// Fortran takes its arguments by address; the lengths of the two character arguments follow at the
// end, by value.
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info, std::size_t sideLen, std::size_t transLen);
}

namespace {

using Vec = std::vector<double>;

// How a random column-major m x n system is made.
enum class Kind {
  kWell,       // independent normal entries
  kGraded,     // columns scaled over three decades
  kIll,        // the last column a combination of the others but for a part in 100
  kDeficient,  // rank n - 2: two columns exact combinations of the others
  kZeroCol,    // a column of zeros
  kDuplicate,  // two equal columns (ties in the norms)
  kScaled,     // entries of magnitude 1e-60
};

struct Case {
  Kind kind;
  int m, n;
  const char* name;
};

// The shapes must suit the kinds: kGraded divides by n - 1, kZeroCol writes column 2, and
// kDeficient and kDuplicate use column 3, so they need at least 2, 3 and 4 columns.
const Case kCases[] = {
    {Kind::kWell, 3000, 6, "well 3000x6"},      {Kind::kWell, 7, 6, "well 7x6"},
    {Kind::kWell, 6, 6, "well square"},         {Kind::kWell, 1, 1, "one by one"},
    {Kind::kWell, 513, 1, "one column"},        {Kind::kWell, 1000, 8, "widest"},
    {Kind::kGraded, 2000, 5, "graded"},         {Kind::kIll, 2500, 6, "ill"},
    {Kind::kIll, 9, 4, "ill short"},            {Kind::kDeficient, 1200, 6, "deficient"},
    {Kind::kDeficient, 5, 4, "deficient short"}, {Kind::kZeroCol, 800, 5, "zero column"},
    {Kind::kDuplicate, 700, 4, "duplicate"},    {Kind::kScaled, 600, 3, "tiny scale"},
};

struct System {
  int m, n;
  Vec a, y;
};

// The generator is seeded explicitly, so a failing seed can be rerun. The matrix and y are drawn
// before the kind is applied, so kinds of the same shape start from the same numbers.
System makeSystem(const Case& c, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  System s{c.m, c.n, Vec(static_cast<std::size_t>(c.m) * c.n), Vec(static_cast<std::size_t>(c.m))};
  auto at = [&](int i, int j) -> double& { return s.a[static_cast<std::size_t>(j) * c.m + i]; };
  for (double& v : s.a) v = nd(rng);
  for (double& v : s.y) v = nd(rng);
  const int n = c.n;
  switch (c.kind) {
    case Kind::kWell: break;
    case Kind::kGraded:
      // With n = 5 the column factors run from 1 through 10^-0.75 down to 10^-3.
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < c.m; ++i) at(i, j) *= std::pow(10.0, -3.0 * j / (n - 1));
      break;
    case Kind::kIll:
      for (int i = 0; i < c.m; ++i) {
        double comb = 0.0;
        for (int j = 0; j + 1 < n; ++j) comb += (j + 1) * at(i, j);
        // The 1e-2 share of the column's own random entries keeps the matrix at full rank, which
        // SolvesAsLapack relies on. For n = 4 the combination is a0 + 2 a1 + 3 a2.
        at(i, n - 1) = comb + 1e-2 * at(i, n - 1);
      }
      break;
    case Kind::kDeficient:
      for (int i = 0; i < c.m; ++i) {
        at(i, 1) = 2.0 * at(i, 0) - at(i, 3);
        at(i, n - 1) = 0.5 * at(i, 2) + 3.0 * at(i, 0);
      }
      break;
    case Kind::kZeroCol:
      for (int i = 0; i < c.m; ++i) at(i, 2) = 0.0;
      break;
    case Kind::kDuplicate:
      for (int i = 0; i < c.m; ++i) at(i, 3) = at(i, 1);
      break;
    case Kind::kScaled:
      for (double& v : s.a) v *= 1e-60;
      for (double& v : s.y) v *= 1e-60;
      break;
  }
  return s;
}

// After factoring, a holds R on and above the diagonal and the reflector vectors below it, with
// their scalar factors in tau. jpvt holds the column order, counted from 1 as in LAPACK.
struct Factors {
  Vec a, tau, qty;
  std::vector<int> jpvt;
};

Factors lapackFactors(const System& s) {
  // jpvt must start at zero: dgeqp3 treats a nonzero entry as a column to be moved to the front
  // and kept out of the pivoting. qty starts as y because dormqr overwrites it.
  Factors f{s.a, Vec(static_cast<std::size_t>(s.n)), s.y, std::vector<int>(static_cast<std::size_t>(s.n), 0)};
  int info = 0, lwork = -1;
  double query = 0.0;
  // An lwork of -1 only asks for the best workspace size, returned in query; the factoring happens
  // in the second call.
  dgeqp3_(&s.m, &s.n, f.a.data(), &s.m, f.jpvt.data(), f.tau.data(), &query, &lwork, &info);
  Vec work(static_cast<std::size_t>(query) + 1);
  lwork = static_cast<int>(work.size());
  dgeqp3_(&s.m, &s.n, f.a.data(), &s.m, f.jpvt.data(), f.tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  const int one = 1;
  lwork = -1;
  // Applies Q^T from the left to y as an m x 1 matrix, using all n reflectors, which requires n <=
  // m. This is again the size query first.
  dormqr_("L", "T", &s.m, &one, &s.n, f.a.data(), &s.m, f.tau.data(), f.qty.data(), &s.m, &query,
          &lwork, &info, 1, 1);
  work.assign(static_cast<std::size_t>(query) + 1, 0.0);
  lwork = static_cast<int>(work.size());
  dormqr_("L", "T", &s.m, &one, &s.n, f.a.data(), &s.m, f.tau.data(), f.qty.data(), &s.m,
          work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return f;
}







class TallQr : public ::testing::TestWithParam<Case> {};

// Compares bytes rather than values, so 0.0 and -0.0 count as different. The size check comes
// first to keep memcmp within both arrays.
bool sameBits(const Vec& a, const Vec& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The count of entries whose bits differ.
int countDiffering(const Vec& a, const Vec& b) {
  // Walks a's length, so b must be at least as long. A count tells a single rounding difference
  // from a wholly different result.
  int bad = 0;
  for (std::size_t k = 0; k < a.size(); ++k) bad += std::memcmp(&a[k], &b[k], sizeof(double)) != 0;
  return bad;
}

// The same arithmetic in the same order as LAPACK's pivoted QR and Q^T y over the reference
// BLAS: the same bits.
TEST_P(TallQr, FactorsAsLapack) {
  const Case& c = GetParam();
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
    const System s = makeSystem(c, seed);
    const Factors ref = lapackFactors(s);
    // The -7 fill shows that jpvt is output only here, unlike for dgeqp3, and any entry left
    // unwritten would fail the comparison.
    Factors got{s.a, Vec(static_cast<std::size_t>(s.n)), Vec(s.y.size()),
                std::vector<int>(static_cast<std::size_t>(s.n), -7)};
    ASSERT_TRUE(qfit::tallPivotedQr(got.a.data(), s.m, s.n, got.jpvt.data(), got.tau.data(),
                                    s.y.data(), got.qty.data()));
    EXPECT_EQ(got.jpvt, ref.jpvt);
    EXPECT_EQ(countDiffering(got.a, ref.a), 0) << "R and reflectors";
    EXPECT_TRUE(sameBits(got.tau, ref.tau));
    EXPECT_EQ(countDiffering(got.qty, ref.qty), 0) << "Q^T y";
    // Q^T y in place of y.
    Factors inPlace{s.a, Vec(static_cast<std::size_t>(s.n)), s.y, std::vector<int>(static_cast<std::size_t>(s.n))};
    // The same pointer is source and destination, so y must not be read again after its place has
    // been overwritten.
    ASSERT_TRUE(qfit::tallPivotedQr(inPlace.a.data(), s.m, s.n, inPlace.jpvt.data(),
                                    inPlace.tau.data(), inPlace.qty.data(), inPlace.qty.data()));
    EXPECT_TRUE(sameBits(inPlace.qty, ref.qty));
    // Without y.
    Factors bare{s.a, Vec(static_cast<std::size_t>(s.n)), Vec(), std::vector<int>(static_cast<std::size_t>(s.n))};
    ASSERT_TRUE(qfit::tallPivotedQr(bare.a.data(), s.m, s.n, bare.jpvt.data(), bare.tau.data(),
                                    nullptr, nullptr));
    EXPECT_TRUE(sameBits(bare.a, ref.a));
  }
}

// The least squares with both factorisations: the same ranks, pivots, solutions, residuals and
// factored matrices.
TEST_P(TallQr, SolvesAsLapack) {
  const Case& c = GetParam();
  for (unsigned seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
    const System s = makeSystem(c, seed);
    // Row-major copies, as solveSystemLSD takes them.
    Vec rowMajor(s.a.size());
    // Element (i, j) moves from j * m + i to i * n + j.
    for (int i = 0; i < s.m; ++i)
      for (int j = 0; j < s.n; ++j)
        rowMajor[static_cast<std::size_t>(i) * s.n + j] = s.a[static_cast<std::size_t>(j) * s.m + i];
    // The solver works in its arguments, so each run gets its own copies of the matrix and
    // right-hand side.
    Vec a1 = rowMajor, a2 = rowMajor, b1 = s.y, b2 = s.y, r1(s.y.size()), r2(s.y.size());
    std::vector<int> p1(static_cast<std::size_t>(s.n)), p2(p1);
    qfit::setFusedQr(true);
    const int k1 = solveSystemLSD(s.m, s.n, a1.data(), b1.data(), r1.data(), p1.data());
    // The switch stays set between calls, so it selects the path for the next solve and is put
    // back to true before the checks.
    qfit::setFusedQr(false);
    const int k2 = solveSystemLSD(s.m, s.n, a2.data(), b2.data(), r2.data(), p2.data());
    qfit::setFusedQr(true);
    EXPECT_EQ(k1, k2);
    const bool deficient =
        c.kind == Kind::kDeficient || c.kind == Kind::kZeroCol || c.kind == Kind::kDuplicate;
    // Full rank is expected for kIll and kScaled too: entries near 1e-60 are small but must not be
    // taken for zero.
    if (deficient) EXPECT_LT(k1, s.n);
    else EXPECT_EQ(k1, s.n);
    EXPECT_EQ(p1, p2);
    EXPECT_TRUE(sameBits(b1, b2));
    EXPECT_TRUE(sameBits(r1, r2));
    EXPECT_TRUE(sameBits(a1, a2));
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, TallQr, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "well 3000x6" becomes well_3000x6. The names must also stay
                           // distinct after the replacement.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// What it does not take: left to LAPACK, outputs untouched.
TEST(TallQrLimits, DeclinesAndLeavesOutputs) {
  struct Limit {
    int m, n;
    double bad;  // written to the middle entry when not zero
  };
  // In order: nine columns, one more than the widest case above; more columns than rows; then a
  // NaN, an infinity and a huge finite entry in an otherwise ordinary 20 x 3 matrix.
  const Limit limits[] = {{20, 9, 0.0}, {3, 4, 0.0}, {20, 3, NAN}, {20, 3, INFINITY}, {20, 3, 1e101}};
  for (const Limit& l : limits) {
    Vec a(static_cast<std::size_t>(l.m) * l.n, 1.5), y(static_cast<std::size_t>(l.m), 2.0);
    // NaN compares unequal to 0.0, so it is written too. In a 20 x 3 matrix, index 30 is row 10 of
    // column 1, so a check of the first column alone would miss it.
    if (l.bad != 0.0) a[a.size() / 2] = l.bad;
    const Vec a0 = a;
    // The 9s are markers: the counts below must find every one of them still in place.
    Vec tau(static_cast<std::size_t>(l.n), 9.0), qty(y.size(), 9.0);
    std::vector<int> jpvt(static_cast<std::size_t>(l.n), 9);
    EXPECT_FALSE(qfit::tallPivotedQr(a.data(), l.m, l.n, jpvt.data(), tau.data(), y.data(), qty.data()));
    EXPECT_EQ(std::count(tau.begin(), tau.end(), 9.0), l.n);
    EXPECT_EQ(std::count(qty.begin(), qty.end(), 9.0), l.m);
    EXPECT_EQ(std::count(jpvt.begin(), jpvt.end(), 9), l.n);
    // A byte comparison is needed because NaN never equals itself, so comparing the vectors with
    // == would fail on an unchanged matrix.
    EXPECT_EQ(std::memcmp(a.data(), a0.data(), a.size() * sizeof(double)), 0);
  }
}

}  // namespace
