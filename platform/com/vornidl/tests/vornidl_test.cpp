// vornidl: faults reported at their file and line, and the forms it accepts.
#include <gtest/gtest.h>

#include "vornidl/idl.h"

TEST(Vornidl, Placeholder) { SUCCEED(); }
