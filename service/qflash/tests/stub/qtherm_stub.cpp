// Test stand-in for Qtherm: writes its arguments (not the program name), one per line, to
// "qtherm-args.txt" in its current folder, and exits with their number.
#include <cstdio>

int main(int argc, char** argv) {
  std::FILE* f = std::fopen("qtherm-args.txt", "w");
  if (!f) return 100;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return argc - 1;
}
