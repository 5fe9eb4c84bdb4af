// Fuzz target: the routine aim compensation's raw file ("RacRaw.dat"), written by Qsight
// (FormatRacRaw) and read by Qtune (ReadRacRaw, under RacEvaluate). Any file reads without fault,
// and a file that reads has blocks of consistent sizes; a file Qsight writes for nine test-path
// targets reads back whole: the kinds and flags as written and every value as its text gives it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn/qsight/procedure.h"
#include "vorn/qtune/tac_compute.h"

namespace {

// The input's bytes as a stream of values, repeated as often as needed.
struct Values {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  double next() {
    uint8_t b[8] = {};
    for (uint8_t& x : b) x = size ? data[at++ % size] : 0;
    double v;
    std::memcpy(&v, b, sizeof v);
    // Qsight's fields have fixed widths and a letter stands right in front of the first value
    // of a backsight (" R%14.8f"): a value of four integer digits and a sign fills the field and
    // joins the letter. A tracker's readings (metres, radians, quadcell units) stay well inside.
    return std::isfinite(v) ? std::fmod(v, 999.0) : 0.5;
  }
};

double asWritten(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return std::strtod(text, nullptr);
}

void expectValues(const std::vector<double>& got, const std::vector<double>& wrote, const char* format) {
  if (got.size() != wrote.size()) fuzzutil::fail("a block has another number of values");
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != asWritten(format, wrote[i])) fuzzutil::fail("a value read back other than written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string path = fuzzutil::scratchDir() + "/RacRaw.dat";

  // The input as a file.
  fuzzutil::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  vorn::qtune::RacRaw r;
  if (vorn::qtune::ReadRacRaw(path.c_str(), r)) {
    const size_t n = r.kind.size(), m = r.targetKind.size();
    if (r.face.size() != n || r.obs.size() != 6 * n || r.angles.size() != 18 || r.readings.size() != 72 ||
        r.quadcell.size() != m || r.xyz.size() != 3 * m || r.offAngles.size() != 2 * m || r.offReadings.size() != 2 * m)
      fuzzutil::fail("blocks of inconsistent sizes");
  }

  // The input's bytes as Qsight's data set: counts and flags from the first bytes.
  if (size < 3) return 0;
  Values v{data + 3, size - 3};
  vorn::qsight::AimDataSet d;
  const int backsights = data[0] % 9, readings = data[1] % 9;
  for (int i = 0; i < backsights; ++i) {
    d.backsightRetro.push_back((data[2] >> (i % 8)) & 1 ? 1 : 7);  // anything but 1 is a mirror
    d.backsightUpstream.push_back((data[2] >> ((i + 3) % 8)) & 1);
    for (int k = 0; k < 6; ++k) d.backsightObs.push_back(v.next());
  }
  for (int i = 0; i < 9; ++i) {
    for (int k = 0; k < 2; ++k) d.pathAngles.push_back(v.next());
    for (int k = 0; k < 8; ++k) d.pathReadings.push_back(v.next());
  }
  for (int i = 0; i < readings; ++i) {
    qamTargetStru h{};
    h.kind = (data[1] >> (i % 8)) & 1 ? 2 : 0;
    h.quadcell = (data[2] >> ((i + 5) % 8)) & 1;
    double xyz[3] = {v.next(), v.next(), v.next()};
    std::memcpy(&h.target, xyz, sizeof xyz);
    d.offAxisHeaders.push_back(h);
    for (int k = 0; k < 2; ++k) d.offAxisAngles.push_back(v.next());
    for (int k = 0; k < 2; ++k) d.offAxisReadings.push_back(v.next());
  }
  fuzzutil::writeFile(path, vorn::qsight::FormatRacRaw(d));
  vorn::qtune::RacRaw back;
  if (!vorn::qtune::ReadRacRaw(path.c_str(), back)) fuzzutil::fail("Qtune does not read the file Qsight writes");
  std::vector<int> kinds, faces, targetKinds, quadcells;
  for (int i = 0; i < backsights; ++i) {
    kinds.push_back(d.backsightRetro[i] == 1 ? 1 : 0);
    faces.push_back(d.backsightUpstream[i] == 1 ? 1 : 0);
  }
  std::vector<double> xyz;
  for (const qamTargetStru& h : d.offAxisHeaders) {
    targetKinds.push_back(h.kind == 0 ? 0 : 2);
    quadcells.push_back(h.quadcell == 0 ? 0 : 1);
    double p[3];
    std::memcpy(p, &h.target, sizeof p);
    xyz.insert(xyz.end(), p, p + 3);
  }
  if (back.kind != kinds || back.face != faces) fuzzutil::fail("a backsight's letters read back otherwise");
  if (back.targetKind != targetKinds || back.quadcell != quadcells) fuzzutil::fail("a reading's letters read back otherwise");
  expectValues(back.obs, d.backsightObs, "%14.8f");
  expectValues(back.angles, d.pathAngles, "%16.10f");
  expectValues(back.readings, d.pathReadings, "%14.8f");
  expectValues(back.xyz, xyz, "%16.10f");
  expectValues(back.offAngles, d.offAxisAngles, "%14.7f");
  expectValues(back.offReadings, d.offAxisReadings, "%14.7f");
  return 0;
}
