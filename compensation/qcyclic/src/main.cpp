// Qcyclic's entry point.
#include "vorn/qcyclic/qcyclic.h"

int main() { return vorn::qcyclic::qcyclicMain(); }
