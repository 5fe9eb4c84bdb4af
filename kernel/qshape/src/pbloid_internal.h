// Relations of the pbloid between radius and axial position, shared by the pbloid functions
// and the pbloid fit.
#pragma once

#include <cstdint>

#include "quadric_internal.h"

namespace qshape {

// The caller's profile array behind the record's handle; null when there is no profile or the
// handle is not (or no longer) registered.
const double* pbloidProfile(const pbloid& pb);
// Axial length of the closed ellipsoid (e < 1): 2q / (1 - e).
double pbloidLength(const pbloid& pb);
// Radius of the bare conic at axial position Z: 0, or -1 (r = 0) outside the conic's range.
int pbloidRadiusAt(const pbloid& pb, double Z, double* r);
// Axial position of the surface (conic plus profile offset) at radius r: 0, or -1 (Z the
// largest finite double) where the conic has no real branch.
int pbloidAxialAt(const pbloid& pb, double r, double* Z);
// dr/dZ of the bare conic at Z.
double pbloidSlopeAt(const pbloid& pb, double Z);
// Weight table lookup: 1.0 for an empty table.
double pbloidWeightAt(int count, const double* table, double r);
// Start {parameter, step} of a closest-point search from the point's radius r (mode 0) or
// axial position Z (other modes), the parameter reduced by the golden ratio until the relation
// holds (at most 100 times): 0, or -1 when no valid start was found.
int pbloidStart(const pbloid& pb, uint8_t mode, double r, double Z, double prm[2]);

}  // namespace qshape
