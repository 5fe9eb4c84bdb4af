// Test stand-in of a program Qtune starts (Qsight, Qtilt): appends its arguments, one per line
// after a line "run", to "<its own path>.args", then ends.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 1) return 1;
  const std::string log = std::string(argv[0]) + ".args";
  std::FILE* f = std::fopen(log.c_str(), "ab");
  if (!f) return 1;
  std::fputs("run\n", f);
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
