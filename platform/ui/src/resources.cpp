// Modules and resources: language libraries by name, strings, bitmaps, icons, the resource handle.
#include "win/resources.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "format_check.h"
#include "ui_internal.h"
#include "win/paths.h"

namespace vorn::ui::detail {

// Keeps the loaded libraries and finds strings, dialogs, bitmaps and icons in them.
// LoadLibraryEx() unpacks a library's blob into a Module and registers its address; that address
// is the handle, and it is checked against the live set before use. Lookups without a handle go to
// the one stored by AfxSetResourceHandle(). gMu guards the live sets, the resource handle and the
// bitmap caches. Strings and dialogs are copied out, but bitmap handles and their bytes belong to
// the module and end with FreeLibrary().
struct Bitmap {
  std::string key;
  const std::vector<uint8_t>* bytes = nullptr;
};

// The cached Bitmap objects point into set, so set must stay unchanged once the module is
// registered.
struct Module {
  void* dl = nullptr;
  std::string path;
  bool hasResources = false;
  rc::ResourceSet set;
  std::map<std::string, std::unique_ptr<Bitmap>> bitmaps;
  std::map<std::string, std::unique_ptr<Bitmap>> icons;
};

namespace {
// Not recursive: check() and searchModule() expect the caller to hold it, and code running under
// it must not call a function that locks it again.
std::mutex gMu;
std::set<Module*>& live() {
  static std::set<Module*> s;
  return s;
}
// Holds icon handles as well as bitmap handles, since both are Bitmap objects.
std::set<const Bitmap*>& liveBitmaps() {
  static std::set<const Bitmap*> s;
  return s;
}
win::HINSTANCE gResourceHandle = nullptr;
// Per thread, so a failed load on one thread does not overwrite the message another is about to
// read.
thread_local std::string tLoadError;

// Compares the address only, so a stale or foreign handle is rejected without being dereferenced.
Module* check(win::HINSTANCE h) {
  auto* m = reinterpret_cast<Module*>(h);
  return live().count(m) ? m : nullptr;
}
// The module searched for a lookup: the given one, or the resource handle for none or for the
// program's own pseudo handle.
Module* searchModule(win::HINSTANCE h) {
  // With no resource handle set this ends as null, which is never in the live set, so the lookup
  // finds nothing.
  if (!h || h == win::GetModuleHandle(nullptr)) h = gResourceHandle;
  return check(h);
}
}  // namespace

// fn runs with gMu held and must not call back into locking functions or keep the reference. True
// means a set was searched, not that anything was found in it.
bool withModule(win::HINSTANCE h, const std::function<void(const rc::ResourceSet&)>& fn) {
  std::lock_guard<std::mutex> lk(gMu);
  Module* m = searchModule(h);
  if (!m || !m->hasResources) return false;
  fn(m->set);
  return true;
}

// Copies the text while the lock is held, so it outlives the module. out is left untouched when
// the id is missing.
bool findString(win::HINSTANCE h, unsigned id, std::string& out) {
  bool found = false;
  withModule(h, [&](const rc::ResourceSet& s) {
    auto it = s.strings.find(id);
    if (it != s.strings.end()) {
      out = it->second;
      found = true;
    }
  });
  return found;
}

// key must already be in resKey() form, because the map is compared exactly.
bool findDialog(win::HINSTANCE h, const std::string& key, rc::DialogTemplate& out) {
  bool found = false;
  withModule(h, [&](const rc::ResourceSet& s) {
    auto it = s.dialogs.find(key);
    if (it != s.dialogs.end()) {
      out = it->second;
      found = true;
    }
  });
  return found;
}

// Repeated calls for one key return the same handle while the module stays loaded.
win::HBITMAP findBitmap(win::HINSTANCE h, const std::string& key, bool icon) {
  std::lock_guard<std::mutex> lk(gMu);
  Module* m = searchModule(h);
  if (!m || !m->hasResources) return nullptr;
  auto& table = icon ? m->set.icons : m->set.bitmaps;
  auto it = table.find(key);
  // Tested before touching the cache, whose operator[] would otherwise leave an empty slot for
  // every unknown key.
  if (it == table.end()) return nullptr;
  auto& cache = icon ? m->icons : m->bitmaps;
  auto& slot = cache[key];
  if (!slot) {
    slot = std::make_unique<Bitmap>();
    slot->key = key;
    // Elements of a std::map do not move, so this address holds for as long as the module does.
    slot->bytes = &it->second;
    liveBitmaps().insert(slot.get());
  }
  return reinterpret_cast<win::HBITMAP>(slot.get());
}

}  // namespace vorn::ui::detail

using vorn::ui::detail::Module;

namespace win {

const char* const kLibrarySuffix = ".so";

// Each successful call creates a separate Module, even for the same file, and each needs its own
// FreeLibrary(). Loading and unpacking run without gMu; only the registration takes it.
HMODULE LoadLibraryEx(const char* name, void*, DWORD flags) {
  using namespace vorn::ui::detail;
  tLoadError.clear();
  if (!name || !*name) {
    tLoadError = "empty library name";
    return nullptr;
  }
  // A bare name means the file beside the program, never one found along a search path.
  std::string path = name;
  // No separator is added, so programDir() has to end with one.
  if (path.find('/') == std::string::npos) path = vorn::programDir() + path;
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* e = dlerror();
    tLoadError = e ? e : "cannot load";
    return nullptr;
  }
  auto m = std::make_unique<Module>();
  m->dl = dl;
  m->path = path;
  using DataFn = const unsigned char* (*)(size_t*);
  if (auto fn = reinterpret_cast<DataFn>(dlsym(dl, "vorn_resource_data"))) {
    size_t size = 0;
    const unsigned char* data = fn(&size);
    if (!vorn::rc::deserialize(data, size, m->set)) {
      // Module does not close its library when destroyed, so each early exit after dlopen() has
      // to.
      dlclose(dl);
      tLoadError = path + ": damaged resources";
      return nullptr;
    }
    m->hasResources = true;
  } else if (flags & LOAD_LIBRARY_AS_DATAFILE) {
    // Only a data-file load insists on resources. Otherwise a library without them is still
    // registered: lookups in it fail, but GetProcAddress() works.
    dlclose(dl);
    tLoadError = path + ": no resources";
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(gMu);
  // Ownership passes to the live set as a raw pointer until FreeLibrary() takes it back.
  Module* raw = m.release();
  live().insert(raw);
  return reinterpret_cast<HMODULE>(raw);
}

HMODULE LoadLibrary(const char* name) { return LoadLibraryEx(name, nullptr, 0); }

// A second call with the same handle returns FALSE, because the first removed it from the live
// set.
BOOL FreeLibrary(HMODULE h) {
  using namespace vorn::ui::detail;
  std::unique_ptr<Module> m;
  {
    std::lock_guard<std::mutex> lk(gMu);
    Module* raw = check(h);
    if (!raw) return FALSE;
    live().erase(raw);
    // Bitmap handles are withdrawn before the objects go, so one still held by a caller is refused
    // by BitmapBytes().
    for (auto& [k, b] : raw->bitmaps) liveBitmaps().erase(b.get());
    for (auto& [k, b] : raw->icons) liveBitmaps().erase(b.get());
    if (gResourceHandle == h) gResourceHandle = nullptr;
    m.reset(raw);
  }
  // Done after the lock is released, because dlclose() can run the library's own unload code,
  // which would deadlock if it came back here.
  dlclose(m->dl);
  return TRUE;
}

// Takes an explicit module only; a null handle does not fall back to the resource handle. The lock
// keeps the module from being freed during dlsym().
FARPROC GetProcAddress(HMODULE h, const char* name) {
  using namespace vorn::ui::detail;
  std::lock_guard<std::mutex> lk(gMu);
  Module* m = check(h);
  if (!m || !name) return nullptr;
  return reinterpret_cast<FARPROC>(dlsym(m->dl, name));
}

int LoadString(HINSTANCE h, UINT id, char* buf, int max) {
  if (!buf || max <= 0) return 0;
  std::string s;
  if (!vorn::ui::detail::findString(h, id, s)) {
    buf[0] = '\0';
    return 0;
  }
  // max includes the terminator: "Question" with max 5 stores "Ques" and returns 4. A result of 0
  // can mean a missing id or an empty string.
  size_t n = std::min(s.size(), size_t(max - 1));
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return int(n);
}

// Stored unchecked; a handle that is not live makes later lookups fail in check().
void AfxSetResourceHandle(HINSTANCE h) {
  std::lock_guard<std::mutex> lk(vorn::ui::detail::gMu);
  vorn::ui::detail::gResourceHandle = h;
}
HINSTANCE AfxGetResourceHandle() {
  std::lock_guard<std::mutex> lk(vorn::ui::detail::gMu);
  return vorn::ui::detail::gResourceHandle;
}

HBITMAP LoadBitmap(HINSTANCE h, UINT id) {
  return vorn::ui::detail::findBitmap(h, vorn::rc::resKey(uint32_t(id)), false);
}
HBITMAP LoadBitmap(HINSTANCE h, const char* name) {
  return name ? vorn::ui::detail::findBitmap(h, vorn::rc::resKey(std::string(name)), false) : nullptr;
}
HICON LoadIcon(HINSTANCE h, UINT id) {
  return reinterpret_cast<HICON>(vorn::ui::detail::findBitmap(h, vorn::rc::resKey(uint32_t(id)), true));
}

}  // namespace win

namespace vorn::ui {

// A missing id gives an empty string; HasString() tells that apart from a string that is really
// empty.
std::string LoadStr(unsigned id) {
  std::string s;
  detail::findString(nullptr, id, s);
  return s;
}

bool HasString(unsigned id) {
  std::string s;
  return detail::findString(nullptr, id, s);
}

bool FormatMatches(const char* text, const char* expected) {
  return text && expected && rc::formatsMatch(text, expected);
}

// The translated text drives vsnprintf(), so its placeholders are compared with expected before
// any argument is read. out changes only on success.
bool FormatRes(std::string& out, unsigned id, const char* expected, ...) {
  std::string fmt;
  if (!detail::findString(nullptr, id, fmt) || !FormatMatches(fmt.c_str(), expected)) return false;
  va_list ap, ap2;
  va_start(ap, expected);
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt.c_str(), ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return false;
  }
  // One extra byte for the terminator: "No tracker at %s." with "COM1" measures 19, is written
  // into 20 and cut back to 19.
  std::string s(size_t(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt.c_str(), ap2);
  va_end(ap2);
  s.resize(size_t(n));
  out = std::move(s);
  return true;
}

// The pointer stays valid until the owning module is freed. On failure size is not written.
const unsigned char* BitmapBytes(win::HBITMAP bmp, size_t* size) {
  std::lock_guard<std::mutex> lk(detail::gMu);
  auto* b = reinterpret_cast<const detail::Bitmap*>(bmp);
  if (!b || !detail::liveBitmaps().count(b)) return nullptr;
  if (size) *size = b->bytes->size();
  return b->bytes->data();
}

const unsigned char* IconBytes(win::HICON icon, size_t* size) {
  return BitmapBytes(reinterpret_cast<win::HBITMAP>(icon), size);
}

std::string BitmapName(win::HBITMAP bmp) {
  std::lock_guard<std::mutex> lk(detail::gMu);
  auto* b = reinterpret_cast<const detail::Bitmap*>(bmp);
  if (!b || !detail::liveBitmaps().count(b)) return {};
  return b->key;
}

std::string lastLoadError() { return detail::tLoadError; }

}  // namespace vorn::ui
