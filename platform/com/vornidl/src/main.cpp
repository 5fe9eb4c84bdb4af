// vornidl: compiles an IDL file into our type library and a C++ header.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vornidl/idl.h"

namespace {

// Returns 2, which main passes on as the exit code, so a bad command line differs from the 1 given
// for read, parse and write failures.
int usage() {
  std::cerr << "usage: vornidl [--namespace NAME] [--header FILE] [--library FILE] input.idl\n";
  return 2;
}

// Writes beside the file and renames over it, so a failed write keeps the old file.
bool writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The stream has its own block so that it is closed before the rename below. The flush makes
    // buffered write errors show in the test of out.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ns, headerPath, libraryPath, input;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last has no value, fails the i + 1 test and ends in usage(), as does a
    // second input file.
    if ((a == "--namespace" || a == "--header" || a == "--library") && i + 1 < argc) {
      (a == "--namespace" ? ns : a == "--header" ? headerPath : libraryPath) = argv[++i];
    } else if (!a.empty() && a[0] != '-' && input.empty()) {
      input = a;
    } else {
      return usage();
    }
  }
  if (input.empty() || (headerPath.empty() && libraryPath.empty())) return usage();
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << input << ": cannot read\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    vorn::idl::Library lib = vorn::idl::parse(text.str(), input);
    // Parsing has succeeded by now, so a bad IDL file leaves both outputs untouched. The library
    // goes first and stays in place if the header then fails.
    if (!libraryPath.empty()) vorn::idl::writeLibrary(lib, libraryPath);
    if (!headerPath.empty() && !writeFile(headerPath, vorn::idl::header(lib, ns))) {
      std::cerr << headerPath << ": cannot write\n";
      return 1;
    }
  } catch (const vorn::idl::Error& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << input << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
