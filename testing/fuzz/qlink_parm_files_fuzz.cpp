// Fuzz target: parameter files as the controller sends them (numeric id=value=type lines, or
// named name=value lines). What is read is written; that text reads back whole, to the same
// entries, and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "qlinkproto/parm_files.h"

namespace {

using namespace qlink;

std::string writeText(ParmFile& f) {
  TransferBuffer out(uint32_t(f.count() + 1) * 256 + 16);
  f.write(out, 0);
  return std::string(reinterpret_cast<const char*>(out.base()), out.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const bool numeric = data[0] & 1;
  TransferBuffer in(data + 1, uint32_t(size - 1));
  ParmFile first;
  first.setNumeric(numeric);
  first.setStrictNumbers(data[0] & 2);
  if (numeric)
    first.readNumeric(in);
  else
    first.readNamed(in);

  const std::string t1 = writeText(first);
  TransferBuffer again(t1.data(), uint32_t(t1.size()));
  ParmFile second;
  second.setNumeric(numeric);
  const int unusable = numeric ? second.readNumeric(again) : second.readNamed(again);
  if (unusable != 0) fuzzutil::fail("a written line is unusable");
  if (second.count() != first.count()) fuzzutil::fail("entry count changed");
  for (int i = 0; i < first.count(); ++i) {
    if (first.entries()[i].id != second.entries()[i].id) fuzzutil::fail("entry id changed");
  }
  if (writeText(second) != t1) fuzzutil::fail("text changed in a second write");
  return 0;
}
