// Observation model conversions through a Qconf32 model slot.
#include "Qconf32.h"
#include "Qlink32.h"
#include "session/session_internal.h"

namespace {

// Converts one observation in place between its raw and its corrected form through a model slot,
// makePrecise and makeRaw sharing one helper with the two kinds swapped.
int convert(int slot, double* azimuth, double* elevation, double* distance, int mode, int quadcell,
            unsigned from, unsigned to) {
  // A missing pointer leaves the values untouched and still gives 1.
  if (!azimuth || !elevation || !distance) return 1;
  // The converter takes distance first, unlike the parameters here; the copies back follow the
  // same indices.
  double obs[3] = {*distance, *azimuth, *elevation};
  tkr_convert_obs(slot, 0, from, to, obs, mode, quadcell);
  *distance = obs[0];
  *azimuth = obs[1];
  *elevation = obs[2];
  return 1;
}

}  // namespace

extern "C" int makePrecise(int slot, double* azimuth, double* elevation, double* distance, int mode, int quadcell) {
  return convert(slot, azimuth, elevation, distance, mode, quadcell, qlink::conversionKindOf(QLINK_OBS_RAW),
                 qlink::conversionKindOf(QLINK_OBS_CORRECTED));
}

extern "C" int makeRaw(int slot, double* azimuth, double* elevation, double* distance, int mode, int quadcell) {
  return convert(slot, azimuth, elevation, distance, mode, quadcell, qlink::conversionKindOf(QLINK_OBS_CORRECTED),
                 qlink::conversionKindOf(QLINK_OBS_RAW));
}
