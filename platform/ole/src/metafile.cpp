// Metafiles as bytes in a table of live handles: made, read, copied to memory or a file, deleted.
#include "win/metafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "ole_internal.h"
#include "win/error.h"

namespace vorn::ole {
namespace {

// Keeps metafiles as uninterpreted bytes, with the object's address as the handle. A set of live
// addresses, guarded by tableLock, decides whether a handle is valid, and the enhanced flag keeps
// the two kinds apart. The exported functions are thin wrappers that fix the kind and call make,
// getBits, copy or removeMetafile.
struct Metafile {
  bool enhanced;
  std::vector<uint8_t> bytes;
};

std::mutex& tableLock() {
  static std::mutex m;
  return m;
}
std::unordered_set<Metafile*>& live() {
  static auto* s = new std::unordered_set<Metafile*>;
  return *s;
}

void* make(bool enhanced, const uint8_t* data, size_t size) {
  if (!data || size == 0) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* m = new (std::nothrow) Metafile{enhanced, {}};
  if (!m) return nullptr;
  // Filled before it enters the table, so other threads do not see a half-made metafile.
  m->bytes.assign(data, data + size);
  std::lock_guard<std::mutex> g(tableLock());
  live().insert(m);
  return m;
}

// The bytes of a live metafile of the kind; false when the handle is not one.
bool bytesOf(void* h, bool enhanced, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> g(tableLock());
  auto* m = static_cast<Metafile*>(h);
  // The lookup must come first: a deleted or foreign pointer is compared as an address and not
  // dereferenced.
  if (!live().count(m) || m->enhanced != enhanced) return false;
  // Copied under the lock, so the caller can use the bytes even if the metafile is deleted
  // meanwhile.
  out = m->bytes;
  return true;
}

win::UINT getBits(void* h, bool enhanced, win::UINT size, void* data) {
  std::vector<uint8_t> bytes;
  if (!bytesOf(h, enhanced, bytes)) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  // Without a buffer the call returns the size needed. With one it copies what fits: a 10-byte
  // buffer for 64 bytes receives the first 10 and the result is 10.
  if (!data) return static_cast<win::UINT>(bytes.size());
  size_t n = size < bytes.size() ? size : bytes.size();
  std::copy(bytes.begin(), bytes.begin() + n, static_cast<uint8_t*>(data));
  return static_cast<win::UINT>(n);
}

// Writes the bytes to a temporary file beside path and renames it over path.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  size_t done = 0;
  // write may accept less than asked, so it is repeated from where it stopped.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // Synced before the rename, so the final name does not come to stand for data that has not
  // reached the disk.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  // close is the left operand so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  // On failure the temporary file goes and whatever was at path is untouched.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void* copy(void* h, bool enhanced, win::LPCOLESTR file) {
  std::vector<uint8_t> bytes;
  if (!bytesOf(h, enhanced, bytes)) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The file is written before the new handle is made, so a failed write leaves no handle to clean
  // up. On success the handle is a separate copy in memory, independent of the file.
  if (file && !writeFile(toUtf8(file), bytes)) {
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return make(enhanced, bytes.data(), bytes.size());
}

win::BOOL removeMetafile(void* h, bool enhanced) {
  Metafile* m = static_cast<Metafile*>(h);
  {
    std::lock_guard<std::mutex> g(tableLock());
    // A second delete, or a delete as the wrong kind, returns FALSE and changes nothing.
    if (!live().count(m) || m->enhanced != enhanced) return FALSE;
    live().erase(m);
  }
  delete m;
  return TRUE;
}

}  // namespace
}  // namespace vorn::ole

namespace win {
using namespace vorn::ole;

// An enhanced handle works with the enhanced functions alone; GetMetaFileBitsEx, for example,
// rejects it as invalid.
HENHMETAFILE SetEnhMetaFileBits(UINT size, const BYTE* data) {
  return static_cast<HENHMETAFILE>(make(true, data, size));
}
HMETAFILE SetMetaFileBitsEx(UINT size, const BYTE* data) { return static_cast<HMETAFILE>(make(false, data, size)); }
UINT GetEnhMetaFileBits(HENHMETAFILE metafile, UINT size, BYTE* data) { return getBits(metafile, true, size, data); }
UINT GetMetaFileBitsEx(HMETAFILE metafile, UINT size, void* data) { return getBits(metafile, false, size, data); }
HENHMETAFILE CopyEnhMetaFileW(HENHMETAFILE metafile, LPCOLESTR file) {
  return static_cast<HENHMETAFILE>(copy(metafile, true, file));
}
HMETAFILE CopyMetaFileW(HMETAFILE metafile, LPCOLESTR file) { return static_cast<HMETAFILE>(copy(metafile, false, file)); }
BOOL DeleteEnhMetaFile(HENHMETAFILE metafile) { return removeMetafile(metafile, true); }
BOOL DeleteMetaFile(HMETAFILE metafile) { return removeMetafile(metafile, false); }

}  // namespace win
