// Aligned working copy of a surface patch, shared by the patch functions and the curve
// pieces that offset across a patch.
#pragma once

#include <vector>

#include "quadric_internal.h"

namespace qshape {

class PatchSurface {
 public:
  explicit PatchSurface(const patch& pt);
  int count() const { return n_; }
  double radius() const { return radius_; }
  const xfrm& frame() const { return frame_; }
  const point& knot(int i) const { return knots_[static_cast<std::size_t>(i)]; }
  // Local height of the surface at (u, v).
  double height(double u, double v) const;
  // The surface point at (u, v), parent coordinates.
  point at(double u, double v) const;
  // Unit normal at (u, v) from central differences, towards the frame's +Z side.
  point normal(double u, double v) const;
  // Closest-point search of pointCpaPatch from prm: the status; when the minimizer found a
  // point (*found), foot, signed distance and prm are written, also when the foot is not
  // inside the patch (status -1).
  int closest(const point& p, double prm[2], double& dist, point& foot,
              bool* found = nullptr) const;
  bool contains(const point& p) const;

 private:
  xfrm frame_;
  int n_;
  double radius_;
  std::vector<point> knots_;
  std::vector<double> coef_;
};

}  // namespace qshape
