// Helpers of the storage tests: UTF-16 paths, streams written and read whole, peer processes.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win/storage.h"

namespace stgtest {

using namespace win;
using Bytes = std::vector<uint8_t>;

// Decodes UTF-8 by reading the sequence length from the lead byte and then adding six bits per
// continuation byte. For "€" (E2 82 AC) the lead leaves 2, the next byte makes 0x82 and the last
// 0x20AC.
inline std::u16string u16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<uint8_t>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
    ++i;
    // The size check ends a sequence that is cut off at the end of the string.
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = c << 6 | (static_cast<uint8_t>(s[i]) & 0x3F);
    out += static_cast<char16_t>(c);
  }
  return out;
}

// The same size and seed give the same bytes, so tests recompute expected contents instead of
// keeping them. A shorter pattern is a prefix of a longer one with the same seed.
inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat quickly. With seed 0, x
    // starts at 1, steps to 0x41C67EA6 and gives 0xC6.
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// With create set, an existing stream of that name is replaced; without it the call fails.
inline HRESULT putStream(IStorage* stg, const std::string& name, const Bytes& data, bool create = true) {
  IStream* s = nullptr;
  DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (create ? STGM_CREATE : 0);
  HRESULT hr = stg->CreateStream(u16(name).c_str(), mode, 0, 0, &s);
  if (FAILED(hr)) return hr;
  ULONG w = 0;
  hr = s->Write(data.data(), static_cast<ULONG>(data.size()), &w);
  s->Release();
  return hr;
}

// Sizes the buffer from Stat and reads once; a short read becomes E_FAIL. If the stream cannot be
// opened, out is left as it was.
inline HRESULT getStream(IStorage* stg, const std::string& name, Bytes* out) {
  IStream* s = nullptr;
  HRESULT hr = stg->OpenStream(u16(name).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
  if (FAILED(hr)) return hr;
  STATSTG st;
  s->Stat(&st, STATFLAG_NONAME);
  out->assign(static_cast<size_t>(st.cbSize.QuadPart), 0);
  ULONG r = 0;
  hr = s->Read(out->data(), static_cast<ULONG>(out->size()), &r);
  s->Release();
  if (SUCCEEDED(hr) && r != out->size()) hr = E_FAIL;
  return hr;
}

// The same CRC-32 as zlib.crc32 in the Python scripts, so the values compare directly. Empty input
// gives 0.
inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Runs argv (no shell); its standard output, -1 when it could not run.
inline int run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a full path.
    execv(args[0], args.data());
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    _exit(127);
  }
  // While the parent keeps its own write end open, the read loop below would never see end of
  // file.
  close(pipefd[1]);
  if (out) out->clear();
  char buf[65536];
  ssize_t n;
  // Drains the pipe before waiting, even when out is null, because a child blocked on a full pipe
  // would never exit.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool haveOlefile() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         run({"/usr/bin/python3", "-c", "import olefile"}, nullptr) == 0;
}
inline bool haveGsf() { return access("/usr/bin/gsf", X_OK) == 0; }

// Names, sizes and CRC-32s of every element as olefile reads them, one line each ("" when
// olefile refuses the file).
inline std::string olefileListing(const std::string& file) {
  // The paths are sorted and storages end in "/", so two listings can be compared as plain
  // strings.
  static const char* script = R"(
import sys, zlib, olefile
o = olefile.OleFileIO(sys.argv[1])
for p in sorted(o.listdir(streams=True, storages=True)):
    if o.get_type(p) == olefile.STGTY_STREAM:
        d = o.openstream(p).read()
        print('%s %d %d' % ('/'.join(p), len(d), zlib.crc32(d)))
    else:
        print('/'.join(p) + '/')
)";
  std::string out;
  return run({"/usr/bin/python3", "-c", script, file}, &out) == 0 ? out : "";
}

}  // namespace stgtest
