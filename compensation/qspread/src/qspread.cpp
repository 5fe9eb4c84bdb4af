// The set-distance generator and the program around it.
#include "vorn/qspread/qspread.h"

#include <cstdio>
#include <string>

#include "vorn/admfiles/files.h"

namespace vorn::qspread {

namespace files = vorn::admfiles;

std::vector<double> setDistances(int n, double first, double last) {
  std::vector<double> d;
  if (n <= 0) return d;
  d.reserve(static_cast<size_t>(n));
  d.push_back(first);
  if (n == 1) return d;  // the step's divisor n - 1 would be 0
  // For n = 12 from 5 to 6, inc is 0.0832533, step is 0.00096 / 11 = 0.0000873 and s is 0.0833406,
  // so the last distance is 5 + 11 s = 5.9167467.
  double inc = kSpread / n;
  double step = (last - first - kSpread) / (n - 1);
  double s = step + inc;
  // Each distance is computed from first, so rounding errors do not add up along the list.
  for (int i = 2; i <= n; ++i) d.push_back(first + (i - 1) * s);
  return d;
}

int qspreadMain() {
  std::string in = files::dataPath(files::kStartParamsFile);
  std::string out = files::dataPath(files::kSetDistancesFile);
  std::string error;
  files::StartParams p;
  bool ok = !in.empty() && files::readStartParams(in, &p, &error);
  if (in.empty()) error = files::dataFolderError();
  // Checked before setDistances reserves memory for the count; zero or a negative count passes and
  // gives an empty list with exit code 0.
  if (ok && p.count > files::kMaxPoints) {
    error = in + ": " + std::to_string(p.count) + " set distances, more than " +
            std::to_string(files::kMaxPoints);
    ok = false;
  }
  if (ok) ok = files::writeReplacing(out, files::listText(setDistances(p.count, p.first, p.last)), &error);
  if (ok) return 0;
  if (!out.empty()) std::remove(out.c_str());
  std::fprintf(stderr, "Qspread: %s\n", error.c_str());
  return 1;
}

}  // namespace vorn::qspread
