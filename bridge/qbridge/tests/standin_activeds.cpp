// Stand-in for the directory library: binds "LDAP://ok" as a fixed object, checks the credentials.
#include <cstring>

#include "win/com.h"

using namespace win;

namespace {
// The object is static and never freed, so nothing is counted. The same function serves as
// Release, which has the same signature.
ULONG STDMETHODCALLTYPE addRef(void*) { return 2; }
HRESULT STDMETHODCALLTYPE query(void* self, const GUID* iid, void** out) {
  *out = std::memcmp(iid, &IID_IUnknown, sizeof(GUID)) == 0 ? self : nullptr;
  return *out ? S_OK : E_NOINTERFACE;
}
// The order is fixed by IUnknown: QueryInterface, AddRef, Release.
void* const kTable[3] = {reinterpret_cast<void*>(&query), reinterpret_cast<void*>(&addRef),
                         reinterpret_cast<void*>(&addRef)};
struct Object {
  void* const* table = kTable;
} gObject;

// Null equals only null. The loop stops at the first difference or at the end of a, so a mere
// prefix compares unequal.
bool same(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

HRESULT bind(const char16_t* path, const GUID* iid, void** out) {
  *out = nullptr;
  if (!same(path, u"LDAP://ok")) return static_cast<HRESULT>(0x80072030);  // no such object
  // The table pointer is the first member of gObject, so its address can serve as a COM interface
  // pointer.
  return query(&gObject, iid, out);
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE ADsGetObject(const char16_t* path, const GUID* iid,
                                                                               void** out) {
  return bind(path, iid, out);
}
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE ADsOpenObject(const char16_t* path,
                                                                                const char16_t* user,
                                                                                const char16_t* password,
                                                                                DWORD flags, const GUID* iid,
                                                                                void** out) {
  *out = nullptr;
  // Credentials come before the path, so a wrong password gives E_ACCESSDENIED even for an unknown
  // path. A null user or password is refused too, and out is already null by then.
  if (!same(user, u"admin") || !same(password, u"s3cret") || flags != 1) return E_ACCESSDENIED;
  return bind(path, iid, out);
}
}
