// A synthetic job for the bundle adjustment: stations with random known frames, points in
// front of them, and the tracker observations each station takes of the points it sees. The
// observations and the expected results are computed here with plain matrix code.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Qstore32.h"

namespace bundle_scene {

struct Frame {
  double r[3][3];  // rows: the station's axes in world coordinates
  double t[3];     // the station's origin in world coordinates
};

inline void toLocal(const Frame& f, const double w[3], double out[3]) {
  for (int k = 0; k < 3; ++k) {
    out[k] = 0.0;
    for (int j = 0; j < 3; ++j) out[k] += f.r[k][j] * (w[j] - f.t[j]);
  }
}

// (range, azimuth, zenith angle from +Z) of a local point.
inline point spherical(const double p[3]) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return point{r, std::atan2(p[1], p[0]), std::acos(p[2] / r)};
}

// A rotation from three random angles, built from elementary rotations here.
inline void rotation(double a, double b, double c, double r[3][3]) {
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  double m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      m[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) m[i][j] += ry[i][k] * rx[k][j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) r[i][j] += rz[i][k] * m[k][j];
    }
}

struct Scene {
  std::vector<Frame> stations;
  std::vector<std::array<double, 3>> points;  // world coordinates
  std::vector<std::vector<bool>> sees;        // [station][point]

  // The observation of point j from station i.
  point observe(size_t i, size_t j) const {
    double local[3];
    toLocal(stations[i], points[j].data(), local);
    return spherical(local);
  }

  // The transform expected in station i's entity: station 0's coordinates into station i's,
  // as an xfrm (rows: axes, then origin) that maps p0 to r^T p0 + t.
  xfrm expected(size_t i) const {
    const Frame& a = stations[0];
    const Frame& b = stations[i];
    // p_i = R_i (R_0^T p0 + t_0 - t_i): r = R_0 R_i^T, t = R_i (t_0 - t_i).
    xfrm x;
    for (int m = 0; m < 3; ++m)
      for (int n = 0; n < 3; ++n) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += a.r[m][k] * b.r[n][k];
        x.r.m[m][n] = s;
      }
    double d[3] = {a.t[0] - b.t[0], a.t[1] - b.t[1], a.t[2] - b.t[2]};
    double t[3];
    for (int k = 0; k < 3; ++k) t[k] = b.r[k][0] * d[0] + b.r[k][1] * d[1] + b.r[k][2] * d[2];
    x.t = point{t[0], t[1], t[2]};
    return x;
  }
};

// nStations stations on a ring of 4 to 6 m around nPoints points in a 4 x 4 x 2 m box. The
// first four points are seen by every station; the others by each station with probability
// 0.7 (and by one at least), except that the last point is seen by station 0 only and the one before by stations 0
// and 1 only.
inline Scene make(uint32_t nStations, uint32_t nPoints, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Scene s;
  for (uint32_t i = 0; i < nStations; ++i) {
    Frame f;
    rotation(0.3 * u(rng), 0.3 * u(rng), 3.14159 * u(rng), f.r);
    const double ring = 2 * 3.14159 * i / nStations + 0.3 * u(rng);
    const double radius = 5.0 + u(rng);
    f.t[0] = radius * std::cos(ring);
    f.t[1] = radius * std::sin(ring);
    f.t[2] = 0.5 * u(rng);
    s.stations.push_back(f);
  }
  for (uint32_t j = 0; j < nPoints; ++j) s.points.push_back({2.0 * u(rng), 2.0 * u(rng), u(rng)});
  std::bernoulli_distribution visible(0.7);
  s.sees.assign(nStations, std::vector<bool>(nPoints, false));
  for (uint32_t i = 0; i < nStations; ++i)
    for (uint32_t j = 0; j < nPoints; ++j) s.sees[i][j] = j < 4 || visible(rng);
  for (uint32_t j = 0; j < nPoints; ++j) {  // every point has a group
    bool seen = false;
    for (uint32_t i = 0; i < nStations; ++i) seen = seen || s.sees[i][j];
    if (!seen) s.sees[j % nStations][j] = true;
  }
  if (nPoints >= 6) {
    for (uint32_t i = 0; i < nStations; ++i) {
      s.sees[i][nPoints - 1] = i == 0;
      s.sees[i][nPoints - 2] = i <= 1;
    }
  }
  return s;
}

// One group of observations of a point feature from a station entity, stored in the open
// database. 0 or the first failure.
inline int addGroup(const gentStru* pt, gentStru* station, uint8_t device,
                    const std::vector<point>& obs, const std::vector<uint8_t>& used) {
  XTAG t;
  ogrTag(pt->tag.id, pt->tag.type[1], 1, pt->tag.name, pt->tag.number, &t);
  ogrStru* g = nullptr;
  if (int rc = ogrCreate(&t, device, station, static_cast<uint32_t>(obs.size()), &g)) return rc;
  auto* u = static_cast<uint8_t*>(qfeatBlock(g->used));
  auto* v = static_cast<uint8_t*>(qfeatBlock(g->observations));
  for (size_t k = 0; k < obs.size(); ++k) {
    u[k] = used[k];
    if (v) std::memcpy(v + 24 * k, &obs[k], sizeof(point));
  }
  const int rc = ogrInsert(g);
  ogrFree(g);
  return rc;
}

// The scene's entities in the stores and its groups in the open database: station entities
// "<prefix>STATION <i>" (their transforms filled with 7.0, so that a change shows), point
// features "<prefix>P<j>", one tracker group per (station, point) seen. The entities are destroyed with the job.
struct Job {
  std::vector<gentStru*> stations, points;
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    for (gentStru* g : points) gentDestroy(g);
    for (gentStru* g : stations) gentDestroy(g);
  }
  int make(const Scene& s, const std::string& prefix = "") {
    for (size_t i = 0; i < s.stations.size(); ++i) {
      XTAG t;
      gentTag(1, QFEAT_STATION, 1, (prefix + "STATION " + std::to_string(i)).c_str(), 1, &t);
      gentStru* g = nullptr;
      if (int rc = gentCreate(&t, 0, nullptr, nullptr, 1, &g)) return rc;
      stations.push_back(g);
      auto* x = static_cast<double*>(qfeatBlock(g->data));
      for (int k = 0; k < 12; ++k) x[k] = 7.0;
    }
    for (size_t j = 0; j < s.points.size(); ++j) {
      XTAG t;
      gentTag(1, QFEAT_POINT, 1, (prefix + "P" + std::to_string(j)).c_str(), 1, &t);
      gentStru* g = nullptr;
      if (int rc = gentCreate(&t, 0, nullptr, nullptr, 1, &g)) return rc;
      points.push_back(g);
    }
    for (size_t i = 0; i < s.stations.size(); ++i)
      for (size_t j = 0; j < s.points.size(); ++j)
        if (s.sees[i][j])
          if (int rc = addGroup(points[j], stations[i], 130, {s.observe(i, j)}, {1})) return rc;
    return 0;
  }
  // The twelve doubles of station i's transform.
  xfrm transform(size_t i) const {
    xfrm x;
    std::memcpy(&x, qfeatBlock(stations[i]->data), sizeof x);
    return x;
  }
};

}  // namespace bundle_scene
