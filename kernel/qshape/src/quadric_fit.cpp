// One-shot least-squares fits of ellipsoids, hyperboloids and paraboloids. The parameters are
// increments measured in a work frame that is carried and moved from step to step: moves of
// the centre (vertex) along the frame's X, Y, Z axes, turns of the axis about its X and Y axes,
// and changes of the scalars (a and b, or the focal length).
#include <cmath>
#include <new>
#include <vector>

#include "quadric_internal.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

// The two scalars a and b of the ellipsoid and the hyperboloid: parameters 5 and 6.
template <class S>
struct TwoScalarKind {
  using Shape = S;
  using Setup = quadricFitStru;
  static constexpr int kPrm = 7;
  static void scalars(const Shape& s, double* sc) {
    sc[0] = s.a;
    sc[1] = s.b;
  }
  static void hold(const Setup& s, fitStru* fit) {
    if (s.fixA) holdParameter(fit, 5);
    if (s.fixB) holdParameter(fit, 6);
  }
};

// Focal-distance deviations of the ellipsoid and the hyperboloid.
struct EllipsoidKind : TwoScalarKind<ellipsoid> {
  static double slide(const Shape& s) { return s.a / 2.0; }
  static void initialize(const double* sc, Shape* s) { ellipsoidInitialize(sc[0], sc[1], s); }
  static bool valid(const double* sc) { return sc[0] > 0.0 && sc[1] > 0.0 && sc[0] >= sc[1]; }
  static void cpa(const Shape& s, point* p, uector* n, const Setup&) {
    pointCpaEllipsoid(&s, p, n);
  }
  static double deviation(const line& ax, const double* sc, const point& r) {
    const double A = sc[0] / 2.0, B = sc[1] / 2.0, c = std::sqrt(std::fmax(0.0, A * A - B * B));
    const point f1 = axpy(ax.p, c, ax.u), f2 = axpy(ax.p, -c, ax.u);
    return distBetweenPoints(&r, &f1) + distBetweenPoints(&r, &f2) - sc[0];
  }
};

struct HyperboloidKind : TwoScalarKind<hyperboloid> {
  static double slide(const Shape& s) { return -s.a / 2.0; }
  static void initialize(const double* sc, Shape* s) { hyperboloidInitialize(sc[0], sc[1], s); }
  static bool valid(const double* sc) { return sc[0] > 0.0 && sc[1] > 0.0; }
  static void cpa(const Shape& s, point* p, uector* n, const Setup&) {
    pointCpaHyperboloid(&s, p, n);
  }
  static double deviation(const line& ax, const double* sc, const point& r) {
    const double A = sc[0] / 2.0, B = sc[1] / 2.0, c = std::sqrt(A * A + B * B);
    const point f1 = axpy(ax.p, c, ax.u), f2 = axpy(ax.p, -c, ax.u);
    return distBetweenPoints(&r, &f2) - distBetweenPoints(&r, &f1) - sc[0];
  }
};

// Polar deviation of the paraboloid: distance from the focus less the polar radius
// 2f / (1 - cos phi) in the direction of the point.
struct ParaboloidKind {
  using Shape = paraboloid;
  using Setup = paraboloidFitStru;
  static constexpr int kPrm = 6;
  static double slide(const Shape&) { return 0.0; }
  static void initialize(const double* sc, Shape* s) { paraboloidInitialize(sc[0], s); }
  static void scalars(const Shape& s, double* sc) { sc[0] = s.focal; }
  static bool valid(const double* sc) { return sc[0] > 0.0; }
  static void cpa(const Shape& s, point* p, uector* n, const Setup& set) {
    pointCpaParaboloid(&s, set.profileCount, set.profile, p, n);
  }
  static double deviation(const line& ax, const double* sc, const point& r) {
    const double f = sc[0];
    const point focus = axpy(ax.p, f, ax.u);
    point v = sub(r, focus);
    const double len = vectorNormalize(&v);
    const double den = 1.0 - dot(v, ax.u);
    if (den < kTiny) {
      // On the axis beyond the focus: no polar radius; the axial distance from the surface.
      return -(dot(sub(r, ax.p), ax.u));
    }
    return len - 2.0 * f / den;
  }
  static void hold(const Setup& s, fitStru* fit) {
    if (s.fixFocal) holdParameter(fit, 5);
  }
};

template <class K>
struct Context {
  const typename K::Setup* setup = nullptr;
  xfrm* frame = nullptr;
  typename K::Shape* shape = nullptr;
  point* work = nullptr;
};

template <class K>
bool readContext(fitStru* fit, Context<K>& ctx) {
  return readItems(&fit->args, ctx.setup, ctx.frame, ctx.shape, ctx.work);
}

template <class K>
void shapeOfFrame(const double* sc, const xfrm& frame, typename K::Shape* s) {
  K::initialize(sc, s);
  lineResolve(1, &frame, &s->axis);
}

// Weights of the paraboloid fit from the caller's current record.
void paraboloidWeights(const paraboloidFitStru& set, const paraboloid& par, double* w) {
  for (uint32_t i = 0; i < set.n; ++i) {
    point q = set.points[i];
    uector nrm;
    pointCpaParaboloid(&par, set.profileCount, set.profile, &q, &nrm);
    const double d = distBetweenPoints2D(&set.weightAxis.u, &set.weightAxis.p, &q);
    const double v = radiusTableAt(set.weightCount, set.weights, d);
    w[i] = v > 0.0 ? v : 0.0;
  }
}

// The trial scalars: the shape's own plus the increments prm[5..]. Out of range: false, with
// the deviations set to 0.
template <class K>
bool trialScalars(fitStru* fit, const typename K::Shape& shape, double* sc) {
  K::scalars(shape, sc);
  constexpr int nScalar = K::kPrm - 5;
  for (int k = 0; k < nScalar; ++k) sc[k] += fit->prm[5 + k];
  if (!K::valid(sc)) {
    sdaSet(static_cast<unsigned>(fit->nDev), 0.0, fit->dev);
    return false;
  }
  return true;
}

template <class K>
int evaluate(fitStru* fit) {
  Context<K> ctx;
  if (!readContext(fit, ctx)) return -1;
  const double* prm = fit->prm;
  typename K::Shape trial;
  double sc[2];
  if (!trialScalars<K>(fit, *ctx.shape, sc)) return FIT_DIVERGING;  // the trial left the valid shapes
  K::initialize(sc, &trial);
  trial.axis = trialAxis(*ctx.frame, prm);
  const double offset = ctx.setup->offset;
  for (int i = 0; i < fit->nDev; ++i) {
    point q = ctx.work[i];
    uector nrm;
    K::cpa(trial, &q, &nrm, *ctx.setup);
    const point r = axpy(ctx.work[i], -offset, nrm);
    fit->dev[i] = K::deviation(trial.axis, sc, r);
  }
  return 0;
}

template <class K>
int improve(fitStru* fit) {
  Context<K> ctx;
  if (!readContext(fit, ctx)) return FIT_UPDATE_FAILED;
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;
  const double* prm = fit->prm;
  moveWorkFrame(prm, *ctx.frame);
  double sc[2];
  if (!trialScalars<K>(fit, *ctx.shape, sc)) return FIT_DIVERGING;
  shapeOfFrame<K>(sc, *ctx.frame, ctx.shape);
  zeroDisplacements(fit, K::kPrm);
  const auto& set = *ctx.setup;
  expressPoints(*ctx.frame, static_cast<int>(set.n), set.points, ctx.work);
  if constexpr (std::is_same_v<K, ParaboloidKind>) {
    if (set.weightCount != 0) paraboloidWeights(set, *ctx.shape, fit->weight);
  }
  return improveFinish(fit);
}

template <class K>
int oneShotFit(const typename K::Setup* setup, typename K::Shape* shape, double* residuals) {
  if (!setup || !shape || (setup->n > 0 && (!setup->points || !residuals))) return -1;
  const int n = static_cast<int>(setup->n);
  xfrm frame;
  std::vector<point> work;
  std::vector<double> weights;
  try {
    work.resize(static_cast<std::size_t>(n));
    if constexpr (std::is_same_v<K, ParaboloidKind>) {
      if (setup->weightCount != 0) weights.resize(static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }

  fitStru fit;
  auto init = [&]() {
    fitInitialize(K::kPrm, n, kOneShotMaxIterQuadric, kOneShotTol, evaluate<K>, nullptr, &fit);
    holdFixedMoves(*setup, &fit);
    K::hold(*setup, &fit);

    xfrmCopy(&setup->frame, &frame);
    applyAxisSel(setup->axisSel, &frame);
    xfrmSlide(0, 3, K::slide(*shape), &frame);
    double sc[2];
    K::scalars(*shape, sc);
    shapeOfFrame<K>(sc, frame, shape);
    expressPoints(frame, n, setup->points, work.data());

    pushItems(&fit.args, setup, &frame, shape, work.data());
    if (!weights.empty()) {
      if constexpr (std::is_same_v<K, ParaboloidKind>) {
        fit.weight = weights.data();
        paraboloidWeights(*setup, *shape, fit.weight);
      }
    }
    return setupFinish(&fit);
  };
  const int status = iterateFit(init, [&]() { return improve<K>(&fit); });
  fit.weight = nullptr;  // owned here, not by the framework
  fitFree(&fit);

  for (int i = 0; i < n; ++i) {
    const point pt = setup->points[i];
    point q = pt;
    uector nrm;
    K::cpa(*shape, &q, &nrm, *setup);
    residuals[i] = dot(sub(pt, q), nrm) - setup->offset;
  }
  return status;
}

}  // namespace

extern "C" {

int ellipsoidFit(const quadricFitStru* setup, ellipsoid* e, double* residuals) {
  return oneShotFit<EllipsoidKind>(setup, e, residuals);
}

int hyperboloidFit(const quadricFitStru* setup, hyperboloid* h, double* residuals) {
  return oneShotFit<HyperboloidKind>(setup, h, residuals);
}

int paraboloidFit(const paraboloidFitStru* setup, paraboloid* par, double* residuals) {
  return oneShotFit<ParaboloidKind>(setup, par, residuals);
}

}  // extern "C"
