// Kept for files written before the merge; everything is in Qshape32.h.
#pragma once
#include "Qshape32.h"
