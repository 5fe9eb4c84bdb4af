// The registry calls: keys as handles, the merged classes view, and the hive store (cached reads,
// locked re-read and renamed rewrites).
#include "win/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry_internal.h"
#include "win/handles.h"
#include "win/paths.h"

namespace {

using namespace win;
using vorn::reg::Node;
using vorn::reg::Value;

// Handle kind of open keys (listed in win/handles.h).
constexpr vorn::HandleKind kKeyKind = vorn::userHandleKind(46);

enum class Hive { Machine, User };
enum class View { Machine, User, Classes };

// Rights that change the key or its hive.
constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                 kGenericAll = 0x10000000u;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE | REG_WRITE_DAC | REG_WRITE_OWNER;

struct Key {
  View view;
  std::vector<std::string> path;  // below the view's root
  REGSAM access;
};

// ---- hive files ------------------------------------------------------------------------------

std::string hivePath(Hive h) { return h == Hive::Machine ? vorn::registryMachineHive() : vorn::registryUserHive(); }

// The last text read or written of each hive file and its tree: a file read again is parsed only
// when its bytes changed (no file times, which may not change between two quick writes).
struct CacheEntry {
  std::string text;
  std::shared_ptr<const Node> root;
};

std::mutex& cacheLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, CacheEntry>& cache() {
  static auto* c = new std::map<std::string, CacheEntry>;
  return *c;
}

LONG errnoResult(int e) { return e == EACCES || e == EPERM || e == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTREAD; }

// Reads the hive from an open descriptor (the parsed tree from the cache while the bytes are the same).
LONG readFd(const std::string& path, int fd, std::shared_ptr<const Node>* out) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoResult(errno);
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  {
    std::lock_guard<std::mutex> g(cacheLock());
    auto it = cache().find(path);
    if (it != cache().end() && it->second.text == text) {
      *out = it->second.root;
      return ERROR_SUCCESS;
    }
  }
  std::shared_ptr<const Node> root = vorn::reg::parse(text);
  if (!root) return ERROR_BADDB;
  std::lock_guard<std::mutex> g(cacheLock());
  cache()[path] = {std::move(text), root};
  *out = std::move(root);
  return ERROR_SUCCESS;
}

// The hive as it is now; a missing file is an empty hive.
LONG loadHive(Hive h, std::shared_ptr<const Node>* out) {
  const std::string path = hivePath(h);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *out = std::make_shared<const Node>();
      return ERROR_SUCCESS;
    }
    return errnoResult(errno);
  }
  const LONG r = readFd(path, fd, out);
  ::close(fd);
  return r;
}

bool envReadOnly() {
  const char* v = std::getenv("VORN_REGISTRY_READONLY");
  return v && std::strcmp(v, "1") == 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Whether the calling thread may write path, by its effective ids and capabilities.
bool mayWrite(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Whether the process may rewrite the hive: the file and its folder (the rename), or the folder
// while the file is missing.
bool hiveWritable(Hive h) {
  if (h == Hive::Machine && envReadOnly()) return false;
  const std::string path = hivePath(h);
  const std::string dir = folderOf(path);
  if (::access(path.c_str(), F_OK) == 0) return mayWrite(path) && mayWrite(dir);
  if (::access(dir.c_str(), F_OK) != 0) return true;  // made at the first write
  return mayWrite(dir);
}

std::mutex& writeLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Changes the hive: under the process's lock and the lock file beside the hive, re-reads the file,
// lets change edit a copy of the tree (it returns ERROR_SUCCESS when the tree changed, or its
// result, which is then passed back without a write; *changed tells it the tree did change), and
// renames a complete new file over the old one.
LONG modifyHive(Hive h, const std::function<LONG(Node&, bool*)>& change) {
  if (!hiveWritable(h)) return ERROR_ACCESS_DENIED;
  const std::string path = hivePath(h);
  const std::string dir = folderOf(path);
  std::error_code ec;
  if (::access(dir.c_str(), F_OK) != 0) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  std::lock_guard<std::mutex> g(writeLock());
  const int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, h == Hive::Machine ? 0644 : 0600);
  if (lockFd < 0) return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  LONG result;
  std::shared_ptr<const Node> now;
  mode_t mode = h == Hive::Machine ? 0644 : 0600;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) mode = st.st_mode & 07777;
    result = readFd(path, fd, &now);
    ::close(fd);
  } else if (errno == ENOENT) {
    now = std::make_shared<const Node>();
    result = ERROR_SUCCESS;
  } else {
    result = errnoResult(errno);
  }
  if (result == ERROR_SUCCESS) {
    auto edited = std::make_shared<Node>(*now);
    bool changed = false;
    result = change(*edited, &changed);
    if (result == ERROR_SUCCESS && changed) {
      const std::string text = vorn::reg::serialize(*edited);
      std::string tmp = path + ".new-XXXXXX";
      const int out = ::mkstemp(tmp.data());
      if (out < 0) {
        result = errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
      } else {
        const bool ok = ::fchmod(out, mode) == 0 && writeAll(out, text) && ::fsync(out) == 0;
        ::close(out);
        if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
          std::lock_guard<std::mutex> cg(cacheLock());
          cache()[path] = {text, std::shared_ptr<const Node>(std::move(edited))};
        } else {
          ::unlink(tmp.c_str());
          result = ERROR_CANTWRITE;
        }
      }
    }
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return result;
}

// ---- keys ------------------------------------------------------------------------------------

const std::vector<std::string>& classesPrefix() {
  static const auto* p = new std::vector<std::string>{"Software", "Classes"};
  return *p;
}

bool isPredefined(HKEY k) { return k == HKEY_CLASSES_ROOT || k == HKEY_CURRENT_USER || k == HKEY_LOCAL_MACHINE; }

std::mutex& keysLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<HKEY, Key>& overrides() {  // under keysLock
  static auto* m = new std::map<HKEY, Key>;
  return *m;
}

// The key a handle names, as a copy.
std::optional<Key> resolve(HKEY k) {
  std::lock_guard<std::mutex> g(keysLock());
  if (isPredefined(k)) {
    auto it = overrides().find(k);
    if (it != overrides().end()) return it->second;
    const View v = k == HKEY_CLASSES_ROOT ? View::Classes : k == HKEY_CURRENT_USER ? View::User : View::Machine;
    return Key{v, {}, KEY_ALL_ACCESS};
  }
  if (Key* p = vorn::handleGet<Key>(k, kKeyKind)) return *p;
  return std::nullopt;
}

LONG newHandle(Key key, HKEY* out) {
  auto owned = std::make_unique<Key>(std::move(key));
  std::lock_guard<std::mutex> g(keysLock());
  for (;;) {
    const uint32_t h = vorn::handleRegister(owned.get(), kKeyKind);
    if (h == 0) return ERROR_OUTOFMEMORY;
    if (!isPredefined(h)) {
      owned.release();
      *out = h;
      return ERROR_SUCCESS;
    }
    vorn::handleRelease(h);  // the counter has reached a predefined key's value: take the next
  }
}

const Node* walk(const Node* n, const std::vector<std::string>& prefix, const std::vector<std::string>& path,
                 size_t count = SIZE_MAX) {
  for (const auto& p : prefix) {
    if (!n) return nullptr;
    n = n->child(p);
  }
  for (size_t i = 0; i < path.size() && i < count && n; ++i) n = n->child(path[i]);
  return n;
}

// How many leading components of path exist below prefix.
size_t depthFound(const Node* n, const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  n = walk(n, prefix, {});
  if (!n) return 0;
  size_t d = 0;
  for (; d < path.size(); ++d) {
    n = n->child(path[d]);
    if (!n) break;
  }
  return d;
}

// What a key sees: for the machine and user views one node; for the classes view the user's and
// the machine's node (either may be missing).
struct Snapshot {
  std::shared_ptr<const Node> machine, user;
  const Node* mine = nullptr;    // the machine or user view's node, or the classes view's user node
  const Node* theirs = nullptr;  // the classes view's machine node
  bool classesRoot = false;
  bool exists() const { return mine || theirs; }
  // The node whose values the key shows (the classes root's are the machine's).
  const Node* values() const { return mine && !classesRoot ? mine : theirs; }
};

LONG snapshot(const Key& k, const std::vector<std::string>& path, Snapshot* s) {
  LONG r;
  if (k.view != View::User)
    if ((r = loadHive(Hive::Machine, &s->machine)) != ERROR_SUCCESS) return r;
  if (k.view != View::Machine)
    if ((r = loadHive(Hive::User, &s->user)) != ERROR_SUCCESS) return r;
  switch (k.view) {
    case View::Machine:
      s->mine = walk(s->machine.get(), {}, path);
      break;
    case View::User:
      s->mine = walk(s->user.get(), {}, path);
      break;
    case View::Classes: {
      static const Node empty;
      s->mine = walk(s->user.get(), classesPrefix(), path);
      s->theirs = walk(s->machine.get(), classesPrefix(), path);
      s->classesRoot = path.empty();
      if (path.empty() && !s->theirs) s->theirs = &empty;  // the root is always there
      break;
    }
  }
  return ERROR_SUCCESS;
}

// The hive and full path a write to the key at path goes to (the classes view: the user's when
// the key is there).
std::pair<Hive, std::vector<std::string>> writeTarget(const Key& k, const std::vector<std::string>& path,
                                                      bool userHasIt) {
  if (k.view == View::Machine) return {Hive::Machine, path};
  if (k.view == View::User) return {Hive::User, path};
  std::vector<std::string> full = classesPrefix();
  full.insert(full.end(), path.begin(), path.end());
  return {userHasIt ? Hive::User : Hive::Machine, full};
}

Node* walkMutable(Node& root, const std::vector<std::string>& path) {
  Node* n = &root;
  for (const auto& p : path) {
    n = n->child(p);
    if (!n) return nullptr;
  }
  return n;
}

// Splits a subkey text at '\' (empty parts are passed over). leadingSlash tells whether it began with one.
LONG splitPath(const char* text, std::vector<std::string>* parts, bool* leadingSlash = nullptr) {
  if (leadingSlash) *leadingSlash = text && text[0] == '\\';
  if (!text) return ERROR_SUCCESS;
  std::string part;
  for (const char* p = text;; ++p) {
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) {
        if (part.size() > vorn::reg::kMaxKeyName) return ERROR_INVALID_PARAMETER;
        parts->push_back(std::move(part));
        part.clear();
      }
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return ERROR_SUCCESS;
}

REGSAM mapGeneric(REGSAM a, bool writable) {
  if (a & REG_MAXIMUM_ALLOWED) a = (a & ~REG_MAXIMUM_ALLOWED) | (writable ? KEY_ALL_ACCESS : KEY_READ);
  if (a & kGenericRead) a = (a & ~kGenericRead) | KEY_READ;
  if (a & kGenericWrite) a = (a & ~kGenericWrite) | KEY_WRITE;
  if (a & kGenericExecute) a = (a & ~kGenericExecute) | KEY_EXECUTE;
  if (a & kGenericAll) a = (a & ~kGenericAll) | KEY_ALL_ACCESS;
  return a;
}

// Opens (create: makes) the subkey of key named by text.
LONG openKey(HKEY key, const char* text, REGSAM access, bool create, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  const std::optional<Key> base = resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  std::vector<std::string> rel;
  bool leading = false;
  if (LONG r = splitPath(text, &rel, &leading); r != ERROR_SUCCESS) return r;
  if (create && leading) return 161;  // ERROR_BAD_PATHNAME
  Key k{base->view, base->path, 0};
  k.path.insert(k.path.end(), rel.begin(), rel.end());
  const size_t prefix = k.view == View::Classes ? classesPrefix().size() : 0;
  if (k.path.size() + prefix > vorn::reg::kMaxDepth) return ERROR_INVALID_PARAMETER;

  Snapshot s;
  if (LONG r = snapshot(k, k.path, &s); r != ERROR_SUCCESS) return r;
  bool made = false;
  Hive where;
  if (s.exists()) {
    where = k.view == View::User || (k.view == View::Classes && s.mine) ? Hive::User : Hive::Machine;
  } else if (!create) {
    return ERROR_FILE_NOT_FOUND;
  } else {
    // Made below the deepest key that exists; in the classes view in the user's hive when that key is the user's.
    Snapshot parent;
    if (LONG r = snapshot(*base, base->path, &parent); r != ERROR_SUCCESS) return r;
    if (!parent.exists()) return ERROR_KEY_DELETED;
    if (!(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    bool userHasIt = false;
    if (k.view == View::Classes) {
      const size_t du = depthFound(s.user.get(), classesPrefix(), k.path);
      const size_t dm = depthFound(s.machine.get(), classesPrefix(), k.path);
      userHasIt = du > 0 && du >= dm;
    }
    const auto target = writeTarget(k, k.path, userHasIt);
    const Hive hive = target.first;
    const std::vector<std::string>& full = target.second;
    where = hive;
    LONG r = modifyHive(hive, [&](Node& root, bool* changed) {
      Node* n = &root;
      for (const auto& p : full) {
        bool c = false;
        n = n->makeChild(p, &c);
        made |= c;
      }
      *changed = made;
      return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
  }
  const bool writable = hiveWritable(where);
  k.access = mapGeneric(access, writable);
  if ((k.access & kWriteRights) && !writable) return ERROR_ACCESS_DENIED;
  if (LONG r = newHandle(std::move(k), result); r != ERROR_SUCCESS) return r;
  if (disposition) *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// The subkey names a key shows, in order (the classes view: the union, the user's spelling).
std::vector<const std::string*> subkeyNames(const Snapshot& s) {
  std::vector<const std::string*> names;
  const Node* a = s.mine;
  const Node* b = s.theirs;
  size_t i = 0, j = 0;
  const size_t na = a ? a->subkeys.size() : 0, nb = b ? b->subkeys.size() : 0;
  while (i < na || j < nb) {
    if (j == nb) {
      names.push_back(&a->subkeys[i++]->name);
    } else if (i == na) {
      names.push_back(&b->subkeys[j++]->name);
    } else {
      const int c = vorn::reg::compareNames(a->subkeys[i]->name, b->subkeys[j]->name);
      if (c <= 0) {
        names.push_back(&a->subkeys[i++]->name);
        if (c == 0) ++j;
      } else {
        names.push_back(&b->subkeys[j++]->name);
      }
    }
  }
  return names;
}

// A key's view for reading, with the right asked for.
LONG readKey(HKEY key, REGSAM right, Snapshot* s) {
  const std::optional<Key> k = resolve(key);
  if (!k) return ERROR_INVALID_HANDLE;
  if ((k->access & right) != right) return ERROR_ACCESS_DENIED;
  if (LONG r = snapshot(*k, k->path, s); r != ERROR_SUCCESS) return r;
  return s->exists() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Copies a value's data the Win32 way (data and size as RegQueryValueExA takes them).
LONG copyData(const Value& v, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (type) *type = v.type;
  if (!size) return ERROR_SUCCESS;
  const DWORD need = static_cast<DWORD>(v.data.size());
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data && need) std::memcpy(data, v.data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

// Copies a name with its terminator into (name, *size characters); *size becomes its length.
LONG copyName(const std::string& n, char* name, DWORD* size) {
  if (!name || !size) return ERROR_INVALID_PARAMETER;
  if (*size < n.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, n.data(), n.size());
  name[n.size()] = 0;
  *size = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}

// Edits the node of the key (the classes view: the user's when the key is there) with the right asked for.
LONG writeKey(HKEY key, REGSAM right, const std::function<LONG(Node&, bool*)>& edit) {
  const std::optional<Key> k = resolve(key);
  if (!k) return ERROR_INVALID_HANDLE;
  if ((k->access & right) != right) return ERROR_ACCESS_DENIED;
  Snapshot s;
  if (LONG r = snapshot(*k, k->path, &s); r != ERROR_SUCCESS) return r;
  if (!s.exists()) return ERROR_KEY_DELETED;
  const auto target = writeTarget(*k, k->path, k->view == View::Classes && s.mine && !s.classesRoot);
  const Hive hive = target.first;
  const std::vector<std::string>& full = target.second;
  const bool classesRoot = k->view == View::Classes && k->path.empty();
  return modifyHive(hive, [&](Node& root, bool* changed) {
    Node* n = walkMutable(root, full);
    if (!n && classesRoot) {  // the machine's "Software\Classes" is made with its first entry
      n = &root;
      for (const auto& p : full) n = n->makeChild(p, nullptr);
    }
    if (!n) return LONG(ERROR_KEY_DELETED);
    return edit(*n, changed);
  });
}

}  // namespace

namespace win {

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char*, DWORD, REGSAM access,
                     const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (!subKey || reserved != 0) return ERROR_INVALID_PARAMETER;
  return openKey(key, subKey, access, true, result, disposition);
}

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, PHKEY result) {
  return openKey(key, subKey, access, false, result, nullptr);
}

LONG RegOpenKeyA(HKEY key, const char* subKey, PHKEY result) {
  return openKey(key, subKey, REG_MAXIMUM_ALLOWED, false, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  if (isPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(keysLock());
  Key* k = vorn::handleGet<Key>(key, kKeyKind);
  if (!k) return ERROR_INVALID_HANDLE;
  vorn::handleRelease(key);
  delete k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (LONG r = readKey(key, KEY_QUERY_VALUE, &s); r != ERROR_SUCCESS) return r;
  const Node* n = s.values();
  const Value* v = n->value(name ? name : "");
  if (!v) return ERROR_FILE_NOT_FOUND;
  return copyData(*v, type, data, size);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (reserved != 0 || (!data && size != 0)) return ERROR_INVALID_PARAMETER;
  const std::string n = name ? name : "";
  if (n.size() > vorn::reg::kMaxValueName) return ERROR_INVALID_PARAMETER;
  const std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  return writeKey(key, KEY_SET_VALUE, [&](Node& node, bool* changed) {
    if (Value* v = node.value(n)) {
      v->type = type;
      v->data = bytes;
    } else {
      node.values.push_back(Value{n, type, bytes});
    }
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  const std::string n = name ? name : "";
  return writeKey(key, KEY_SET_VALUE, [&](Node& node, bool* changed) {
    for (auto it = node.values.begin(); it != node.values.end(); ++it)
      if (vorn::reg::sameName(it->name, n)) {
        node.values.erase(it);
        *changed = true;
        return LONG(ERROR_SUCCESS);
      }
    return LONG(ERROR_FILE_NOT_FOUND);
  });
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  const std::optional<Key> base = resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  std::vector<std::string> rel;
  if (LONG r = splitPath(subKey, &rel); r != ERROR_SUCCESS) return r;
  if (rel.empty()) return ERROR_INVALID_PARAMETER;
  Key k{base->view, base->path, 0};
  k.path.insert(k.path.end(), rel.begin(), rel.end());
  Snapshot s;
  if (LONG r = snapshot(k, k.path, &s); r != ERROR_SUCCESS) return r;
  if (!s.exists()) return ERROR_FILE_NOT_FOUND;
  const auto target = writeTarget(k, k.path, k.view == View::Classes && s.mine);
  const Hive hive = target.first;
  const std::vector<std::string>& full = target.second;
  return modifyHive(hive, [&](Node& root, bool* changed) {
    std::vector<std::string> parentPath(full.begin(), full.end() - 1);
    Node* parent = walkMutable(root, parentPath);
    Node* n = parent ? parent->child(full.back()) : nullptr;
    if (!n) return LONG(ERROR_FILE_NOT_FOUND);
    if (!n->subkeys.empty()) return LONG(ERROR_ACCESS_DENIED);
    parent->removeChild(full.back());
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                   DWORD* classSize, FILETIME* lastWrite) {
  if (reserved || !name || !nameSize) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (LONG r = readKey(key, KEY_ENUMERATE_SUB_KEYS, &s); r != ERROR_SUCCESS) return r;
  const auto names = subkeyNames(s);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  if (keyClass && (!classSize || *classSize < 1)) return classSize ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER;
  if (LONG r = copyName(*names[index], name, nameSize); r != ERROR_SUCCESS) return r;
  if (keyClass) {
    keyClass[0] = 0;
    *classSize = 0;
  }
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize) {
  if (reserved || !name || !nameSize || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (LONG r = readKey(key, KEY_QUERY_VALUE, &s); r != ERROR_SUCCESS) return r;
  const Node* n = s.values();
  if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = n->values[index];
  if (LONG r = copyName(v.name, name, nameSize); r != ERROR_SUCCESS) return r;
  return copyData(v, type, data, dataSize);
}

LONG RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys, DWORD* maxSubKeyLen,
                      DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                      DWORD* securityDescriptor, FILETIME* lastWrite) {
  if (reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (LONG r = readKey(key, KEY_QUERY_VALUE, &s); r != ERROR_SUCCESS) return r;
  if (keyClass && *classSize < 1) return ERROR_MORE_DATA;
  const auto names = subkeyNames(s);
  const Node* n = s.values();
  DWORD longestKey = 0, longestName = 0, longestData = 0;
  for (const std::string* k : names) longestKey = std::max<DWORD>(longestKey, static_cast<DWORD>(k->size()));
  for (const Value& v : n->values) {
    longestName = std::max<DWORD>(longestName, static_cast<DWORD>(v.name.size()));
    longestData = std::max<DWORD>(longestData, static_cast<DWORD>(v.data.size()));
  }
  if (keyClass) keyClass[0] = 0;
  if (classSize) *classSize = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(names.size());
  if (maxSubKeyLen) *maxSubKeyLen = longestKey;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(n->values.size());
  if (maxValueNameLen) *maxValueNameLen = longestName;
  if (maxValueLen) *maxValueLen = longestData;
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegOverridePredefKey(HKEY key, HKEY newKey) {
  if (!isPredefined(key)) return ERROR_INVALID_HANDLE;
  if (newKey == 0) {
    std::lock_guard<std::mutex> g(keysLock());
    overrides().erase(key);
    return ERROR_SUCCESS;
  }
  const std::optional<Key> k = resolve(newKey);
  if (!k) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(keysLock());
  overrides()[key] = *k;
  return ERROR_SUCCESS;
}

}  // namespace win

namespace vorn {

std::string registryMachineHive() { return windowsDir() + "machine.hive"; }
std::string registryUserHive() { return windowsDir() + "user.hive"; }

}  // namespace vorn
