// The registered OLE status bits and verbs of a class, and the verb enumerator.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ole_internal.h"
#include "vorn/comtk.h"
#include "vorn/ole/verbs.h"
#include "win/registry.h"

namespace vorn::ole {
using namespace win;
using vorn::com::entry;

namespace {

// Reads a class's verbs and status bits from its CLSID key under HKEY_CLASSES_ROOT.
// registeredVerbs turns the Verb subkeys into a vector sorted by number, and createVerbEnum hands
// that to an enumerator, which walks its own copy by index, so later registry changes do not reach
// it. OleRegEnumVerbs joins the two steps.
class VerbEnum final : public IEnumOLEVERB, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  VerbEnum(vorn::com::Module*, std::vector<Verb> verbs, size_t at) : ObjectRoot(nullptr), verbs_(std::move(verbs)), at_(at) {}
  VORN_COM_INTERFACES(VerbEnum, entry<IEnumOLEVERB>(this, IID_IEnumOLEVERB))
  HRESULT STDMETHODCALLTYPE Next(ULONG n, OLEVERB* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    // Without fetched, the return code alone must tell the count, which works for at most one
    // element.
    if (!out || (n > 1 && !fetched)) return E_POINTER;
    ULONG got = 0;
    while (got < n && at_ < verbs_.size()) {
      const Verb& v = verbs_[at_];
      out[got].lVerb = v.verb;
      // An empty name gives a null pointer if noName is set and an empty string otherwise. The
      // caller frees the copies.
      out[got].lpszVerbName = v.name.empty() && v.noName ? nullptr : taskCopy(v.name.c_str());
      out[got].fuFlags = v.flags;
      out[got].grfAttribs = v.attribs;
      ++got;
      ++at_;
    }
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    // at_ stays at or below the size, so this cannot wrap. With 3 verbs and at_ 1, Skip(5) moves
    // by 2 to the end and returns S_FALSE.
    size_t left = verbs_.size() - at_;
    at_ += std::min<size_t>(n, left);
    return n <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumOLEVERB** out) override {
    return vorn::com::createInstance<VerbEnum>(nullptr, IID_IEnumOLEVERB, reinterpret_cast<void**>(out), nullptr,
                                               verbs_, at_);
  }

 private:
  std::vector<Verb> verbs_;
  size_t at_;
};

std::string classKey(REFCLSID clsid) {
  // A GUID in braces takes 38 characters, plus the terminating null.
  char text[39];
  vorn::com::formatGuid(clsid, text);
  return std::string("CLSID\\") + text;
}

}  // namespace

HRESULT createVerbEnum(std::vector<Verb> verbs, IEnumOLEVERB** out) {
  if (!out) return E_POINTER;
  return vorn::com::createInstance<VerbEnum>(nullptr, IID_IEnumOLEVERB, reinterpret_cast<void**>(out), nullptr,
                                             std::move(verbs), size_t{0});
}

std::vector<Verb> registeredVerbs(REFCLSID clsid) {
  std::vector<Verb> verbs;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (classKey(clsid) + "\\Verb").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return verbs;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // Reset on each round, because RegEnumKeyExA overwrites it with the length of the name.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    char* end = nullptr;
    long number = std::strtol(name, &end, 10);
    // Takes subkeys that are wholly a number: "-1" passes, "1x" is skipped.
    if (end == name || *end) continue;
    std::string value;
    if (!readClassesDefault(classKey(clsid) + "\\Verb\\" + name, &value)) continue;
    // "Name,flags,attributes"
    Verb v;
    v.verb = static_cast<LONG>(number);
    // For "Edit,0,2", c1 is 4 and c2 is 6, giving name "Edit", flags 0 and attributes 2. Without a
    // comma the whole value is the name, and flags and attributes keep their defaults.
    size_t c1 = value.find(','), c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
    v.name = toUtf16(value.substr(0, c1));
    if (c1 != std::string::npos) v.flags = static_cast<DWORD>(std::strtoul(value.c_str() + c1 + 1, nullptr, 10));
    if (c2 != std::string::npos) v.attribs = static_cast<DWORD>(std::strtoul(value.c_str() + c2 + 1, nullptr, 10));
    verbs.push_back(v);
  }
  RegCloseKey(key);
  // Sorts by value, since as text "10" comes before "2".
  std::sort(verbs.begin(), verbs.end(), [](const Verb& a, const Verb& b) { return a.verb < b.verb; });
  return verbs;
}

}  // namespace vorn::ole

namespace win {

HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD aspect, DWORD* status) {
  if (!status) return E_INVALIDARG;
  *status = 0;
  std::string key = vorn::ole::classKey(clsid);
  HKEY k = 0;
  // Opened just to tell an unknown class, an error, from a known class without status bits, which
  // gives S_OK and 0.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  RegCloseKey(k);
  std::string value;
  // The value for the aspect wins, as in MiscStatus\1 for aspect 1; the general MiscStatus value
  // is the fallback.
  if (vorn::ole::readClassesDefault(key + "\\MiscStatus\\" + std::to_string(aspect), &value) ||
      vorn::ole::readClassesDefault(key + "\\MiscStatus", &value))
    *status = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  return S_OK;
}

HRESULT OleRegEnumVerbs(REFCLSID clsid, IEnumOLEVERB** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::vector<vorn::ole::Verb> verbs = vorn::ole::registeredVerbs(clsid);
  if (verbs.empty()) return OLEOBJ_E_NOVERBS;
  return vorn::ole::createVerbEnum(std::move(verbs), out);
}

}  // namespace win
