// Parameter compensations: temperature, beam retrace, and the full / routine differences.
#include <cmath>
#include <cstring>

#include "internal.h"

namespace {

// in may be an unaligned block (a packed configuration record): copy it first.
void loadVector(const double* in, double (&v)[QAM_NPRM]) { std::memcpy(v, in, sizeof v); }

// Two straight lines meeting at tb, with slope c1 below and c2 above, placed so that the value at
// the reference temperature tc is in[k]. With in[k] = 1, tc = 20, tb = 25, c1 = 0.1 and c2 = 0.2,
// base is 1.5 and t = 30 gives 2.5.
double tempModel(const double (&in)[QAM_NPRM], int k, double c1, double c2, double tb, double t) {
  const double tc = in[53];
  double base = tb > tc ? in[k] + (tb - tc) * c1 : in[k] + (tb - tc) * c2;
  return t >= tb ? base + c2 * (t - tb) : base + c1 * (t - tb);
}

}  // namespace

// Results are built in a local array and copied last, so in and out may be the same block. The
// return value is in, not out.
extern "C" const double* KMTempComp7300(double temperature, const double* in, double* out) {
  if (!in || !out) return in;
  double v[QAM_NPRM];
  loadVector(in, v);
  double r[QAM_NPRM];
  std::memcpy(r, v, sizeof r);
  r[3] = tempModel(v, 3, v[54], v[55], v[56], temperature);
  r[8] = tempModel(v, 8, v[57], v[58], v[59], temperature);
  r[23] = tempModel(v, 23, v[60], v[61], v[62], temperature);
  std::memcpy(out, r, sizeof r);
  return in;
}

extern "C" double* KMRetraceComp7300(const double* uv, const double* in, double* out) {
  if (!uv || !in || !out) return nullptr;
  if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) return nullptr;
  double v[QAM_NPRM];
  loadVector(in, v);
  const double s = (1000.0 * v[12] + 1.0) * 105.04201680672269;
  double r[QAM_NPRM];
  std::memcpy(r, v, sizeof r);
  // The readings cross over: v corrects parameter 0 and u corrects parameter 1.
  r[0] += -(uv[1] - v[52]) / s;
  r[1] += -(uv[0] - v[51]) / s;
  std::memcpy(out, r, sizeof r);
  return out;
}

// Removes the linear drift from value to get parameter 23 at the reference temperature: value 5,
// slope 0.1 and 10 degrees above reference give 4.
extern "C" double* KMRecalcRY7300(double value, double temperature, double* prm) {
  if (!prm) return prm;
  prm[23] = value - (temperature - prm[53]) * prm[60];
  return prm;
}

// Differences go to separate slots, leaving the original parameters in place for the later
// subtraction.
extern "C" double* KMCalcFullAimCompDiff(const double* minuend, double* inout) {
  if (!minuend || !inout) return inout;
  for (int i = 0; i <= 5; ++i) inout[24 + i] = minuend[i] - inout[i];
  inout[31] = minuend[7] - inout[7];
  inout[32] = minuend[8] - inout[8];
  inout[33] = minuend[9] - inout[9];
  for (int i = 0; i <= 4; ++i) inout[36 + i] = minuend[19 + i] - inout[19 + i];
  for (int i = 51; i <= 53; ++i) inout[i] = minuend[i];
  return inout;
}

// Subtracts stored differences: a stored 0.2 turns a new 1.5 into 1.3.
extern "C" void KMCalcRoutineAimComp(const double* full, double* routine) {
  if (!full || !routine) return;
  for (int i = 0; i <= 5; ++i) routine[i] = full[i] - routine[24 + i];
  routine[7] = full[7] - routine[31];
  routine[8] = full[8] - routine[32];
  routine[9] = full[9] - routine[33];
  routine[13] = full[13] - routine[34];
  routine[14] = full[14] - routine[35];
  for (int i = 0; i <= 4; ++i) routine[19 + i] = full[19 + i] - routine[36 + i];
  for (int i = 51; i <= 53; ++i) routine[i] = full[i];
  for (int i = 63; i <= 66; ++i) routine[i] = full[i];
}
