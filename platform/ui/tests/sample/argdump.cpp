// Test helper: writes its arguments, one per line as "<length>:<text>" so that blanks and line
// breaks stay visible. The output file is $ARGDUMP_OUT when set (all arguments are written),
// else the first argument (the others are written). Exits with the number written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* out = std::getenv("ARGDUMP_OUT");
  int first = 1;
  if (!out || !*out) {
    if (argc < 2) return 200;
    out = argv[1];
    first = 2;
  }
  std::FILE* f = std::fopen(out, "w");
  if (!f) return 201;
  for (int i = first; i < argc; ++i) std::fprintf(f, "%zu:%s\n", std::strlen(argv[i]), argv[i]);
  std::fclose(f);
  return argc - first;
}
