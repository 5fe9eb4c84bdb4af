// bundle_Obs: gathers the mean tracker observation per (station, point) from the points'
// observation groups, adjusts, and writes the inverted transforms into the station entities.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bundle/bundle.h"

namespace vorn::qstore::bundle {

namespace {

// What ogrArray handed out, released on every way out.
struct Groups {
  uint32_t count = 0;
  ogrStru** list = nullptr;
  ~Groups() {
    for (uint32_t k = 0; k < count; ++k) ogrDestroy(list[k]);
    std::free(list);
  }
};

// Sums the used observations of one point's tracker groups per station into obs (as means).
int gatherPoint(uint32_t j, const gentStru* pt, uint32_t nStations, gentStru* const* stations,
                Observations* obs) {
  Groups groups;
  if (int rc = ogrArray(pt, 130, &groups.count, &groups.list)) return rc;
  std::vector<uint32_t> n(nStations, 0);
  std::vector<point> sum(nStations, point{0, 0, 0});
  for (uint32_t k = 0; k < groups.count; ++k) {
    const ogrStru* g = groups.list[k];
    const gentStru* station = qfeat::at<gentStru>(g->station);
    uint32_t i = 0;
    while (i < nStations && stations[i] != station) ++i;
    if (i == nStations || !station) continue;
    const auto* used = qfeat::at<uint8_t>(g->used);
    const auto* values = qfeat::at<uint8_t>(g->observations);
    if (!used || !values) continue;
    for (uint32_t m = 0; m < g->count; ++m) {
      if (!used[m]) continue;
      point v;
      std::memcpy(&v, values + 24 * size_t{m}, sizeof v);
      sum[i].x += v.x;
      sum[i].y += v.y;
      sum[i].z += v.z;
      ++n[i];
    }
  }
  for (uint32_t i = 0; i < nStations; ++i) {
    if (n[i] == 0) continue;
    const size_t at = obs->at(i, j);
    obs->flag[at] = 1;
    obs->value[at] = point{sum[i].x / n[i], sum[i].y / n[i], sum[i].z / n[i]};
  }
  return 0;
}

int bundleObs(uint32_t nPoints, gentStru* const* points, uint32_t nStations,
              gentStru* const* stations) {
  if ((nPoints && !points) || !stations) return QSTORE_NO_FIT;
  // Every station must be able to take its result before anything is computed.
  for (uint32_t i = 0; i < nStations; ++i)
    if (!stations[i] || !qfeatBlock(stations[i]->data)) return QSTORE_NO_FIT;

  Observations obs(nStations, nPoints);
  for (uint32_t j = 0; j < nPoints; ++j) {
    if (!points[j]) return QSTORE_NO_FIT;
    if (int rc = gatherPoint(j, points[j], nStations, stations, &obs)) return rc;
  }
  std::vector<xfrm> X;
  if (int rc = adjust(obs, qfeat_fitMaxIts, &X)) return rc;
  for (uint32_t i = 0; i < nStations; ++i) {
    xfrm y = X[i];
    xfrmInvert(&y);
    xfrmCopy(&y, qfeat::at<xfrm>(stations[i]->data));
  }
  return 0;
}

}  // namespace

}  // namespace vorn::qstore::bundle

extern "C" int bundle_Obs(uint32_t nPoints, gentStru* const* points, uint32_t nStations,
                          gentStru* const* stations) {
  try {
    return vorn::qstore::bundle::bundleObs(nPoints, points, nStations, stations);
  } catch (const std::bad_alloc&) {
    return QSTORE_NO_MEMORY;
  }
}
