// A reader of "RacRaw.dat" after the rules of Qtune's reader: the fifth word of the first line
// is the backsight count; one line skipped; that many backsight lines (R and U mean 1); exactly
// nine test-path lines after the heading; the sixth word of the off-axis count line; one line
// skipped; that many readings (R kind 0, M kind 2, U quadcell 0, D quadcell 1).
#pragma once
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qsight_test {

struct RacRawBlocks {
  std::vector<int> retro, upstream;
  std::vector<double> obs;                      // 6 per record
  std::vector<double> pathAngles, pathReadings;  // 2 and 8 per line
  std::vector<int> kind, quadcell;
  std::vector<double> xyz, angles, readings;  // 3, 2, 2 per reading
  bool ok = false;
};

inline std::string word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i < n && in >> w; ++i) {
  }
  return w;
}

inline RacRawBlocks readRacRaw(const std::string& text) {
  RacRawBlocks b;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return b;
  const int nB = std::stoi(word(line, 5));
  std::getline(in, line);
  for (int k = 0; k < nB; ++k) {
    if (!std::getline(in, line)) return b;
    char r, u;
    double v[6];
    if (std::sscanf(line.c_str(), " %c%lf %lf %lf %c %lf %lf %lf", &r, v, v + 1, v + 2, &u, v + 3, v + 4, v + 5) != 8)
      return b;
    b.retro.push_back(r == 'R' ? 1 : 0);
    b.upstream.push_back(u == 'U' ? 1 : 0);
    b.obs.insert(b.obs.end(), v, v + 6);
  }
  while (std::getline(in, line) && line.rfind("Test path", 0) != 0) {
  }
  for (int k = 0; k < 9; ++k) {
    if (!std::getline(in, line)) return b;
    double v[10];
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5,
                    v + 6, v + 7, v + 8, v + 9) != 10)
      return b;
    b.pathAngles.insert(b.pathAngles.end(), v, v + 2);
    b.pathReadings.insert(b.pathReadings.end(), v + 2, v + 10);
  }
  while (std::getline(in, line) && line.find("Number of offaxis") == std::string::npos) {
  }
  const int nO = std::stoi(word(line, 6));
  std::getline(in, line);
  for (int k = 0; k < nO; ++k) {
    if (!std::getline(in, line)) return b;
    char r, q;
    double v[7];
    if (std::sscanf(line.c_str(), " %c%lf %lf %lf  %c%lf %lf %lf %lf", &r, v, v + 1, v + 2, &q, v + 3, v + 4, v + 5,
                    v + 6) != 9)
      return b;
    b.kind.push_back(r == 'R' ? 0 : 2);
    b.quadcell.push_back(q == 'U' ? 0 : 1);
    b.xyz.insert(b.xyz.end(), v, v + 3);
    b.angles.insert(b.angles.end(), v + 3, v + 5);
    b.readings.insert(b.readings.end(), v + 5, v + 7);
  }
  b.ok = true;
  return b;
}

}  // namespace qsight_test
