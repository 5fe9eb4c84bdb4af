// Counting the repeated points of a set in n log n: the tube fit's start-up test.
#pragma once

#include "Qshape32.h"

namespace qshape {

// Number of points that repeat a later point: points i with some j > i and
// distBetweenPoints(&pts[i], &pts[j]) < kTiny.
int countRepeats(int n, const point* pts);

}  // namespace qshape
