// Qspread's entry point.
#include "vorn/qspread/qspread.h"

int main() { return vorn::qspread::qspreadMain(); }
