// The main job: one compensation road against a tracker controller (by default the
// simulated controller started on loopback).
#include <cstdio>

int main() {
  std::printf(
      "vorn main job\n"
      "  1. start the simulated tracker controller on loopback\n"
      "  2. log in, measure targets in front and back face, evaluate the two-face errors\n"
      "  3. compute new aim parameters, write them to the controller and the configuration file\n"
      "  4. measure again and print the errors before and after\n"
      "The session layer is not built yet: nothing was measured.\n");
  return 0;
}
