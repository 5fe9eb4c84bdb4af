// IStorage, IStream and IEnumSTATSTG over an in-memory tree, with transacted roots committed to
// their file whole (named: a new file renamed over the old) and share modes as file locks.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorn/comtext.h"
#include "vorn/comtk.h"
#include "vorn/stg/codec.h"
#include "win/paths.h"
#include "win/storage.h"

namespace vorn::stg {
namespace {

using namespace win;

com::Module gModule;

// Share modes as OFD locks on single bytes far past any data: each opener holds a shared lock
// on the bytes of what it does (read, write) and of what it denies (read, write).
constexpr off_t kLockBase = 0x7FFFFF00;
// Offsets from kLockBase. Openers take kRead in every case; the other three depend on their Share.
enum LockByte { kRead = 0, kWrite = 1, kDenyRead = 2, kDenyWrite = 3 };

// Asks whether a write lock could be placed, since that collides with a shared lock of another
// opener. The locks belong to the open file description, so those taken through this fd do not
// count. A failed query answers false.
bool lockHeld(int fd, int which) {
  // The zeroed structure matters: l_pid has to be 0 for the OFD commands.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}
// The lock is shared, so several openers can mark the same byte and a descriptor opened just for
// reading can do it. The call does not wait.
bool lockTake(int fd, int which) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + which;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// What an opener does and denies beyond reading, which is taken for granted.
struct Share {
  bool write = false, denyRead = false, denyWrite = false;
};
// Checks both directions: what others deny against what this opener does, and what it denies
// against what others do. Two readers with denyWrite get along; a writer that comes third finds
// kDenyWrite held and gets STG_E_SHAREVIOLATION.
HRESULT shareLock(int fd, const Share& s) {
  if (lockHeld(fd, kDenyRead) || (s.write && lockHeld(fd, kDenyWrite)) || (s.denyRead && lockHeld(fd, kRead)) ||
      (s.denyWrite && lockHeld(fd, kWrite)))
    return STG_E_SHAREVIOLATION;
  // If one lock fails, those already taken stay until fd is closed, so a caller must close it on
  // failure.
  bool ok = lockTake(fd, kRead) && (!s.write || lockTake(fd, kWrite)) && (!s.denyRead || lockTake(fd, kDenyRead)) &&
            (!s.denyWrite || lockTake(fd, kDenyWrite));
  return ok ? S_OK : STG_E_LOCKVIOLATION;
}

// FILETIME counts 100 ns steps from 1601; the constant is the distance to 1970, where the system
// clock starts.
uint64_t fileTimeNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count() / 100) + 116444736000000000ULL;
}
FILETIME toFileTime(uint64_t t) { return {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

std::u16string fromUtf8(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<uint8_t>(s[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = c << 6 | (static_cast<uint8_t>(s[i]) & 0x3F);
    // Above 0xFFFF a character takes a surrogate pair: 0x1F600 becomes 0xD83D 0xDE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}
size_t olen(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// A terminated copy that the receiver frees with CoTaskMemFree; null when memory runs out.
LPOLESTR taskString(std::u16string_view s) {
  auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
  p[s.size()] = 0;
  return p;
}
// Call it directly after the failed call, before another one can change errno. Codes not listed
// become STG_E_WRITEFAULT.
HRESULT errnoCode(int e) {
  switch (e) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: case ELOOP: return STG_E_ACCESSDENIED;
    case ENOSPC: case EDQUOT: case EFBIG: return STG_E_MEDIUMFULL;
    case EMFILE: case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return STG_E_WRITEFAULT;
  }
}

// Marks what lies below node but not node itself: Revert keeps its own node in use, while
// DestroyElement and newElement mark the element they remove themselves.
void markReverted(Node& node) {
  for (auto& [k, c] : node.children) {
    c->reverted = true;
    markReverted(*c);
  }
}
// Replaces the contents of to by a copy of from's (the run-time state of to kept).
void assignTree(Node& to, const Node& from) {
  // The copy is made first, so running out of memory leaves to as it was. Its old children leave
  // the tree but live on while open objects hold them.
  auto c = cloneTree(from);
  to.children = std::move(c->children);
  to.clsid = from.clsid;
  to.stateBits = from.stateBits;
  to.ctime = from.ctime;
  to.mtime = from.mtime;
}

// pwrite may take fewer bytes than asked, so the rest is written from the new offset; an
// interrupted call is repeated.
bool writeAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t w = pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// The file of a root storage.
struct RootFile {
  // Also carries the share locks: closing the descriptor gives them up.
  int fd = -1;
  std::string path;  // empty for a temporary document
  Share share;
  ~RootFile() {
    if (fd >= 0) close(fd);
  }

  // Writes the bytes: a temporary document in place, a named one to a new file in the same
  // folder that then replaces the old by one rename.
  HRESULT write(const Bytes& bytes) {
    if (path.empty()) {
      // Cut to zero first, so that a shorter document leaves no old bytes behind.
      if (ftruncate(fd, 0) != 0 || !writeAll(fd, bytes)) return errnoCode(errno);
      return S_OK;
    }
    size_t slash = path.rfind('/');
    // The new file must be in the same folder because rename cannot cross file systems.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device rd;
    std::string tmp;
    int nfd = -1;
    // O_EXCL makes open fail when the name is taken, and a new random suffix is tried, up to 16
    // times. Another error ends the search at once, with errno kept for the return below.
    for (int attempt = 0; attempt < 16 && nfd < 0; ++attempt) {
      char suffix[20];
      std::snprintf(suffix, sizeof suffix, ".%08x", rd());
      tmp = dir + "/.~" + base + suffix;
      nfd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (nfd < 0 && errno != EEXIST) break;
    }
    if (nfd < 0) return errnoCode(errno);
    struct stat st {};
    // The new file takes over the permissions of the one it replaces. On the first write of a
    // created document there is no fd, and 0666 less the umask stands.
    if (fd >= 0 && fstat(fd, &st) == 0) fchmod(nfd, st.st_mode & 07777);
    HRESULT hr = S_OK;
    // The bytes must be on disk before the rename; otherwise a crash could leave the name pointing
    // to an incomplete file.
    if (!writeAll(nfd, bytes) || fsync(nfd) != 0) hr = errnoCode(errno);
    // The new file is locked before it gets the name, so no other opener finds it there unlocked.
    if (SUCCEEDED(hr)) hr = shareLock(nfd, share);
    if (SUCCEEDED(hr) && rename(tmp.c_str(), path.c_str()) != 0) hr = errnoCode(errno);
    // Up to the rename the old file, its descriptor and its locks are untouched, so a failed
    // Commit can be tried again.
    if (FAILED(hr)) {
      unlink(tmp.c_str());
      close(nfd);
      return hr;
    }
    // Syncing the folder makes the rename itself last through a crash. Its result is not reported,
    // as the new file is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    // The old descriptor goes last, so its locks hold until the replacement is done.
    if (fd >= 0) close(fd);
    fd = nfd;
    return S_OK;
  }
};

// Takes regular files only; a folder or a pipe gives false. If the file ends before the size fstat
// gave, out is cut to the bytes read.
bool readFile(int fd, Bytes* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t r = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out->resize(done);
  return true;
}

// Covers the access value, which is compared as a whole because STGM_READ is 0 and cannot be
// tested as a bit.
constexpr DWORD kAccessMask = 0x3;

class Storage;

// A position over one Node of the parent's working tree. Writes change the node at once, so the
// parent and its enumerators see them, but they reach the file only when the transacted storages
// above, the root last, are committed.
class Stream final : public IStream, public com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  Stream(Storage* parent, std::shared_ptr<Node> node, DWORD mode);
  ~Stream() override;
  VORN_COM_INTERFACES(Stream, com::entry<IStream>(this, IID_IStream),
                      com::entry<ISequentialStream>(this, IID_ISequentialStream))

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const Bytes& d = *node_->data;
    // At or past the end this gives zero bytes and still S_OK. With 10 bytes, position 8 and cb 4,
    // two bytes are read.
    size_t n = pos_ >= d.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(cb, d.size() - pos_));
    if (n) std::memcpy(pv, d.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!writable()) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Keeps a stream below 4 GiB. The sum cannot wrap, since Seek holds the position to INT64_MAX
    // at most.
    if (pos_ + cb > UINT32_MAX) return STG_E_MEDIUMFULL;
    try {
      // The bytes may be shared with the committed tree or a snapshot; writing without this call
      // would change those too.
      Bytes& d = node_->mutableData();
      // After a Seek past the end the gap is filled with zeros: 10 bytes, position 20 and cb 5
      // give 25 bytes, with 10 to 19 zero.
      if (d.size() < pos_ + cb) d.resize(static_cast<size_t>(pos_ + cb), 0);
      if (cb) std::memcpy(d.data() + pos_, pv, cb);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(node_->data->size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Tests before adding, so the signed sum cannot overflow. From base 10 a move of -11 is
    // refused, one of -10 gives 0.
    if ((move.QuadPart < 0 && base + move.QuadPart < 0) || (move.QuadPart > 0 && move.QuadPart > INT64_MAX - base))
      return STG_E_INVALIDFUNCTION;
    // A position past the end is allowed and changes no bytes until something is written there.
    pos_ = static_cast<uint64_t>(base + move.QuadPart);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!writable()) return STG_E_ACCESSDENIED;
    if (size.QuadPart > UINT32_MAX) return STG_E_MEDIUMFULL;
    try {
      // Growth is filled with zeros. The position is not moved, even when it now lies past the
      // end.
      node_->mutableData().resize(static_cast<size_t>(size.QuadPart), 0);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                   ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!to) return STG_E_INVALIDPOINTER;
    std::shared_ptr<Bytes> d = node_->data;  // held: the target may be this stream
    uint64_t n = pos_ >= d->size() ? 0 : std::min<uint64_t>(cb.QuadPart, d->size() - pos_);
    uint64_t done = 0, written = 0;
    HRESULT hr = S_OK;
    while (done < n && SUCCEEDED(hr)) {
      // Write takes a ULONG count while cb has 64 bits, so the copy goes in pieces of at most 1
      // MiB.
      ULONG chunk = static_cast<ULONG>(std::min<uint64_t>(n - done, 1u << 20)), w = 0;
      hr = to->Write(d->data() + pos_ + done, chunk, &w);
      done += chunk;
      written += w;
    }
    pos_ += done;
    if (pcbRead) pcbRead->QuadPart = done;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
    if (flags & ~0xFu) return STG_E_INVALIDFLAG;
    // Streams cannot be opened transacted and hold nothing back, so there is nothing left to write
    // here.
    return usable();
  }
  HRESULT STDMETHODCALLTYPE Revert() override { return usable(); }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    std::memset(st, 0, sizeof *st);
    // The structure is cleared first, so pwcsName is null when no name is asked for.
    if (flag != STATFLAG_NONAME && !(st->pwcsName = taskString(node_->name))) return STG_E_INSUFFICIENTMEMORY;
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = node_->data->size();
    st->grfMode = mode_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Defined after Storage, whose reverted() it calls.
  HRESULT usable() const;
  bool writable() const { return (mode_ & kAccessMask) != STGM_READ; }

  Storage* parent_;
  std::shared_ptr<Node> node_;
  DWORD mode_;
  uint64_t pos_ = 0;
};

// The values of one element, copied so that an enumerator does not depend on the nodes.
struct EnumItem {
  std::u16string name;
  DWORD type;
  uint64_t size, ctime, mtime;
  CLSID clsid;
  DWORD stateBits;
};

// Walks a finished list. Clones share the list, which is not changed after EnumElements fills it,
// and keep a position each.
class Enum final : public IEnumSTATSTG, public com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  Enum(std::shared_ptr<std::vector<EnumItem>> items, size_t at)
      : ObjectRoot(&gModule), items_(std::move(items)), at_(at) {}
  VORN_COM_INTERFACES(Enum, com::entry<IEnumSTATSTG>(this, IID_IEnumSTATSTG))
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, STATSTG* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out) return STG_E_INVALIDPOINTER;
    // Without fetched the caller could not tell how many of several items are filled in, so it may
    // be null only for a single one.
    if (celt > 1 && !fetched) return STG_E_INVALIDPARAMETER;
    ULONG n = 0;
    for (; n < celt && at_ < items_->size(); ++n, ++at_) {
      const EnumItem& it = (*items_)[at_];
      STATSTG& st = out[n];
      std::memset(&st, 0, sizeof st);
      st.pwcsName = taskString(it.name);
      st.type = it.type;
      st.cbSize.QuadPart = it.size;
      st.ctime = toFileTime(it.ctime);
      st.mtime = toFileTime(it.mtime);
      st.clsid = it.clsid;
      st.grfStateBits = it.stateBits;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    // at_ does not go past the size, so the difference cannot wrap; a Skip beyond the end stops
    // there with S_FALSE.
    size_t left = items_->size() - at_;
    at_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumSTATSTG** pp) override {
    return com::createInstance<Enum>(nullptr, IID_IEnumSTATSTG, reinterpret_cast<void**>(pp), items_, at_);
  }

 private:
  std::shared_ptr<std::vector<EnumItem>> items_;
  size_t at_;
};

// Works on node_ and commits to elem_. In a transacted storage node_ is a copy of elem_; in a
// direct one they are the same node, so changes show in the parent at once. For a root, elem_ is
// the state last committed, to which Revert returns.
class Storage final : public IStorage, public com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  // A root (file given) or a sub-storage of parent on element elem.
  Storage(Storage* parent, std::shared_ptr<RootFile> file, std::shared_ptr<Node> elem, DWORD mode)
      : ObjectRoot(&gModule), parent_(parent), file_(std::move(file)), elem_(std::move(elem)), mode_(mode) {
    // Children call into the parent for reverted() and writable(), so they keep it alive even
    // after the client has released it.
    if (parent_) parent_->AddRef();
    // Counted on the element in the parent's tree, not on the copy: existing() and newElement()
    // look there to refuse an element in use.
    ++elem_->opens;
    transacted_ = (mode & STGM_TRANSACTED) != 0;
    // The copy shares the stream bytes until one side writes, so opening a large document
    // transacted does not double it.
    node_ = transacted_ ? cloneTree(*elem_) : elem_;
    node_->name = elem_->name;
  }
  ~Storage() override {
    --elem_->opens;
    if (parent_) parent_->Release();
  }
  VORN_COM_INTERFACES(Storage, com::entry<IStorage>(this, IID_IStorage))

  bool reverted() const { return elem_->reverted || (parent_ && parent_->reverted()); }
  // Goes up to the root, so nothing below a read-only storage can be changed, whatever mode the
  // child was opened with.
  bool writable() const { return (mode_ & kAccessMask) != STGM_READ && (!parent_ || parent_->writable()); }
  HRESULT usable() const { return reverted() ? STG_E_REVERTED : S_OK; }

  HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    // STGM_SHARE_EXCLUSIVE is required and writing must be asked for: 0x12 and 0x1012 pass, 0x10
    // does not.
    if (mode & ~(kAccessMask | STGM_SHARE_EXCLUSIVE | STGM_CREATE) || !(mode & STGM_SHARE_EXCLUSIVE) ||
        (mode & kAccessMask) == STGM_READ || (mode & kAccessMask) == 3)
      return STG_E_INVALIDFLAG;
    std::shared_ptr<Node> n;
    if (HRESULT hr = newElement(name, mode, false, &n); FAILED(hr)) return hr;
    return com::createInstance<Stream>(nullptr, IID_IStream, reinterpret_cast<void**>(pp), this, n, mode);
  }
  HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    // Unlike creation, opening allows plain reading (0x10) and refuses STGM_CREATE.
    if (mode & ~(kAccessMask | STGM_SHARE_EXCLUSIVE) || !(mode & STGM_SHARE_EXCLUSIVE) || (mode & kAccessMask) == 3)
      return STG_E_INVALIDFLAG;
    std::shared_ptr<Node> n;
    if (HRESULT hr = existing(name, mode, false, &n); FAILED(hr)) return hr;
    return com::createInstance<Stream>(nullptr, IID_IStream, reinterpret_cast<void**>(pp), this, n, mode);
  }
  HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    if (mode & ~(kAccessMask | STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_TRANSACTED) ||
        !(mode & STGM_SHARE_EXCLUSIVE) || (mode & kAccessMask) == STGM_READ || (mode & kAccessMask) == 3)
      return STG_E_INVALIDFLAG;
    std::shared_ptr<Node> n;
    if (HRESULT hr = newElement(name, mode, true, &n); FAILED(hr)) return hr;
    return com::createInstance<Storage>(nullptr, IID_IStorage, reinterpret_cast<void**>(pp), this, file_, n, mode);
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD,
                                        IStorage** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    if (priority || exclude) return STG_E_INVALIDFUNCTION;
    if (mode & ~(kAccessMask | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED) || !(mode & STGM_SHARE_EXCLUSIVE) ||
        (mode & kAccessMask) == 3)
      return STG_E_INVALIDFLAG;
    std::shared_ptr<Node> n;
    if (HRESULT hr = existing(name, mode, true, &n); FAILED(hr)) return hr;
    return com::createInstance<Storage>(nullptr, IID_IStorage, reinterpret_cast<void**>(pp), this, file_, n, mode);
  }
  HRESULT STDMETHODCALLTYPE CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                                   IStorage* dest) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (ciidExclude && !rgiidExclude) return STG_E_INVALIDPOINTER;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    bool skipStreams = false, skipStorages = false;
    // Excluding IID_IStream leaves out the streams, IID_IStorage the sub-storages; other ids have
    // no effect.
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) skipStreams = true;
      if (rgiidExclude[i] == IID_IStorage) skipStorages = true;
    }
    std::vector<std::u16string> excluded;
    // The list ends with a null pointer. The names are turned into keys, so that they match
    // whatever their case.
    for (SNB s = snbExclude; s && *s; ++s) excluded.push_back(upperName(*s));
    auto snapshot = cloneTree(*node_);  // the source as it is now, even when dest lies inside it
    return copyTree(*snapshot, dest, skipStreams, skipStorages, excluded);
  }
  HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
    if (flags & ~0xFu) return STG_E_INVALIDFLAG;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    // A direct storage has already made its changes in the parent's tree.
    if (!transacted_) return S_OK;
    if (!writable()) return S_OK;  // nothing can have changed
    try {
      if (parent_) {
        // Stops at the parent's working tree. The file stays as it is until the root is committed
        // as well.
        assignTree(*elem_, *node_);
        return S_OK;
      }
      node_->mtime = fileTimeNow();
      // The whole file is built in memory first, so running out of memory here happens before the
      // disk is touched.
      Bytes bytes = writeCompoundFile(*node_);
      if (HRESULT hr = file_->write(bytes); FAILED(hr)) return hr;
      // Taken over only after the write has succeeded, so that elem_ does not run ahead of the
      // file and Revert does not restore a state that was never saved.
      assignTree(*elem_, *node_);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Revert() override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!transacted_) return S_OK;
    // Must come before assignTree, which takes the old nodes out of the tree. Objects still open
    // on them find the mark and answer STG_E_REVERTED.
    markReverted(*node_);
    assignTree(*node_, *elem_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** pp) override {
    if (!pp) return STG_E_INVALIDPOINTER;
    *pp = nullptr;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    auto items = std::make_shared<std::vector<EnumItem>>();
    // The order is that of the upper-case keys, not the order of siblings in the file. Storages
    // report a size of 0.
    for (const auto& [k, c] : node_->children)
      items->push_back({c->name, c->storage ? STGTY_STORAGE : STGTY_STREAM, c->storage ? 0 : c->data->size(),
                        c->ctime, c->mtime, c->clsid, c->stateBits});
    return com::createInstance<Enum>(nullptr, IID_IEnumSTATSTG, reinterpret_cast<void**>(pp), items, size_t{0});
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR* name) override {
    if (!name) return STG_E_INVALIDPOINTER;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!writable()) return STG_E_ACCESSDENIED;
    // The name is not checked for validity here; an invalid one is simply not found.
    auto it = node_->children.find(upperName(std::u16string_view(name, olen(name))));
    if (it == node_->children.end()) return STG_E_FILENOTFOUND;
    // Open objects keep the removed node alive, so the mark is what tells them that it is gone. It
    // is set before erase, which may free the node.
    it->second->reverted = true;
    markReverted(*it->second);
    node_->children.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR*, const OLECHAR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*,
                                            const FILETIME*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) override {
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!writable()) return STG_E_ACCESSDENIED;
    node_->clsid = clsid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    std::memset(st, 0, sizeof *st);
    if (flag != STATFLAG_NONAME) {
      // The root reports its file path, which is empty for a temporary document; a sub-storage
      // reports its element name.
      std::u16string name = parent_ ? node_->name : fromUtf8(file_->path);
      if (!(st->pwcsName = taskString(name))) return STG_E_INSUFFICIENTMEMORY;
    }
    st->type = STGTY_STORAGE;
    st->ctime = toFileTime(node_->ctime);
    st->mtime = toFileTime(node_->mtime);
    st->grfMode = mode_;
    st->clsid = node_->clsid;
    st->grfStateBits = node_->stateBits;
    return S_OK;
  }

 private:
  // Copies the name out, so that the later steps do not use the caller's pointer.
  static HRESULT checkName(const OLECHAR* name, std::u16string* out) {
    if (!name) return STG_E_INVALIDPOINTER;
    std::u16string_view v(name, olen(name));
    if (!validName(v)) return STG_E_INVALIDNAME;
    *out = std::u16string(v);
    return S_OK;
  }
  // Adds an empty element to the working tree for CreateStream and CreateStorage. With STGM_CREATE
  // an existing one of the same name is replaced, be it a stream or a storage, unless it is open.
  HRESULT newElement(const OLECHAR* name, DWORD mode, bool storage, std::shared_ptr<Node>* out) {
    std::u16string n;
    if (HRESULT hr = checkName(name, &n); FAILED(hr)) return hr;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if (!writable()) return STG_E_ACCESSDENIED;
    if ((mode & kAccessMask) == STGM_READ) return STG_E_INVALIDFLAG;
    std::u16string key = upperName(n);
    auto it = node_->children.find(key);
    if (it != node_->children.end()) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      if (it->second->opens) return STG_E_ACCESSDENIED;
      // Open objects deeper inside the replaced storage learn from the marks that their elements
      // are gone.
      it->second->reverted = true;
      markReverted(*it->second);
      node_->children.erase(it);
    }
    auto node = std::make_shared<Node>();
    node->name = n;
    node->storage = storage;
    // Streams get no times; the writer stores none for them.
    if (storage) node->ctime = node->mtime = fileTimeNow();
    node_->children.emplace(key, node);
    *out = node;
    return S_OK;
  }
  // Finds an element to open. One of the other kind counts as not found, which copyTree relies on
  // to tell a stream from a storage.
  HRESULT existing(const OLECHAR* name, DWORD mode, bool storage, std::shared_ptr<Node>* out) {
    std::u16string n;
    if (HRESULT hr = checkName(name, &n); FAILED(hr)) return hr;
    if (HRESULT hr = usable(); FAILED(hr)) return hr;
    if ((mode & kAccessMask) != STGM_READ && !writable()) return STG_E_ACCESSDENIED;
    auto it = node_->children.find(upperName(n));
    if (it == node_->children.end() || it->second->storage != storage) return STG_E_FILENOTFOUND;
    // An element can be open once at a time; opens falls back to 0 when the object is destroyed.
    if (it->second->opens) return STG_E_ACCESSDENIED;
    *out = it->second;
    return S_OK;
  }
  // Writes through the public interface, so dest may be an implementation other than Storage. A
  // failure part way leaves in dest what was copied so far.
  static HRESULT copyTree(const Node& from, IStorage* dest, bool skipStreams, bool skipStorages,
                          const std::vector<std::u16string>& excluded) {
    // A source without a class leaves the class of dest alone.
    if (!(from.clsid == GUID_NULL)) {
      if (HRESULT hr = dest->SetClass(from.clsid); FAILED(hr)) return hr;
    }
    for (const auto& [key, c] : from.children) {
      if (std::find(excluded.begin(), excluded.end(), key) != excluded.end()) continue;
      const DWORD rw = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
      if (c->storage) {
        if (skipStorages) continue;
        IStorage* sub = nullptr;
        HRESULT hr = dest->CreateStorage(c->name.c_str(), rw, 0, 0, &sub);
        // An existing storage is opened and merged into. If the name belongs to a stream,
        // OpenStorage answers STG_E_FILENOTFOUND and the next line replaces the stream by a
        // storage.
        if (hr == STG_E_FILEALREADYEXISTS) hr = dest->OpenStorage(c->name.c_str(), nullptr, rw, nullptr, 0, &sub);
        if (hr == STG_E_FILENOTFOUND) hr = dest->CreateStorage(c->name.c_str(), rw | STGM_CREATE, 0, 0, &sub);
        if (FAILED(hr)) return hr;
        // No exclusions are passed down: they apply to the direct children of the source.
        hr = copyTree(*c, sub, false, false, {});
        sub->Release();
        if (FAILED(hr)) return hr;
      } else {
        if (skipStreams) continue;
        IStream* s = nullptr;
        // STGM_CREATE puts an empty stream in place of the old one, so no bytes of a longer one
        // remain.
        if (HRESULT hr = dest->CreateStream(c->name.c_str(), rw | STGM_CREATE, 0, 0, &s); FAILED(hr)) return hr;
        const Bytes& d = *c->data;
        HRESULT hr = S_OK;
        for (size_t at = 0; at < d.size() && SUCCEEDED(hr); at += 1u << 20) {
          ULONG chunk = static_cast<ULONG>(std::min<size_t>(d.size() - at, 1u << 20));
          hr = s->Write(d.data() + at, chunk, nullptr);
        }
        s->Release();
        if (FAILED(hr)) return hr;
      }
    }
    return S_OK;
  }

  // Null for a root. Not a smart pointer: the constructor adds the reference and the destructor
  // releases it.
  Storage* parent_;
  std::shared_ptr<RootFile> file_;
  std::shared_ptr<Node> elem_;  // the element in the parent's tree (a root: the committed tree)
  std::shared_ptr<Node> node_;  // what this storage reads and writes
  DWORD mode_;
  bool transacted_ = false;
};

Stream::Stream(Storage* parent, std::shared_ptr<Node> node, DWORD mode)
    : ObjectRoot(&gModule), parent_(parent), node_(std::move(node)), mode_(mode) {
  // The stream needs its parent for usable(), so it holds a reference for as long as it lives.
  parent_->AddRef();
  ++node_->opens;
}
Stream::~Stream() {
  // Frees the element for the next opening. This comes before the Release, which may destroy the
  // parent.
  --node_->opens;
  parent_->Release();
}
// Two ways to become invalid: the element itself was removed or replaced, or a storage further up
// was reverted or removed.
HRESULT Stream::usable() const { return node_->reverted || parent_->reverted() ? STG_E_REVERTED : S_OK; }

// A null parent marks the storage as a root. tree becomes its committed state, so it must match
// what a later Revert should return to.
HRESULT makeRoot(std::shared_ptr<RootFile> file, std::shared_ptr<Node> tree, DWORD mode, IStorage** pp) {
  return com::createInstance<Storage>(nullptr, IID_IStorage, reinterpret_cast<void**>(pp), nullptr, std::move(file),
                                      std::move(tree), mode);
}

}  // namespace
}  // namespace vorn::stg

namespace win {

using namespace vorn::stg;

HRESULT StgCreateDocfile(const OLECHAR* name, DWORD mode, DWORD, IStorage** pp) {
  if (!pp) return STG_E_INVALIDPOINTER;
  *pp = nullptr;
  constexpr DWORD kTemp = STGM_DELETEONRELEASE | STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  constexpr DWORD kNamed = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  // The mode must match as a whole, and the presence of a name decides which one is expected:
  // 0x11012 with a name, 0x4011012 without.
  if (mode != (name ? kNamed : kTemp)) return STG_E_INVALIDFLAG;
  auto file = std::make_shared<RootFile>();
  // Writes and denies others both reading and writing. Write() puts these locks on each new file
  // of a named document; a temporary one takes none, having no name to be opened by.
  file->share = {true, true, true};
  auto tree = std::make_shared<Node>();
  tree->ctime = tree->mtime = fileTimeNow();
  if (!name) {
    std::string dir = vorn::tempDir();
    if (dir.empty()) return STG_E_ACCESSDENIED;
    // O_TMPFILE creates a file without a name, and O_EXCL keeps it from being given one later.
    file->fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (file->fd < 0) {
      // No unnamed files in this file system: a private name, removed at once.
      std::string tmpl = dir + "~vstgXXXXXX";
      // mkostemp fills in the X characters in place, so unlink below removes the name really used.
      file->fd = mkostemp(tmpl.data(), O_CLOEXEC);
      if (file->fd < 0) return errnoCode(errno);
      unlink(tmpl.c_str());
    }
  } else {
    file->path = vorn::com::toU8(name);
    if (file->path.empty()) return STG_E_INVALIDNAME;
    // Refused while another opener holds the file.
    int old = open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (old >= 0) {
      // Openers hold kRead whatever else they do, so this one byte tells whether the file is in
      // use.
      bool busy = lockHeld(old, kRead);
      close(old);
      if (busy) return STG_E_SHAREVIOLATION;
    }
    try {
      // An empty document is written at once, so the file exists and is locked before the caller
      // gets the storage. A temporary file stays empty until the first Commit.
      if (HRESULT hr = file->write(writeCompoundFile(*tree)); FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }
  return makeRoot(file, tree, mode, pp);
}

HRESULT StgOpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD, IStorage** pp) {
  if (!pp) return STG_E_INVALIDPOINTER;
  *pp = nullptr;
  if (!name) return STG_E_INVALIDNAME;
  if (priority || exclude) return STG_E_INVALIDFUNCTION;
  constexpr DWORD kBase = STGM_TRANSACTED | STGM_SHARE_DENY_WRITE;
  if (mode != (kBase | STGM_READWRITE) && mode != (kBase | STGM_READ)) return STG_E_INVALIDFLAG;
  bool write = (mode & STGM_READWRITE) != 0;
  auto file = std::make_shared<RootFile>();
  file->path = vorn::com::toU8(name);
  if (file->path.empty()) return STG_E_INVALIDNAME;
  // Others may read but not write. A second opener also denies writing, so it is refused while
  // this one can write.
  file->share = {write, false, true};
  // O_NONBLOCK keeps open from waiting on a pipe; readFile then refuses it as not a regular file.
  file->fd = open(file->path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) return errnoCode(errno);
  // The locks are taken before the bytes are read, so a writer that respects them cannot come in
  // between. On this and later errors the RootFile closes the descriptor and so drops them.
  if (HRESULT hr = shareLock(file->fd, file->share); FAILED(hr)) return hr;
  std::shared_ptr<Node> tree;
  try {
    Bytes bytes;
    if (!readFile(file->fd, &bytes)) return STG_E_ACCESSDENIED;
    if (HRESULT hr = readCompoundFile(bytes.data(), bytes.size(), &tree); FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return makeRoot(file, tree, mode, pp);
}

// Looks at the first 8 bytes alone, so a damaged compound file still gives S_OK. A file shorter
// than that gives S_FALSE.
HRESULT StgIsStorageFile(const OLECHAR* name) {
  if (!name) return STG_E_INVALIDNAME;
  std::string path = vorn::com::toU8(name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoCode(errno);
  uint8_t sig[8] = {};
  ssize_t n = pread(fd, sig, sizeof sig, 0);
  close(fd);
  static constexpr uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return n == 8 && std::memcmp(sig, kSig, 8) == 0 ? S_OK : S_FALSE;
}

HRESULT WriteClassStg(IStorage* stg, REFCLSID clsid) {
  if (!stg) return E_INVALIDARG;
  return stg->SetClass(clsid);
}

HRESULT ReadClassStg(IStorage* stg, CLSID* clsid) {
  if (!stg || !clsid) return E_INVALIDARG;
  STATSTG st;
  // Without the name there is nothing to free afterwards.
  HRESULT hr = stg->Stat(&st, STATFLAG_NONAME);
  *clsid = SUCCEEDED(hr) ? st.clsid : GUID_NULL;
  return hr;
}

}  // namespace win
