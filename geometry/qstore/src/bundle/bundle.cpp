// Bundle adjustment of stations: start transforms chained through the best-linked station
// pairs, then one dense least-squares fit over every range, azimuth and zenith angle with the
// common points as further unknowns.
#include "bundle/bundle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace vorn::qstore::bundle {

namespace {

point cartesian(point p) {
  pointSphereToCart(&p);
  return p;
}

xfrm identity() {
  xfrm x;
  xfrmInitialize(&x);
  return x;
}

uint32_t digits(uint32_t v) {
  uint32_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

// The fit's context, handed to the evaluation through the fit's argument list.
struct Context {
  const Observations* obs;
  std::vector<xfrm>* X;  // start transforms, corrections folded in after each step
};

Context* contextOf(fitStru* fit) {
  Context* c = nullptr;
  argListReset(&fit->args);
  argListRead(&fit->args, sizeof c, &c);
  return c;
}

// T_i = X_i o correction(p_i); each seen point resolved into T_i, observed minus model.
int evaluate(fitStru* fit) {
  const Context* c = contextOf(fit);
  const Observations& o = *c->obs;
  std::vector<xfrm> T(o.nStations);
  for (uint32_t i = 0; i < o.nStations; ++i) {
    xfrm corr;
    xfrmFromParameters(fit->prm + 6 * i, &corr);
    xfrmTimesEquals(1, &(*c->X)[i], &corr);
    T[i] = corr;
  }
  const double* pts = fit->prm + 6 * size_t{o.nStations};
  for (uint32_t i = 0; i < o.nStations; ++i) {
    for (uint32_t j = 0; j < o.nPoints; ++j) {
      const size_t k = o.at(i, j);
      double* dev = fit->dev + 3 * k;
      if (!o.flag[k]) {
        dev[0] = dev[1] = dev[2] = 0.0;
        continue;
      }
      point m{pts[3 * j], pts[3 * j + 1], pts[3 * j + 2]};
      pointResolve(0, &T[i], &m);
      pointCartToSphere(&m);
      const point& v = o.value[k];
      angleCoerce(v.y, &m.y);
      angleCoerce(v.z, &m.z);
      dev[0] = v.x - m.x;
      dev[1] = v.y - m.y;
      dev[2] = v.z - m.z;
    }
  }
  return 0;
}

// Owns the fit record for the adjustment's lifetime.
struct Fit {
  fitStru f{};
  bool live = false;
  ~Fit() {
    if (live) fitFree(&f);
  }
};

}  // namespace

Tags::Tags(uint32_t nS, uint32_t nP) {
  // "Pt %-2d" pads the point number to two characters.
  const size_t dS = digits(nS), dP = std::max<size_t>(2, digits(nP));
  slot = std::max<size_t>({slot, 4 + dS + 3 + 1, 3 + dP + 3 + 1, 1 + dS + 2 + dP + 2 + 1});
  const size_t nPrm = 6 * size_t{nS} + 3 * size_t{nP}, nDev = 3 * size_t{nS} * nP;
  text.assign((nPrm + nDev) * slot, '\0');
  prm.reserve(nPrm);
  dev.reserve(nDev);
  char* at = text.data();
  auto put = [&](std::vector<const char*>& list, const char* format, uint32_t a, auto b) {
    std::snprintf(at, slot, format, a, b);
    list.push_back(at);
    at += slot;
  };
  static const char* const kStation[6] = {"dx", "dy", "dz", "dr", "dp", "dw"};
  for (uint32_t i = 1; i <= nS; ++i)
    for (const char* s : kStation) put(prm, "Sta %u %s", i, s);
  for (uint32_t j = 1; j <= nP; ++j)
    for (char a : {'x', 'y', 'z'}) put(prm, "Pt %-2u  %c", j, a);
  for (uint32_t i = 1; i <= nS; ++i)
    for (uint32_t j = 1; j <= nP; ++j)
      for (char a : {'R', 'A', 'E'}) {
        std::snprintf(at, slot, "S%u P%u %c", i, j, a);
        dev.push_back(at);
        at += slot;
      }
}

std::vector<Pair> pairTransforms(const Observations& obs) {
  const uint32_t n = obs.nStations;
  std::vector<Pair> pairs;
  if (n < 2) return pairs;
  pairs.reserve(size_t{n} * (n - 1) / 2);
  std::vector<point> pa, pb;
  for (uint32_t a = 0; a + 1 < n; ++a) {
    for (uint32_t b = a + 1; b < n; ++b) {
      pa.clear();
      pb.clear();
      for (uint32_t j = 0; j < obs.nPoints; ++j) {
        if (!obs.flag[obs.at(a, j)] || !obs.flag[obs.at(b, j)]) continue;
        pa.push_back(cartesian(obs.value[obs.at(a, j)]));
        pb.push_back(cartesian(obs.value[obs.at(b, j)]));
      }
      Pair p{identity(), 0.0};
      double scale = 1.0;
      int idx[3] = {0, 0, 0};
      point centroid;
      // A degenerate triangle (coincident or collinear points) gives no transform: the pair
      // then cannot link its stations.
      if (pa.size() >= 3 &&
          xfrmFromThreeCommonPoints(0, &pa[0], &pa[1], &pa[2], &pb[0], &pb[1], &pb[2], &p.x,
                                    &scale) == 0 &&
          pointExtremes(static_cast<unsigned>(pa.size()), pa.data(), &centroid, idx) == 0) {
        point e1{pa[idx[1]].x - pa[idx[0]].x, pa[idx[1]].y - pa[idx[0]].y,
                 pa[idx[1]].z - pa[idx[0]].z};
        point e2{pa[idx[2]].x - pa[idx[0]].x, pa[idx[2]].y - pa[idx[0]].y,
                 pa[idx[2]].z - pa[idx[0]].z};
        vector cr;
        vectorCross(&e1, &e2, &cr);
        p.quality = lengthOfVector(&cr);
      } else {
        p.x = identity();
      }
      pairs.push_back(p);
    }
  }
  return pairs;
}

bool spanningTree(uint32_t n, const std::vector<double>& quality, std::vector<int>* parent) {
  parent->assign(n, -1);
  if (n == 0) return true;
  (*parent)[0] = 0;
  std::vector<char> linked(n, 0);
  linked[0] = 1;
  for (uint32_t round = 1; round < n; ++round) {
    double best = 0.0;
    uint32_t from = 0, to = 0;
    bool found = false;
    for (uint32_t a = 0; a + 1 < n; ++a) {
      for (uint32_t b = a + 1; b < n; ++b) {
        if (linked[a] == linked[b]) continue;
        const double q = quality[pairIndex(a, b, n)];
        if (q > best) {  // strictly greater: the first pair of equal quality wins
          best = q;
          found = true;
          from = linked[a] ? a : b;
          to = linked[a] ? b : a;
        }
      }
    }
    if (!found) return false;
    linked[to] = 1;
    (*parent)[to] = static_cast<int>(from);
  }
  return true;
}

std::vector<xfrm> startTransforms(uint32_t n, const std::vector<Pair>& pairs,
                                  const std::vector<int>& parent) {
  std::vector<xfrm> X(n, identity());
  for (uint32_t s = 1; s < n; ++s) {
    // The tree holds no cycle and every parent chain ends at 0, so the walk ends within n steps.
    uint32_t c = s;
    for (uint32_t steps = 0; c != 0 && steps < n; ++steps) {
      const uint32_t p = static_cast<uint32_t>(parent[c]);
      xfrm t;
      if (p < c) {
        t = pairs[pairIndex(p, c, n)].x;
      } else {
        t = pairs[pairIndex(c, p, n)].x;
        xfrmInvert(&t);
      }
      xfrmTimesEquals(1, &t, &X[s]);
      c = p;
    }
  }
  return X;
}

int adjust(const Observations& obs, int maxIts, std::vector<xfrm>* X, std::vector<point>* points,
           int* iterations) {
  const uint32_t nS = obs.nStations, nP = obs.nPoints;
  if (iterations) *iterations = 0;
  if (nS == 0) return QSTORE_NO_FIT;

  // Start transforms; a station that no chain of usable pairs links to station 0 has none.
  const std::vector<Pair> pairs = pairTransforms(obs);
  std::vector<double> quality(pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) quality[k] = pairs[k].quality;
  std::vector<int> parent;
  if (!spanningTree(nS, quality, &parent)) return QSTORE_NO_FIT;
  *X = startTransforms(nS, pairs, parent);

  const size_t nPrm = 6 * size_t{nS} + 3 * size_t{nP}, nDev = 3 * size_t{nS} * nP;
  if (nPrm > INT32_MAX || nDev > INT32_MAX) return QSTORE_NO_FIT;
  Tags tags(nS, nP);
  std::vector<double> weight(nDev, 0.0);
  Context context{&obs, X};

  Fit fit;
  fitInitialize(static_cast<int>(nPrm), static_cast<int>(nDev), maxIts, 1e-06, evaluate, nullptr,
                &fit.f);
  fit.live = true;
  fitStru& f = fit.f;
  const Context* ctx = &context;
  argListPushPtr(&f.args, sizeof ctx, &ctx);
  std::copy(tags.prm.begin(), tags.prm.end(), f.prmTag);
  std::copy(tags.dev.begin(), tags.dev.end(), f.devTag);

  // Deviations of unseen pairs are off; weights are s_min / s over the used ones. Every used
  // pair brings all three components, so s_min is the range's standard deviation.
  const double sMin = *std::min_element(kSigma, kSigma + 3);
  f.nUsed = 0;
  for (size_t k = 0; k < obs.flag.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      const bool used = obs.flag[k] != 0;
      f.devUse[3 * k + c] = used ? 1 : 0;
      weight[3 * k + c] = used ? sMin / kSigma[c] : 0.0;
      f.nUsed += used ? 1 : 0;
    }
  }
  f.weight = weight.data();

  // Parameters: station 0 fixed, the others free from 0; a point takes its position from the
  // first station that saw it and is free once a second one saw it too.
  for (size_t i = 0; i < nPrm; ++i) {
    f.prm[i] = 0.0;
    f.prmState[i] = 0;
  }
  for (uint32_t i = 1; i < nS; ++i)
    for (int k = 0; k < 6; ++k) f.prmState[6 * i + k] = 1;
  std::vector<uint8_t> seen(nP, 0);
  for (uint32_t i = 0; i < nS; ++i) {
    for (uint32_t j = 0; j < nP; ++j) {
      if (!obs.flag[obs.at(i, j)]) continue;
      double* p = f.prm + 6 * size_t{nS} + 3 * size_t{j};
      if (seen[j] == 0) {
        point q = cartesian(obs.value[obs.at(i, j)]);
        pointResolve(1, &(*X)[i], &q);
        p[0] = q.x;
        p[1] = q.y;
        p[2] = q.z;
        seen[j] = 1;
      } else if (seen[j] == 1) {
        for (int k = 0; k < 3; ++k) f.prmState[6 * size_t{nS} + 3 * size_t{j} + k] = 1;
        seen[j] = 2;
      }
    }
  }
  f.nFree = static_cast<int>(std::count(f.prmState, f.prmState + nPrm, 1));

  fitEvaluate(&f);
  fitTerminate(&f);
  int status = f.nFree == 0 || f.nUsed == 0 ? FIT_CONVERGED : FIT_CONTINUE;
  while (status == FIT_CONTINUE) {
    fitJacobean(&f);
    fitUpdatePrm(&f);  // a rank-deficient step goes on: the iteration limit ends it
    for (uint32_t i = 0; i < nS; ++i) {
      xfrm corr;
      xfrmFromParameters(f.prm + 6 * i, &corr);
      xfrmTimesEquals(0, &corr, &(*X)[i]);
    }
    fitEvaluate(&f);
    status = fitTerminate(&f);
  }
  if (iterations) *iterations = f.iteration;
  if (points) {
    points->resize(nP);
    for (uint32_t j = 0; j < nP; ++j) {
      const double* p = f.prm + 6 * size_t{nS} + 3 * size_t{j};
      (*points)[j] = point{p[0], p[1], p[2]};
    }
  }
  return 0;
}

}  // namespace vorn::qstore::bundle
