// Qspread: the set distances of a distance-meter compensation run, from "startp.adm" to "qspread.adm".
//
// Both files lie in the data folder (vorn::dataDir()). The program takes no arguments, never reads
// standard input, and reports a failure as one line on standard error with exit code 1; it then
// leaves no "qspread.adm" behind, so that its caller cannot read stale distances.
#pragma once
#include <vector>

namespace vorn::qspread {

// Spread constant (m): the last distance is last - kSpread / n.
inline constexpr double kSpread = 0.99904;

// The n set distances d(i) = first + (i - 1) s, s = (last - first - kSpread) / (n - 1) + kSpread / n;
// one distance (first) for n = 1, none for n <= 0.
std::vector<double> setDistances(int n, double first, double last);

// The whole program: 0 when "qspread.adm" was written, 1 otherwise.
int qspreadMain();

}  // namespace vorn::qspread
