// Whether the weighted coordinates of a point set can fix a transform (the point-set best fit's
// coverage check).
#pragma once

#include "Qshape32.h"

namespace qshape {

// Per axis k, the triangles of b (i < j < l in index order) whose mean weight on k is at least
// the running largest mean so far are scored |e_k| / 2 * weight (e the cross product of the two
// edges from point i); the axis with the best triangle score is the normal axis. Of the other
// two, the pairs are scored the same way by distance; the axis with the best pair score is the
// second axis. The set covers when every axis has a positive mean weight, the two axes differ
// and the third has a positive weight. weights holds 3 n values, (x, y, z) per point.
bool coverageOk(unsigned n, const point* b, const double* weights);

}  // namespace qshape
