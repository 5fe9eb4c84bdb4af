// Proxies built from type information: comsrv_dual's dual interface and a library of this
// test's own (every Automation type by value and by reference, typed interfaces in and out,
// SAFEARRAYs of interfaces) called through their vtable proxies from another apartment.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <condition_variable>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "host.h"
#include "win/marshal.h"
#include "win/sync.h"
#include "win/typeinfo.h"

using namespace win;

// The typed proxies' vtables carry no C++ type information for the vptr check to find.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

// The interfaces of the test's library (outside the anonymous namespace, so that calls on
// them stay virtual).
namespace proxytest {

using CHAR = int8_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;

// These ids are used twice: by the C++ objects answering QueryInterface and by registerTestLibrary
// when it describes the interfaces. Both must agree, or no proxy is found for the interface.
inline constexpr IID IID_IThing = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x53, 0x01}};
inline constexpr IID IID_ITypes = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x53, 0x02}};
inline constexpr IID IID_IMore = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x53, 0x04}};
inline constexpr IID IID_IRecords = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x53, 0x05}};
inline constexpr GUID LIBID_Test = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x53, 0x03}};

// A proxy built from type information goes by vtable position. The order of the functions here
// must therefore match the order registerTestLibrary adds them: Id in slot 3, Where in slot 4,
// after the three of IUnknown.
struct IThing : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Id(LONG* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE Where(LONG* tid) = 0;
};

// Every Automation type by value (the text of them back), by reference (each changed in
// place), typed interfaces in and out, and SAFEARRAYs of interfaces.
// IThing's functions first, inherited.
struct IMore : IThing {
  // Slot 5, behind the two inherited from IThing. The library describes just this one function and
  // names IThing as the base.
  virtual HRESULT STDMETHODCALLTYPE Twice(LONG x, LONG* r) = 0;
};

// The parameter lists have to match, type by type and in order, the vectors named values and refs
// in registerTestLibrary. A change to one side alone would make the proxy read the arguments
// wrongly.
struct ITypes : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Values(CHAR a, BYTE b, SHORT c, USHORT d, LONG e, ULONG f, LONGLONG g,
                                           ULONGLONG h, FLOAT i, DOUBLE j, CY k, DATE l, VARIANT_BOOL m, BSTR n,
                                           DECIMAL o, SCODE p, INT q, UINT r, VARIANT s, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Refs(CHAR* a, BYTE* b, SHORT* c, USHORT* d, LONG* e, ULONG* f, LONGLONG* g,
                                         ULONGLONG* h, FLOAT* i, DOUBLE* j, CY* k, DATE* l, VARIANT_BOOL* m, BSTR* n,
                                         DECIMAL* o, VARIANT* p) = 0;
  // out = in; io's thing is swapped for in; seen = the Id of in, asked of it from here.
  virtual HRESULT STDMETHODCALLTYPE Pass(IThing* in, IThing** io, LONG* seen, IThing** out) = 0;
  // The elements in reverse order.
  virtual HRESULT STDMETHODCALLTYPE Reverse(SAFEARRAY* a, SAFEARRAY** r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Where(LONG* tid) = 0;
};

// Records whose interfaces sit in a typed field, a VARIANT and a fixed array of nested records.
struct Inner {
  // Field order and types are repeated in registerTestLibrary, where the library computes the
  // layout from them. It has to come out the same as the compiler's.
  IUnknown* unk;
  LONG n;
};
// Holds references in four places: thing, v and the unk of both inner records. Whoever owns a
// Holder releases those four and frees the name.
struct Holder {
  IThing* thing;
  VARIANT v;
  Inner inner[2];
  BSTR name;
};

struct IRecords : IUnknown {
  // The name, then for each interface of h whether asking it Where runs here ("host") or away.
  virtual HRESULT STDMETHODCALLTYPE Look(Holder h, BSTR* r) = 0;
  // The interfaces rotated (thing <- inner[0] <- inner[1] <- v), v a new Thing(9) of this side,
  // the name with "!" and the numbers doubled.
  virtual HRESULT STDMETHODCALLTYPE Swap(Holder* h) = 0;
};

}  // namespace proxytest

namespace {

using comsrv_test::Host;
using namespace proxytest;
using CHAR = int8_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;

DWORD tid() { return GetCurrentThreadId(); }

// Pumps until pred holds (references given back to this apartment arrive as messages).
void pumpWhile(const std::function<bool()>& pred) {
  // Loops as long as pred is true and returns once it turns false. The 10 ms limit on the wait has
  // pred looked at again even if no message arrives. There is no overall limit, so pred must be
  // certain to turn false.
  while (pred()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
}

// A BSTR as text ("(null)" for none).
std::string narrow(BSTR b) {
  // Cuts each character to its low byte, which is enough for the ASCII texts compared here.
  // "(null)" keeps a missing string apart from an empty one.
  if (!b) return "(null)";
  std::string s;
  for (UINT i = 0; i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}

// An object's IUnknown (not held), null for none.
IUnknown* identity(IUnknown* p) {
  // COM requires that asking an object for IUnknown gives the same pointer each time, so these
  // pointers can be compared to tell objects apart. The reference is given back at once; the
  // result is for comparing, not for calling.
  IUnknown* u = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)))) return nullptr;
  u->Release();
  return u;
}

// What a VARIANT holds, as text: the oracle both ways of calling are held to.
std::string show(const VARIANT& v) {
  // Type and value both go into the text, so a value that came back under another type is noticed.
  // Floating values are printed with 9 and 17 digits, enough to tell any two floats or doubles
  // apart. Interfaces print as raw pointers, which match between two runs only when it is the same
  // object.
  char t[160];
  switch (v.vt) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_I1: std::snprintf(t, sizeof t, "i1 %d", v.cVal); break;
    case VT_UI1: std::snprintf(t, sizeof t, "ui1 %u", v.bVal); break;
    case VT_I2: std::snprintf(t, sizeof t, "i2 %d", v.iVal); break;
    case VT_UI2: std::snprintf(t, sizeof t, "ui2 %u", v.uiVal); break;
    case VT_I4: std::snprintf(t, sizeof t, "i4 %d", static_cast<int>(v.lVal)); break;
    case VT_UI4: std::snprintf(t, sizeof t, "ui4 %u", static_cast<unsigned>(v.ulVal)); break;
    case VT_INT: std::snprintf(t, sizeof t, "int %d", v.intVal); break;
    case VT_UINT: std::snprintf(t, sizeof t, "uint %u", v.uintVal); break;
    case VT_I8: std::snprintf(t, sizeof t, "i8 %lld", static_cast<long long>(v.llVal)); break;
    case VT_UI8: std::snprintf(t, sizeof t, "ui8 %llu", static_cast<unsigned long long>(v.ullVal)); break;
    case VT_R4: std::snprintf(t, sizeof t, "r4 %.9g", v.fltVal); break;
    case VT_R8: std::snprintf(t, sizeof t, "r8 %.17g", v.dblVal); break;
    case VT_DATE: std::snprintf(t, sizeof t, "date %.17g", v.date); break;
    case VT_CY: std::snprintf(t, sizeof t, "cy %lld", static_cast<long long>(v.cyVal.int64)); break;
    case VT_BOOL: std::snprintf(t, sizeof t, "bool %d", v.boolVal); break;
    case VT_ERROR: std::snprintf(t, sizeof t, "error %08x", static_cast<unsigned>(v.scode)); break;
    case VT_DECIMAL:
      // A DECIMAL overlays the whole VARIANT, type field included, unlike the other values, which
      // sit in the union behind it.
      std::snprintf(t, sizeof t, "decimal %u %u %u %llu", V_DECIMAL(const_cast<VARIANT*>(&v)).scale, V_DECIMAL(const_cast<VARIANT*>(&v)).sign,
                    static_cast<unsigned>(V_DECIMAL(const_cast<VARIANT*>(&v)).Hi32), static_cast<unsigned long long>(V_DECIMAL(const_cast<VARIANT*>(&v)).u.Lo64));
      break;
    case VT_BSTR: {
      std::string s = "bstr ";
      // A null string is a valid BSTR and shows as empty; the test for null stands in the loop
      // condition.
      for (UINT i = 0; v.bstrVal && i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
      return s;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: std::snprintf(t, sizeof t, "itf %d %p", v.vt, static_cast<void*>(v.punkVal)); break;
    default:
      // Handles arrays of one dimension and shows each element by calling itself. The bounds start
      // as 0 and -1, so if they cannot be read the loop does not run.
      if (v.vt & VT_ARRAY) {
        std::string s = "array " + std::to_string(v.vt & VT_TYPEMASK);
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
          VARIANT e;
          VariantInit(&e);
          e.vt = v.vt & VT_TYPEMASK;
          // The address of the union serves for any element of up to 8 bytes. A BSTR or interface
          // is copied out with ownership, which is why the element is cleared after it was shown.
          SafeArrayGetElement(v.parray, &i, &e.llVal);
          s += " [" + show(e) + "]";
          VariantClear(&e);
        }
        return s;
      }
      std::snprintf(t, sizeof t, "vt %d", v.vt);
  }
  return t;
}

// Sets the type alone; the caller has to fill in the value before the VARIANT is used.
VARIANT var(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

// A value of every Automation type, by value.
std::vector<VARIANT> everyType() {
  // Most unsigned values are too large for the signed type of the same width, so a wrong sign or
  // width changes the text. The caller owns the string and the array inside and gives them back
  // with clearAll.
  std::vector<VARIANT> t;
  auto add = [&](VARTYPE vt, auto set) {
    VARIANT v = var(vt);
    set(v);
    // A plain copy of the struct: the string or array moves into the vector with it, so v must not
    // be cleared here.
    t.push_back(v);
  };
  add(VT_EMPTY, [](VARIANT&) {});
  add(VT_NULL, [](VARIANT&) {});
  add(VT_I1, [](VARIANT& v) { v.cVal = -7; });
  add(VT_UI1, [](VARIANT& v) { v.bVal = 250; });
  add(VT_I2, [](VARIANT& v) { v.iVal = -31000; });
  add(VT_UI2, [](VARIANT& v) { v.uiVal = 65000; });
  add(VT_I4, [](VARIANT& v) { v.lVal = -200000000; });  // Twice doubles it
  add(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; });
  add(VT_INT, [](VARIANT& v) { v.intVal = -5; });
  add(VT_UINT, [](VARIANT& v) { v.uintVal = 5; });
  add(VT_I8, [](VARIANT& v) { v.llVal = -9000000000000000000ll; });
  add(VT_UI8, [](VARIANT& v) { v.ullVal = 18000000000000000000ull; });
  add(VT_R4, [](VARIANT& v) { v.fltVal = 1.5e-3f; });
  add(VT_R8, [](VARIANT& v) { v.dblVal = -2.718281828459045; });
  add(VT_DATE, [](VARIANT& v) { v.date = 45000.25; });
  add(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 123456789; });
  add(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; });
  add(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; });
  // Sets the fields one by one and leaves the reserved word alone, because that word is where the
  // VARIANT keeps its type.
  add(VT_DECIMAL, [](VARIANT& v) {
    V_DECIMAL(&v).scale = 3;
    V_DECIMAL(&v).sign = 0x80;
    V_DECIMAL(&v).Hi32 = 1;
    V_DECIMAL(&v).u.Lo64 = 42;
  });
  // One character outside ASCII, so that a transport cutting strings down to 7 bits would show.
  add(VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"text \u00e9"); });
  add(VT_ARRAY | VT_I4, [](VARIANT& v) {
    v.parray = SafeArrayCreateVector(VT_I4, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
      LONG x = 10 * (i + 1);
      SafeArrayPutElement(v.parray, &i, &x);
    }
  });
  return t;
}

void clearAll(std::vector<VARIANT>& vs) {
  for (auto& v : vs) VariantClear(&v);
}

// A small object of this test: IThing (Id, Where) over IUnknown; counts the live ones.
std::atomic<int> gThings{0};

// Reference counting and QueryInterface for one interface I. A new object starts with one
// reference that belongs to its creator, and the last Release deletes it. The count is atomic
// because references are given back from more than one thread.
template <typename I>
struct Counted : I {
  std::atomic<ULONG> refs{1};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // Each concrete class names its own interface id through own(), so this one body serves all of
    // them.
    if (riid == IID_IUnknown || riid == own()) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  // These two virtual functions come after those inherited from I, so they take slots behind the
  // interface's. Placed before them they would shift the slots that callers and proxies go by.
  virtual ~Counted() = default;
  virtual const IID& own() const = 0;
};

// Where returns the id of the thread the call runs on, which lets a test tell a direct call from
// one that crossed. The constructor and destructor keep gThings equal to the number of live
// objects, so a lost reference shows as a count above 0.
struct Thing final : Counted<IThing> {
  LONG id;
  explicit Thing(LONG i) : id(i) { ++gThings; }
  ~Thing() override { --gThings; }
  const IID& own() const override { return IID_IThing; }
  HRESULT STDMETHODCALLTYPE Id(LONG* r) override { return *r = id, S_OK; }
  HRESULT STDMETHODCALLTYPE Where(LONG* r) override { return *r = static_cast<LONG>(tid()), S_OK; }
};

struct More final : Counted<IMore> {
  LONG id;
  explicit More(LONG i) : id(i) { ++gThings; }
  ~More() override { --gThings; }
  const IID& own() const override { return IID_IMore; }
  // IThing is the base of IMore, so the same pointer answers for both. The generic version knows
  // just one id, hence this extra case before it is called.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IThing) {
      *ppv = static_cast<IThing*>(this);
      AddRef();
      return S_OK;
    }
    return Counted<IMore>::QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE Id(LONG* r) override { return *r = id, S_OK; }
  HRESULT STDMETHODCALLTYPE Where(LONG* r) override { return *r = static_cast<LONG>(tid()), S_OK; }
  HRESULT STDMETHODCALLTYPE Twice(LONG x, LONG* r) override { return *r = 2 * x, S_OK; }
};

struct Records final : Counted<IRecords> {
  const IID& own() const override { return IID_IRecords; }
  HRESULT STDMETHODCALLTYPE Look(Holder h, BSTR* r) override {
    // Calls back into the object to find out where it lives. A proxy carries the call to its home
    // thread, giving "away"; an object of this apartment answers on the current thread, giving
    // "host". Null, or an object without IThing, gives "none".
    auto where = [](IUnknown* p) -> std::string {
      IThing* t = nullptr;
      if (!p || FAILED(p->QueryInterface(IID_IThing, reinterpret_cast<void**>(&t)))) return "none";
      LONG w = 0;
      t->Where(&w);
      t->Release();
      return static_cast<DWORD>(w) == tid() ? "host" : "away";
    };
    // The format is name:thing,v,inner[0],inner[1],numbers. A record named "h" with four
    // interfaces of the caller and the numbers 1 and 2 gives "h:away,away,away,away,12".
    const std::string t = narrow(h.name) + ":" + where(h.thing) + "," +
                          where(h.v.vt == VT_UNKNOWN ? h.v.punkVal : nullptr) + "," + where(h.inner[0].unk) + "," +
                          where(h.inner[1].unk) + "," + std::to_string(h.inner[0].n) + std::to_string(h.inner[1].n);
    *r = SysAllocString(std::u16string(t.begin(), t.end()).c_str());
    return S_OK;
  }
  // An in and out record belongs to the callee for the length of the call, so whatever is replaced
  // must be released here. With things 1, 2, 3, 4 in thing, v, inner[0] and inner[1], it leaves 3
  // in thing, 4 in inner[0], 2 in inner[1] and a new 9 in v; 1 is let go.
  HRESULT STDMETHODCALLTYPE Swap(Holder* h) override {
    IThing* next = nullptr;
    if (h->inner[0].unk) {
      // inner[0] is untyped while thing is typed, so the move needs a QueryInterface. It adds a
      // reference for the new place, and the Release after it drops that of the old place.
      h->inner[0].unk->QueryInterface(IID_IThing, reinterpret_cast<void**>(&next));
      h->inner[0].unk->Release();
    }
    if (h->thing) h->thing->Release();
    h->thing = next;
    // From here the references just change places, with no AddRef or Release.
    h->inner[0].unk = h->inner[1].unk;
    h->inner[1].unk = nullptr;
    // The reference in v passes to inner[1], so v is not cleared in this case; clearing it would
    // release an object that is still in use. For other contents v has to be cleared before it is
    // overwritten.
    if (h->v.vt == VT_UNKNOWN) h->inner[1].unk = h->v.punkVal;
    else VariantClear(&h->v);
    h->v.vt = VT_UNKNOWN;
    // The new object's first reference becomes the one v holds, so no AddRef follows.
    h->v.punkVal = static_cast<IThing*>(new Thing(9));
    // The new text is put together before the old string is freed, as it is read from it.
    const std::string name = narrow(h->name) + "!";
    SysFreeString(h->name);
    h->name = SysAllocString(std::u16string(name.begin(), name.end()).c_str());
    for (Inner& i : h->inner) i.n *= 2;
    return S_OK;
  }
};

struct Types final : Counted<ITypes> {
  IThing* lastIn = nullptr;  // what Pass was given (not held)
  const IID& own() const override { return IID_ITypes; }
  HRESULT STDMETHODCALLTYPE Values(CHAR a, BYTE b, SHORT c, USHORT d, LONG e, ULONG f, LONGLONG g, ULONGLONG h,
                                   FLOAT i, DOUBLE j, CY k, DATE l, VARIANT_BOOL m, BSTR n, DECIMAL o, SCODE p,
                                   INT q, UINT r, VARIANT s, BSTR* text) override {
    char t[512];
    // Wraps the string so that show can print it. The VARIANT does not own it, since arguments
    // passed by value stay the caller's, and so it is not cleared.
    VARIANT bn = var(VT_BSTR);
    bn.bstrVal = n;
    VARIANT dec = var(VT_DECIMAL);
    // Assigning the whole DECIMAL also overwrites the type field lying under its reserved word.
    // The type is set again on the next line for that reason.
    V_DECIMAL(&dec) = o;
    dec.vt = VT_DECIMAL;
    // Every argument goes into one text, in parameter order, so a single swapped or cut value
    // makes the direct and the proxied result differ.
    std::snprintf(t, sizeof t, "%d %u %d %u %d %u %lld %llu %.9g %.17g %lld %.17g %d %s|%s %x %d %u|%s", a, b, c, d,
                  static_cast<int>(e), static_cast<unsigned>(f), static_cast<long long>(g),
                  static_cast<unsigned long long>(h), i, j, static_cast<long long>(k.int64), l, m, show(bn).c_str(),
                  show(dec).c_str(), static_cast<unsigned>(p), q, r, show(s).c_str());
    std::u16string w(t, t + std::strlen(t));
    *text = SysAllocString(w.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Refs(CHAR* a, BYTE* b, SHORT* c, USHORT* d, LONG* e, ULONG* f, LONGLONG* g, ULONGLONG* h,
                                 FLOAT* i, DOUBLE* j, CY* k, DATE* l, VARIANT_BOOL* m, BSTR* n, DECIMAL* o,
                                 VARIANT* p) override {
    // Each value changes in a way that can be seen, so one that was not copied back would be
    // noticed. In the test, a goes from 1 to 2, the float from 9 to 18, the currency's raw value
    // from -77 to 9923 and the date from 12 to 13.
    ++*a, ++*b, ++*c, ++*d, ++*e, ++*f, ++*g, ++*h, *i *= 2, *j *= 2, k->int64 += 10000, *l += 1;
    *m = static_cast<VARIANT_BOOL>(~*m);
    // BSTRs have a fixed length, so growing one means a new allocation. The old characters are
    // copied before the old string is freed: "name" becomes "name!". SysAllocStringLen adds the
    // terminator itself.
    UINT len = SysStringLen(*n);
    BSTR nb = SysAllocStringLen(nullptr, len + 1);
    std::memcpy(nb, *n, len * sizeof(OLECHAR));
    nb[len] = u'!';
    SysFreeString(*n);
    *n = nb;
    // Changes the low part alone; the test reads that part back, where 31415 becomes 31416.
    o->u.Lo64 += 1;
    if (p->vt == VT_I4) p->lVal *= 2;
    else if (p->vt == VT_UNKNOWN || p->vt == VT_DISPATCH) {
      // An interface comes back as a typed thing of this side.
      VariantClear(p);
      // The clear has already released the caller's interface. The new object's one reference goes
      // to the VARIANT and so to the caller.
      p->vt = VT_UNKNOWN;
      p->punkVal = static_cast<IThing*>(new Thing(99));
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pass(IThing* in, IThing** io, LONG* seen, IThing** out) override {
    // Kept for comparison after the call; it may no longer point at a live object then and must
    // not be called.
    lastIn = in;
    *seen = -1;
    // Called while Pass itself is running. If in is a proxy, this goes back into the caller's
    // apartment, so a single-threaded caller has to serve it while it waits for Pass.
    if (in) in->Id(seen);
    // The reference that came in through io is this method's to release before the pointer is
    // replaced.
    if (*io) (*io)->Release();
    *io = in;
    // io and out each hand a reference to the caller, so each needs an AddRef of its own. The
    // caller's reference behind in is left alone.
    if (in) in->AddRef();
    *out = in;
    if (in) in->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reverse(SAFEARRAY* a, SAFEARRAY** r) override {
    // These defaults describe an empty array, in case the bounds cannot be read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    *r = SafeArrayCreateVector(VT_UNKNOWN, lo, static_cast<ULONG>(hi - lo + 1));
    for (LONG k = lo; k <= hi; ++k) {
      IUnknown* e = nullptr;
      SafeArrayGetElement(a, &k, &e);
      // Mirrors the index within the bounds, whatever the lower one is. With bounds 1 to 3,
      // element 1 goes to 3, 2 stays and 3 goes to 1.
      LONG at = hi - (k - lo);
      // Putting an element takes a reference for the new array; the one got by reading it is
      // released right after.
      SafeArrayPutElement(*r, &at, e);
      if (e) e->Release();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Where(LONG* r) override { return *r = static_cast<LONG>(tid()), S_OK; }
};

// Writes and registers the library describing IThing and ITypes.
void registerTestLibrary(const std::string& dir, LCID lcid = 0) {
  std::string file = dir + "/proxy_test.tlb";
  std::u16string wfile(file.begin(), file.end());
  ICreateTypeLib2* lib = nullptr;
  ASSERT_EQ(CreateTypeLib2(SYS_WIN32, wfile.c_str(), &lib), S_OK);
  // Id and version are what the library is later looked up by, so they must stay in step with the
  // QueryPathOfRegTypeLib call in the locale test.
  lib->SetGuid(LIBID_Test);
  lib->SetVersion(1, 0);
  lib->SetName(const_cast<LPOLESTR>(u"ProxyTest"));
  lib->SetLcid(lcid);
  ITypeLib* stdole = nullptr;
  ITypeInfo* unk = nullptr;
  // IUnknown is not described here but taken from the standard OLE library, as the base of the
  // interfaces that name no other.
  ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", &stdole), S_OK);
  ASSERT_EQ(stdole->GetTypeInfoOfGuid(IID_IUnknown, &unk), S_OK);
  // A deque and not a vector: descriptions point to each other, and adding to the end of a deque
  // leaves the addresses of existing elements valid. All of them must last until the functions and
  // fields using them have been added.
  std::deque<TYPEDESC> tds;
  // Makes one type description. sub is what a pointer or SAFEARRAY refers to, so calls nest:
  // ptr(ptr(thingT)) describes IThing**.
  auto base = [&](VARTYPE vt, TYPEDESC* sub = nullptr) {
    tds.push_back({});
    tds.back().vt = vt;
    tds.back().lptdesc = sub;
    return &tds.back();
  };
  auto ptr = [&](TYPEDESC* to) { return base(VT_PTR, to); };
  struct P {
    TYPEDESC* type;
    USHORT flags;
  };
  const USHORT in = PARAMFLAG_FIN, io = PARAMFLAG_FIN | PARAMFLAG_FOUT, ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  // Adds one interface to the library. The order inside counts: the base first, then the refs
  // callback, then the functions. The callback fills in reference handles that the functions'
  // parameter types rely on, and these are copied when each function is built. The caller releases
  // the result.
  auto make = [&](const char16_t* name, const IID& iid, std::vector<std::pair<const char16_t*, std::vector<P>>> funcs,
                  std::function<void(ICreateTypeInfo*)> refs, ITypeInfo* baseInfo = nullptr) {
    ICreateTypeInfo* ci = nullptr;
    EXPECT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(name), TKIND_INTERFACE, &ci), S_OK);
    ci->SetGuid(iid);
    // RegisterTypeLib sets up proxies for interfaces that are dual or carry this flag. Without it
    // no proxy could be made for them.
    ci->SetTypeFlags(TYPEFLAG_FOLEAUTOMATION);
    HREFTYPE r = 0;
    EXPECT_EQ(ci->AddRefTypeInfo(baseInfo ? baseInfo : unk, &r), S_OK);
    EXPECT_EQ(ci->AddImplType(0, r), S_OK);
    if (refs) refs(ci);
    for (UINT f = 0; f < funcs.size(); ++f) {
      std::vector<ELEMDESC> el(funcs[f].second.size());
      for (size_t k = 0; k < el.size(); ++k) {
        // A copy of the top level only; deeper levels are still reached through pointers into tds.
        el[k].tdesc = *funcs[f].second[k].type;
        el[k].paramdesc.wParamFlags = funcs[f].second[k].flags;
      }
      FUNCDESC fd{};
      fd.memid = static_cast<MEMBERID>(0x60010000 + f);
      fd.funckind = FUNC_PUREVIRTUAL;
      fd.invkind = INVOKE_FUNC;
      fd.callconv = CC_STDCALL;
      fd.cParams = static_cast<SHORT>(el.size());
      fd.lprgelemdescParam = el.data();
      fd.elemdescFunc.tdesc.vt = VT_HRESULT;
      EXPECT_EQ(ci->AddFuncDesc(f, &fd), S_OK);
      // SetFuncAndParamNames expects the function's name first and then one name per parameter.
      std::vector<const char16_t*> names{funcs[f].first};
      std::vector<std::u16string> pn;
      // Names run pa, pb and so on; the twenty parameters of Values end at pt. All strings are
      // made before any c_str is taken, because a growing vector would move them and leave the
      // pointers dangling.
      for (size_t k = 0; k < el.size(); ++k) pn.push_back(u"p" + std::u16string(1, static_cast<char16_t>(u'a' + k)));
      for (auto& s : pn) names.push_back(s.c_str());
      EXPECT_EQ(ci->SetFuncAndParamNames(f, const_cast<LPOLESTR*>(names.data()), static_cast<UINT>(names.size())), S_OK);
    }
    // Assigns the vtable positions, once all functions are in.
    EXPECT_EQ(ci->LayOut(), S_OK);
    return ci;
  };
  // IThing comes first because ITypes, Holder and IMore refer to it.
  ICreateTypeInfo* thing = make(u"IThing", IID_IThing, {{u"Id", {{ptr(base(VT_I4)), ret}}}, {u"Where", {{ptr(base(VT_I4)), ret}}}},
                                nullptr);
  ITypeInfo* thingInfo = nullptr;
  ASSERT_EQ(thing->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&thingInfo)), S_OK);
  HREFTYPE thingRef = 0;
  std::vector<P> values;
  // The same order as the parameters of ITypes::Values. The second list, for Refs, leaves out
  // VT_ERROR, VT_INT and VT_UINT, as that method has no such parameters.
  for (VARTYPE vt : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL,
                     VT_BSTR, VT_DECIMAL, VT_ERROR, VT_INT, VT_UINT, VT_VARIANT})
    values.push_back({base(vt), in});
  values.push_back({ptr(base(VT_BSTR)), ret});
  std::vector<P> refs;
  for (VARTYPE vt : {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL,
                     VT_BSTR, VT_DECIMAL, VT_VARIANT})
    refs.push_back({ptr(base(vt)), io});
  // Its handle is still empty here. It is filled in by the callback passed to make, since a handle
  // is valid only in the type that added the reference.
  TYPEDESC* thingT = base(VT_USERDEFINED);
  ICreateTypeInfo* types = make(
      u"ITypes", IID_ITypes,
      {{u"Values", values},
       {u"Refs", refs},
       {u"Pass", {{ptr(thingT), in}, {ptr(ptr(thingT)), io}, {ptr(base(VT_I4)), PARAMFLAG_FOUT}, {ptr(ptr(thingT)), ret}}},
       {u"Reverse", {{base(VT_SAFEARRAY, ptr(thingT)), in}, {ptr(base(VT_SAFEARRAY, base(VT_UNKNOWN))), ret}}},
       {u"Where", {{ptr(base(VT_I4)), ret}}}},
      [&](ICreateTypeInfo* ci) {
        EXPECT_EQ(ci->AddRefTypeInfo(thingInfo, &thingRef), S_OK);
        thingT->hreftype = thingRef;
      });
  // Inner { IUnknown* unk; long n; }, Holder { IThing* thing; VARIANT v; Inner inner[2]; BSTR name; }.
  std::vector<ICreateTypeInfo*> records;
  // Describes a record whose fields need no references to other types. The creating interface goes
  // into records and is released at the end; the ITypeInfo returned is the caller's.
  auto record = [&](const char16_t* name, std::vector<TYPEDESC> fields) {
    ICreateTypeInfo* c = nullptr;
    EXPECT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(name), TKIND_RECORD, &c), S_OK);
    for (UINT i = 0; i < fields.size(); ++i) {
      VARDESC vd{};
      vd.memid = MEMBERID_NIL;
      vd.varkind = VAR_PERINSTANCE;
      vd.elemdescVar.tdesc = fields[i];
      EXPECT_EQ(c->AddVarDesc(i, &vd), S_OK);
    }
    records.push_back(c);
    ITypeInfo* t = nullptr;
    c->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&t));
    return t;
  };
  ITypeInfo* innerInfo = record(u"Inner", {*base(VT_UNKNOWN), *base(VT_I4)});
  // Built step by step and not through record, because two of its fields refer to other types.
  // Those references must be added to Holder itself before the fields can be described.
  ICreateTypeInfo* holderC = nullptr;
  ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Holder"), TKIND_RECORD, &holderC), S_OK);
  records.push_back(holderC);
  HREFTYPE innerRef = 0, holderThingRef = 0;
  ASSERT_EQ(holderC->AddRefTypeInfo(innerInfo, &innerRef), S_OK);
  ASSERT_EQ(holderC->AddRefTypeInfo(thingInfo, &holderThingRef), S_OK);
  innerInfo->Release();
  TYPEDESC* innerT = base(VT_USERDEFINED);
  innerT->hreftype = innerRef;
  TYPEDESC* holderThingT = base(VT_USERDEFINED);
  holderThingT->hreftype = holderThingRef;
  // ARRAYDESC ends in an array of bounds and has room for one, which is all that a single
  // dimension needs. The storage has to last until the field has been added.
  std::vector<uint8_t> arrayDesc(sizeof(ARRAYDESC));
  auto* innerArray = reinterpret_cast<ARRAYDESC*>(arrayDesc.data());
  innerArray->tdescElem = *innerT;
  innerArray->cDims = 1;
  // Two elements counted from 0, matching inner[2] in the C++ struct.
  innerArray->rgbounds[0] = {2, 0};
  TYPEDESC* innerArrayT = base(VT_CARRAY);
  innerArrayT->lpadesc = innerArray;
  // Field order decides the offsets, so it must follow the C++ Holder: thing, v, inner, name.
  const std::vector<TYPEDESC*> holderFields = {ptr(holderThingT), base(VT_VARIANT), innerArrayT, base(VT_BSTR)};
  for (UINT i = 0; i < holderFields.size(); ++i) {
    VARDESC vd{};
    vd.memid = MEMBERID_NIL;
    vd.varkind = VAR_PERINSTANCE;
    vd.elemdescVar.tdesc = *holderFields[i];
    ASSERT_EQ(holderC->AddVarDesc(i, &vd), S_OK);
  }
  ITypeInfo* holderInfo = nullptr;
  holderC->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&holderInfo));
  // Shared by Look, which takes the record itself, and Swap, which takes a pointer to it. One
  // handle set in the callback serves both.
  TYPEDESC* holderT = base(VT_USERDEFINED);
  ICreateTypeInfo* recs = make(
      u"IRecords", IID_IRecords, {{u"Look", {{holderT, in}, {ptr(base(VT_BSTR)), ret}}}, {u"Swap", {{ptr(holderT), io}}}},
      [&](ICreateTypeInfo* ci) {
        HREFTYPE r = 0;
        EXPECT_EQ(ci->AddRefTypeInfo(holderInfo, &r), S_OK);
        holderT->hreftype = r;
      });
  recs->Release();
  holderInfo->Release();
  for (auto* c : records) c->Release();
  // Naming IThing as the base gives IMore its first two functions. Only Twice is described, and it
  // lands behind them.
  ICreateTypeInfo* more = make(u"IMore", IID_IMore, {{u"Twice", {{base(VT_I4), in}, {ptr(base(VT_I4)), ret}}}}, nullptr,
                               thingInfo);
  // Writes the file, which has to be done before LoadTypeLib below can read it back.
  ASSERT_EQ(lib->SaveAllChanges(), S_OK);
  more->Release();
  types->Release();
  thingInfo->Release();
  thing->Release();
  unk->Release();
  stdole->Release();
  lib->Release();
  // Registers what was read from the file and not the objects in memory, so the path in the
  // registry leads to the same content a proxy will load later.
  ITypeLib* loaded = nullptr;
  ASSERT_EQ(LoadTypeLib(wfile.c_str(), &loaded), S_OK);
  ASSERT_EQ(RegisterTypeLib(loaded, wfile.c_str(), nullptr), S_OK);
  loaded->Release();
}

class Proxies : public comsrv_test::Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // Starts each test at 0, so objects left over from a test that failed half-way do not count
    // against the next one.
    gThings = 0;
  }
};

// The dual interface of comsrv_dual through its vtable proxy gives what the object gives
// directly, from a multithreaded and from a pumping apartment-threaded caller.
TEST_F(Proxies, DualInterfaceThroughItsVtableProxyGivesTheDirectResults) {
  // The class must be registered before the caller or the host can create it.
  ASSERT_EQ(comsrv_test::runRegister(std::string("'") + COMSRV_DUAL + "'"), 0);
  Host host;
  auto make = [] {
    IUnknown* u = nullptr;
    CoCreateInstance(comsrv::CLSID_Dual, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u));
    return u;
  };
  // Knows the fields of Sample, so RecordClear can later free the strings and release the
  // interfaces inside the records used below.
  IRecordInfo* samples = nullptr;
  ASSERT_EQ(GetRecordInfoFromGuids(comsrv::LIBID_Comsrv, 1, 0, 0, comsrv::GUID_Sample, &samples), S_OK);
  // A thread's apartment kind cannot be changed while COM is initialised on it, so each kind gets
  // a thread of its own.
  for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    std::thread caller([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, kind), S_OK);
      const bool sta = kind == COINIT_APARTMENTTHREADED;
      comsrv::IAutoDual* direct = nullptr;
      ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Dual, nullptr, CLSCTX_INPROC_SERVER, comsrv::IID_IAutoDual,
                                 reinterpret_cast<void**>(&direct)),
                S_OK);
      auto* proxy = host.fetch<comsrv::IAutoDual>(make, comsrv::IID_IAutoDual, sta);
      ASSERT_NE(proxy, nullptr);
      // Equal pointers would mean that no proxy was involved, and both halves of the comparison
      // would test the same path.
      ASSERT_NE(proxy, direct);
      // The same calls run first on the direct object and then on the proxy. Each adds its HRESULT
      // and result as text, and the two lists must be equal at the end. What the object answers is
      // thus not written out here.
      std::vector<std::string> seen[2];
      int which = 0;
      for (comsrv::IAutoDual* d : {direct, proxy}) {
        auto& out = seen[which++];
        // what() runs after the call: arguments are evaluated in no set order.
        auto note = [&](HRESULT hr, auto what) {
          char t[16];
          std::snprintf(t, sizeof t, "%08x ", static_cast<unsigned>(hr));
          out.push_back(t + std::string(what()));
        };
        LONG v = 0;
        note(d->put_Value(17), [&] { return std::string(""); });
        note(d->get_Value(&v), [&] { return std::string(std::to_string(v)); });
        // Echo: every type by value, then by reference (a VT_BYREF VARIANT is given back by value).
        std::vector<VARIANT> all = everyType();
        for (VARIANT& x : all) {
          VARIANT r;
          VariantInit(&r);
          note(d->Echo(x, &r), [&] { return std::string(show(r)); });
          VariantClear(&r);
          // These two have no value that a reference could point to.
          if (x.vt == VT_EMPTY || x.vt == VT_NULL) continue;
          VARIANT ref = var(VT_BYREF | x.vt);
          // A DECIMAL fills the VARIANT from its first byte, so the reference is the address of
          // the VARIANT; the other types have their value in the union.
          ref.byref = x.vt == VT_DECIMAL ? static_cast<void*>(&x) : static_cast<void*>(&x.llVal);
          note(d->Echo(ref, &r), [&] { return std::string(show(r)); });
          VariantClear(&r);
        }
        // Twice, in place: by reference, and on the VARIANT itself.
        for (VARIANT& x : all) {
          if (!(x.vt == VT_I2 || x.vt == VT_I4 || x.vt == VT_R8 || x.vt == VT_CY || x.vt == VT_BOOL || x.vt == VT_BSTR))
            continue;
          VARIANT ref = var(VT_BYREF | x.vt);
          // The reference points into x, so the change made by the call is seen in x afterwards.
          ref.byref = &x.llVal;
          note(d->Twice(&ref), [&] { return std::string(show(x)); });
          // The second form works on a copy of the value the first one already changed. For the
          // VT_I4 entry x has gone from -200000000 to -400000000 before it is copied.
          VARIANT copy;
          VariantInit(&copy);
          VariantCopy(&copy, &x);
          note(d->Twice(&copy), [&] { return std::string(show(copy)); });
          VariantClear(&copy);
        }
        clearAll(all);
        SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 4);
        for (LONG i = 0; i < 4; ++i) SafeArrayPutElement(a, &i, &i);
        double sum = 0;
        note(d->SumArray(a, &sum), [&] { return std::string(std::to_string(sum)); });
        SafeArrayDestroy(a);
        SAFEARRAY* made = nullptr;
        note(d->MakeArray(3, &made), [&] {
          // Takes over the array to print it, and the clear then destroys it together with its
          // strings.
          VARIANT w = var(VT_ARRAY | VT_BSTR);
          w.parray = made;
          std::string s = show(w);
          VariantClear(&w);
          return s;
        });
        note(d->MakeArray(-1, &made), [&] { return std::string(made ? "array" : "none"); });
        note(d->Fail(), [&] { return std::string(""); });
        note(d->FailPlain(), [&] { return std::string(""); });
        // An interface in and out: the caller's own object comes back as itself.
        auto* thing = new Thing(5);
        VARIANT t = var(VT_UNKNOWN);
        t.punkVal = static_cast<IThing*>(thing);
        VARIANT r;
        VariantInit(&r);
        HRESULT hr = d->Echo(t, &r);
        // Raw pointers would differ from run to run, so the expected case is turned into a word.
        note(hr, [&] { return std::string(r.vt == VT_UNKNOWN && r.punkVal == static_cast<IUnknown*>(static_cast<IThing*>(thing)) ? "itself" : show(r)); });
        VariantClear(&r);
        // Through the IDispatch slots of the dual.
        VARIANT arg = var(VT_I4);
        arg.lVal = 12;
        // One positional argument and no named ones.
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        note(d->Invoke(comsrv::kEcho, GUID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), [&] { return std::string(show(r)); });
        VariantClear(&r);
        // Records: made by the object (its object field the object itself, as a proxy here), by
        // value, and in and out carrying the caller's own object, which comes back as itself.
        IUnknown* self = identity(d);
        auto shown = [&](const comsrv::Sample& x) {
          // Turns an interface into its role. Identities are compared and not the interface
          // pointers, because one object can be reached through several interfaces.
          auto who = [&](IUnknown* p) -> std::string {
            const IUnknown* o = identity(p);
            return !o ? "null" : o == self ? "the object" : o == static_cast<IUnknown*>(static_cast<IThing*>(thing)) ? "itself" : "other";
          };
          std::string t = std::to_string(x.flags) + "|" + narrow(x.name) + "|" +
                          (x.value.vt == VT_UNKNOWN ? who(x.value.punkVal) : show(x.value)) + "|" + who(x.object);
          t += std::string("|") + (!x.dual ? "null" : identity(x.dual) == self ? "the object" : "other");
          char b[120];
          std::snprintf(b, sizeof b, "|%g|%d|%lld|%ld,%ld,%ld|%d", x.weight, x.tag, static_cast<long long>(x.price.int64),
                        static_cast<long>(x.counts[0]), static_cast<long>(x.counts[1]), static_cast<long>(x.counts[2]),
                        static_cast<int>(x.shade));
          return t + b;
        };
        BSTR name = SysAllocString(u"rec");
        // Must start zeroed: the call fills it in, and stray values in it could be taken for
        // strings or interfaces to release.
        comsrv::Sample sample{};
        note(d->MakeSample(name, &sample), [&] { return shown(sample); });
        SysFreeString(name);
        BSTR text = nullptr;
        note(d->SampleText(sample, &text), [&] { return narrow(text); });
        SysFreeString(text);
        // The record owns what its fields hold, so each interface put into it gets an AddRef: two
        // for thing, in value and object, and one for d. RecordClear gives them back.
        comsrv::Sample own{};
        own.flags = 3;
        own.name = SysAllocString(u"own");
        own.value.vt = VT_UNKNOWN;
        own.value.punkVal = static_cast<IThing*>(thing);
        thing->AddRef();
        own.object = static_cast<IThing*>(thing);
        thing->AddRef();
        own.dual = d;
        d->AddRef();
        own.weight = -1.5;
        own.counts[2] = 9;
        // Passed by value, so the record printed after the call must be the same as before it.
        note(d->SampleText(own, &text), [&] { return narrow(text) + " " + shown(own); });
        SysFreeString(text);
        note(d->TwiceSample(&own), [&] { return shown(own); });
        // The second call sends a record that has already crossed once, so a field damaged on the
        // way back would show here.
        note(d->TwiceSample(&own), [&] { return shown(own); });
        samples->RecordClear(&sample);
        samples->RecordClear(&own);
        // The host may still hold references to thing, and in a single-threaded apartment their
        // release arrives as a message. Waiting until one reference is left makes the check below
        // exact.
        if (sta) pumpWhile([&] { return thing->refs.load() > 1; });
        EXPECT_EQ(thing->Release(), 0u);
      }
      EXPECT_EQ(seen[0], seen[1]);
      // Two lists that are equal because both are nearly empty would prove nothing.
      EXPECT_GT(seen[0].size(), 50u);
      // One identity: the dual proxy, the IDispatch proxy and IUnknown lead to each other.
      IDispatch* disp = nullptr;
      IUnknown* u1 = nullptr;
      IUnknown* u2 = nullptr;
      comsrv::IAutoDual* again = nullptr;
      ASSERT_EQ(proxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
      ASSERT_EQ(disp->QueryInterface(comsrv::IID_IAutoDual, reinterpret_cast<void**>(&again)), S_OK);
      // The proxy hands out the same pointer each time it is asked for the same interface, even by
      // way of another one.
      EXPECT_EQ(again, proxy);
      proxy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
      disp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
      EXPECT_EQ(u1, u2);
      void* none = nullptr;
      EXPECT_EQ(proxy->QueryInterface(IID_IThing, &none), E_NOINTERFACE);  // not in the registry
      for (IUnknown* p : {static_cast<IUnknown*>(disp), u1, u2, static_cast<IUnknown*>(again)}) p->Release();
      // Each reference taken above has been given back by now, so this must be the last one; a
      // call that leaked a reference to the proxy would leave more.
      EXPECT_EQ(proxy->Release(), 0u);
      EXPECT_EQ(direct->Release(), 0u);
      CoUninitialize();
    });
    caller.join();
  }
  samples->Release();
  // Also covers the test's objects that travelled inside VARIANTs and records.
  EXPECT_EQ(gThings.load(), 0);
}

// Records cross both ways: the object sees proxies of the caller's interfaces (in a typed field,
// a VARIANT and the nested records of a fixed array); the caller gets its own back as
// themselves, the object's as proxies, and the object its own as itself.
TEST_F(Proxies, RecordsCarryTheirInterfacesBothWays) {
  registerTestLibrary(dir_);
  Host host;
  for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    std::thread caller([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, kind), S_OK);
      auto* proxy = host.fetch<IRecords>([] { return static_cast<IUnknown*>(new Records); }, IID_IRecords,
                                         kind == COINIT_APARTMENTTHREADED);
      ASSERT_NE(proxy, nullptr);
      // Each thing has two references after the loop below: one the test keeps to the end and one
      // that moves with the record.
      Thing* t[4] = {new Thing(1), new Thing(2), new Thing(3), new Thing(4)};
      auto unk = [&](int k) { return static_cast<IUnknown*>(static_cast<IThing*>(t[k])); };
      for (Thing* x : t) x->AddRef();  // the record's references
      Holder h{};
      h.thing = t[0];
      h.v.vt = VT_UNKNOWN;
      h.v.punkVal = unk(1);
      // The numbers 1 and 2 appear as "12" at the end of the text from Look and are doubled by
      // Swap.
      h.inner[0] = {unk(2), 1};
      h.inner[1] = {unk(3), 2};
      h.name = SysAllocString(u"h");
      BSTR text = nullptr;
      ASSERT_EQ(proxy->Look(h, &text), S_OK);
      // All four things live in the caller's apartment, so from the host each of them runs "away".
      EXPECT_EQ(narrow(text), "h:away,away,away,away,12");
      SysFreeString(text);
      EXPECT_EQ(h.thing, t[0]);  // by value: the caller's record as it was
      EXPECT_EQ(h.inner[1].unk, unk(3));
      ASSERT_EQ(proxy->Swap(&h), S_OK);
      // The caller's own objects must come back as the original pointers and not as proxies of
      // proxies. After the rotation, thing holds the third, inner[0] the fourth and inner[1] the
      // second.
      EXPECT_EQ(h.thing, static_cast<IThing*>(t[2]));
      EXPECT_EQ(h.inner[0].unk, unk(3));
      EXPECT_EQ(h.inner[1].unk, unk(1));
      // 1 and 2 doubled are 2 and 4, read as 24.
      EXPECT_EQ(h.inner[0].n * 10 + h.inner[1].n, 24);
      EXPECT_EQ(narrow(h.name), "h!");
      ASSERT_EQ(h.v.vt, VT_UNKNOWN);
      // The object the host put into v arrives as a proxy. Its Id is 9, and its calls run on the
      // host's thread.
      IThing* nine = nullptr;
      ASSERT_EQ(h.v.punkVal->QueryInterface(IID_IThing, reinterpret_cast<void**>(&nine)), S_OK);
      LONG id = 0, where = 0;
      nine->Id(&id);
      nine->Where(&where);
      nine->Release();
      EXPECT_EQ(id, 9);
      EXPECT_EQ(static_cast<DWORD>(where), host.tid());
      ASSERT_EQ(proxy->Look(h, &text), S_OK);
      // The second entry is now "host": the proxy in v was turned back into the host's own object
      // on its way home. The other three are still the caller's.
      EXPECT_EQ(narrow(text), "h!:away,host,away,away,24");
      SysFreeString(text);
      // Releases what the record holds after Swap, which is no longer what was put in. The first
      // thing was let go by the host already.
      h.thing->Release();
      VariantClear(&h.v);
      for (Inner& i : h.inner) i.unk->Release();
      SysFreeString(h.name);
      // The object's copies let go of theirs: released on its thread, answered here.
      pumpWhile([&] { return std::any_of(t, t + 4, [](Thing* x) { return x->refs.load() > 1; }); });
      // With the host's references gone, the test's own is the last for each of the four.
      for (Thing* x : t) EXPECT_EQ(x->Release(), 0u);
      EXPECT_EQ(proxy->Release(), 0u);
      CoUninitialize();
    });
    caller.join();
  }
  // Releases the host sent back to the callers' objects may still be on their way: the host
  // answers each posted job after what was queued before it.
  for (int k = 0; k < 1000 && gThings.load() > 0; ++k) {
    host.run([] {}, false);
    std::this_thread::yield();
  }
  EXPECT_EQ(gThings.load(), 0);
}

// A library of the test's own: every type by value and by reference, typed interfaces both
// ways, arrays of interfaces; each call runs on the host thread.
TEST_F(Proxies, TypedInterfacesOfEveryShapeCrossBothWays) {
  registerTestLibrary(dir_);
  Host host;
  for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    std::thread caller([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, kind), S_OK);
      const bool sta = kind == COINIT_APARTMENTTHREADED;
      // The real object on the host, noted while it is created, so the test can look at its
      // lastIn. It is read here but not called.
      Types* home = nullptr;
      auto* direct = new Types;
      ITypes* proxy = host.fetch<ITypes>(
          [&] {
            home = new Types;
            return static_cast<IUnknown*>(home);
          },
          IID_ITypes, sta);
      ASSERT_NE(proxy, nullptr);
      LONG where = 0;
      // Proves that calls through the proxy run on the host's thread; without that, the comparison
      // below would say nothing about crossing.
      ASSERT_EQ(proxy->Where(&where), S_OK);
      EXPECT_EQ(static_cast<DWORD>(where), host.tid());
      std::vector<std::string> seen[2];
      int which = 0;
      for (ITypes* t : {static_cast<ITypes*>(direct), proxy}) {
        auto& out = seen[which++];
        CY cy;
        cy.int64 = -77;
        DECIMAL dec{};
        dec.scale = 2;
        dec.u.Lo64 = 31415;
        BSTR n = SysAllocString(u"name");
        VARIANT s = var(VT_R8);
        s.dblVal = 0.125;
        BSTR text = nullptr;
        // The unsigned values are beyond the range of the signed type of the same width: 200 for 8
        // bits, 60000 for 16, 3000000000 for 32 and 10000000000000000000 for 64. The signed ones
        // are negative, so a mistake in sign or width changes the text.
        EXPECT_EQ(t->Values(-3, 200, -300, 60000, -70000, 3000000000u, -5000000000ll, 10000000000000000000ull, 0.5f,
                            1.0 / 3, cy, 44000.5, VARIANT_TRUE, n, dec, E_FAIL, -9, 9, s, &text),
                  S_OK);
        // Takes over the returned string, prints it and frees it.
        VARIANT tv = var(VT_BSTR);
        tv.bstrVal = text;
        out.push_back(show(tv));
        VariantClear(&tv);
        // Small distinct values, so that two arguments exchanged on the way would show. cy, n and
        // dec go on from the call above.
        CHAR a = 1;
        BYTE b = 2;
        SHORT c = 3;
        USHORT d = 4;
        LONG e = 5;
        ULONG f = 6;
        LONGLONG g = 7;
        ULONGLONG h = 8;
        FLOAT i = 9;
        DOUBLE j = 10;
        DATE l = 12;
        VARIANT_BOOL m = VARIANT_FALSE;
        VARIANT p = var(VT_I4);
        p.lVal = 21;
        EXPECT_EQ(t->Refs(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &cy, &l, &m, &n, &dec, &p), S_OK);
        // Borrows n for printing. n stays in use for the next call and is freed after that.
        VARIANT nv = var(VT_BSTR);
        nv.bstrVal = n;
        char buf[256];
        std::snprintf(buf, sizeof buf, "%d %u %d %u %d %u %lld %llu %g %g %lld %g %d %s %llu %s", a, b, c, d,
                      static_cast<int>(e), static_cast<unsigned>(f), static_cast<long long>(g),
                      static_cast<unsigned long long>(h), i, j, static_cast<long long>(cy.int64), l, m,
                      show(nv).c_str(), static_cast<unsigned long long>(dec.u.Lo64), show(p).c_str());
        out.push_back(buf);
        // A VARIANT by reference holding an interface: the caller's goes, a thing of the
        // object's side comes back (as a proxy from the host).
        auto* mine = new Thing(1);
        // p takes over the only reference to mine. Refs clears it, so mine is gone by the end of
        // the round and must not be released here.
        p = var(VT_UNKNOWN);
        p.punkVal = static_cast<IThing*>(mine);
        EXPECT_EQ(t->Refs(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &cy, &l, &m, &n, &dec, &p), S_OK);
        SysFreeString(n);
        ASSERT_EQ(p.vt, VT_UNKNOWN);
        IThing* back = nullptr;
        ASSERT_EQ(p.punkVal->QueryInterface(IID_IThing, reinterpret_cast<void**>(&back)), S_OK);
        LONG id = 0, at = 0;
        back->Id(&id);
        back->Where(&at);
        out.push_back("byref itf " + std::to_string(id));
        // The thread differs between the two runs by design, so it is checked here and kept out of
        // the compared texts.
        EXPECT_EQ(static_cast<DWORD>(at), t == proxy ? host.tid() : tid());
        back->Release();
        VariantClear(&p);
        // Typed interfaces: the caller's thing reaches the object as a proxy, is called from
        // there, and comes back as itself in both out parameters.
        auto* given = new Thing(42);
        // The slot carries the only reference to this thing; Pass releases it when it puts given
        // in its place.
        IThing* slot = new Thing(7);
        IThing* got = nullptr;
        LONG seenId = 0;
        EXPECT_EQ(t->Pass(given, &slot, &seenId, &got), S_OK);
        // Both runs should give "pass 42 slot=given out=given".
        out.push_back("pass " + std::to_string(seenId) + (slot == given ? " slot=given" : " slot?") +
                      (got == given ? " out=given" : " out?"));
        Types* obj = t == proxy ? home : direct;
        EXPECT_EQ(obj->lastIn == given, t != proxy);  // a proxy on the host's side
        // The slot and the result each came back with a reference of their own, apart from the one
        // in given that is released further down.
        if (slot) slot->Release();
        if (got) got->Release();
        // SAFEARRAY(IThing*) in, SAFEARRAY(IUnknown*) out: the caller's own things, reversed.
        SAFEARRAY* arr = SafeArrayCreateVector(VT_UNKNOWN, 1, 3);
        std::vector<Thing*> ts{new Thing(100), new Thing(101), new Thing(102)};
        for (LONG k = 0; k < 3; ++k) {
          LONG idx = k + 1;
          SafeArrayPutElement(arr, &idx, static_cast<IUnknown*>(static_cast<IThing*>(ts[k])));
        }
        SAFEARRAY* rev = nullptr;
        EXPECT_EQ(t->Reverse(arr, &rev), S_OK);
        std::string r = "reverse";
        for (LONG k = 1; rev && k <= 3; ++k) {
          IUnknown* e = nullptr;
          SafeArrayGetElement(rev, &k, &e);
          // Finds each element among the caller's own objects by pointer, giving "reverse 102 101
          // 100". A proxy in place of an original would add nothing.
          for (size_t q = 0; q < ts.size(); ++q)
            if (e == static_cast<IUnknown*>(static_cast<IThing*>(ts[q]))) r += " " + std::to_string(ts[q]->id);
          if (e) e->Release();
        }
        out.push_back(r);
        if (rev) SafeArrayDestroy(rev);
        SafeArrayDestroy(arr);
        for (Thing* x : ts) x->Release();
        given->Release();
        // By now the caller has dropped its references, so any thing still alive is held from the
        // host's side or on its way to being released.
        if (sta) pumpWhile([&] { return gThings.load() > 0; });
      }
      EXPECT_EQ(seen[0], seen[1]);
      EXPECT_EQ(direct->Release(), 0u);
      EXPECT_EQ(proxy->Release(), 0u);
      CoUninitialize();
    });
    caller.join();
  }
  // Everything given back: the host's references to the callers' things went with the calls.
  host.run([] {}, false);
  EXPECT_EQ(gThings.load(), 0);
}

// An interface derived from another described one: the inherited slots come from the base's
// functions; a third apartment gets RPC_E_WRONG_THREAD, and after the host's apartment ended
// every call RPC_E_DISCONNECTED.
TEST_F(Proxies, DerivedInterfaceWrongThreadAndDisconnected) {
  registerTestLibrary(dir_);
  Host host;
  std::thread caller([&] {
    CoInitialize(nullptr);
    auto* more = host.fetch<IMore>([] { return static_cast<IUnknown*>(static_cast<IThing*>(new More(8))); }, IID_IMore,
                                   true);
    ASSERT_NE(more, nullptr);
    LONG id = 0, where = 0, twice = 0;
    // The first two calls go through slots described in IThing's type information, the third
    // through IMore's own. All three have to reach the right function for 8, the host's thread and
    // 42 to come back.
    EXPECT_EQ(more->Id(&id), S_OK);
    EXPECT_EQ(more->Where(&where), S_OK);
    EXPECT_EQ(more->Twice(21, &twice), S_OK);
    EXPECT_EQ(id, 8);
    EXPECT_EQ(static_cast<DWORD>(where), host.tid());
    EXPECT_EQ(twice, 42);
    IThing* thing = nullptr;
    ASSERT_EQ(more->QueryInterface(IID_IThing, reinterpret_cast<void**>(&thing)), S_OK);
    EXPECT_NE(static_cast<void*>(thing), static_cast<void*>(more));  // a proxy of its own
    EXPECT_EQ(thing->Id(&id), S_OK);
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    more->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    thing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    // Separate proxies for two interfaces still belong to one object, so both must lead to the
    // same IUnknown.
    EXPECT_EQ(u1, u2);
    u1->Release();
    u2->Release();
    // Uses the pointer in another apartment without marshalling it. The call must be refused there
    // and not run.
    std::thread([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      LONG x = 0;
      EXPECT_EQ(more->Twice(1, &x), RPC_E_WRONG_THREAD);
      CoUninitialize();
    }).join();
    host.run([] { CoUninitialize(); }, true);  // the host leaves COM; its loop goes on
    EXPECT_EQ(gThings.load(), 0);  // released there when its apartment ended
    // The proxies outlive the apartment of their object. Calls fail with a plain error, and
    // Release still works and counts down to 0.
    EXPECT_EQ(more->Twice(1, &twice), RPC_E_DISCONNECTED);
    EXPECT_EQ(thing->Id(&id), RPC_E_DISCONNECTED);
    thing->Release();
    EXPECT_EQ(more->Release(), 0u);
    CoUninitialize();
  });
  caller.join();
}

// A library registered under the user's locale only still gives its interfaces proxies.
TEST_F(Proxies, InterfaceOfALibraryRegisteredUnderTheUserLocaleCrosses) {
  // The one test that registers under a locale other than 0.
  registerTestLibrary(dir_, 0x0409);
  BSTR path = nullptr;
  // Checks the starting point: under locale 0 the library cannot be found, so a proxy that works
  // below must have come from the entry for the user's locale.
  ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_Test, 1, 0, 0, &path), TYPE_E_LIBNOTREGISTERED);
  Host host;
  std::thread caller([&] {
    CoInitialize(nullptr);
    auto* more = host.fetch<IMore>([] { return static_cast<IUnknown*>(static_cast<IThing*>(new More(5))); }, IID_IMore,
                                   true);
    ASSERT_NE(more, nullptr);
    LONG where = 0, twice = 0;
    EXPECT_EQ(more->Where(&where), S_OK);
    EXPECT_EQ(static_cast<DWORD>(where), host.tid());
    EXPECT_EQ(more->Twice(4, &twice), S_OK);
    EXPECT_EQ(twice, 8);
    EXPECT_EQ(more->Release(), 0u);
    CoUninitialize();
  });
  caller.join();
}

// comsrv_auto fires its events from a thread of its own, outside COM: a sink of a pumping
// requester, advised on the host through a proxy, is called back on the requester's thread
// while it waits in 700 ms slices.
struct Sink final : IDispatch {
  // Counts references but does not delete itself on the last one; the test deletes it once the
  // count is back to its own single reference.
  std::atomic<ULONG> refs{1};
  std::vector<LONG> ticks;
  std::vector<DWORD> threads;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // An event interface of this kind is called through IDispatch::Invoke, so the same pointer
    // answers for its id.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == comsrv::DIID_AutoEvents) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // Records calls of member 1 with exactly one VT_I4 argument. Anything else is accepted without
    // a trace and shows as a missing tick.
    if (id == 1 && p->cArgs == 1 && p->rgvarg[0].vt == VT_I4) {
      ticks.push_back(p->rgvarg[0].lVal);  // only ever on the requester's thread
      threads.push_back(tid());
    }
    return S_OK;
  }
};

TEST_F(Proxies, SinkOfAPumpingRequesterIsCalledBackOnItsThreadWhileItWaits) {
  registerAll();
  // The events interface is a dispatch interface: it crosses as IDispatch.
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Interface\\{6A1C0E20-53B7-4E0A-9C41-1B2D60000030}\\ProxyStubClsid32", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // The class id of the standard proxy for IDispatch, which can carry any dispatch interface.
  const char ps[] = "{00020420-0000-0000-C000-000000000046}";
  // The size includes the terminating zero, as a REG_SZ value should.
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(ps), sizeof ps), 0);
  RegCloseKey(key);
  Host host;
  std::thread requester([&] {
    CoInitialize(nullptr);
    // On the heap: a failed assertion leaves without CoUninitialize, and the thread's end then
    // gives back the references it exported.
    auto* sinkObject = new Sink;
    Sink& sink = *sinkObject;
    IStream* sinkStream = nullptr;
    // Must run on the thread that owns the sink. The stream can be read once, by the host in the
    // factory below.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(comsrv::DIID_AutoEvents, &sink, &sinkStream), S_OK);
    // Stays a failure unless Advise is reached, so any step that goes wrong before it shows in the
    // check after the fetch.
    HRESULT advised = E_FAIL;
    auto* d = host.fetch<IDispatch>(
        [&]() -> IUnknown* {
          IDispatch* obj = nullptr;
          IDispatch* sinkProxy = nullptr;
          CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                           reinterpret_cast<void**>(&obj));
          // Turns the stream into a proxy of the sink that is valid on the host's thread, and
          // releases the stream.
          CoGetInterfaceAndReleaseStream(sinkStream, comsrv::DIID_AutoEvents, reinterpret_cast<void**>(&sinkProxy));
          IConnectionPointContainer* cpc = nullptr;
          IConnectionPoint* cp = nullptr;
          DWORD cookie = 0;
          if (obj && sinkProxy && SUCCEEDED(obj->QueryInterface(IID_IConnectionPointContainer,
                                                                 reinterpret_cast<void**>(&cpc)))) {
            if (SUCCEEDED(cpc->FindConnectionPoint(comsrv::DIID_AutoEvents, &cp))) {
              advised = cp->Advise(sinkProxy, &cookie);
              cp->Release();
            }
            cpc->Release();
          }
          // Drops the factory's own reference. The connection made by Advise keeps the sink for as
          // long as it needs it.
          if (sinkProxy) sinkProxy->Release();
          return obj;
        },
        IID_IDispatch, true);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(advised, S_OK);
    // Asks for three events, which should arrive with the values 1, 2 and 3.
    VARIANT n = var(VT_I4);
    n.lVal = 3;
    DISPPARAMS dp{&n, nullptr, 1, 0};
    ASSERT_EQ(d->Invoke(comsrv::kFire, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    // (A safety net only: a lost event fails the test instead of hanging it.)
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The callbacks are delivered by dispatching messages, so the thread has to pump while it
    // waits. The wait ends as soon as a message comes; 700 ms is its upper limit.
    while (sink.ticks.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 700, QS_ALLINPUT);
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
    EXPECT_EQ(sink.ticks, (std::vector<LONG>{1, 2, 3}));
    // All three calls must have run on this thread, although the events start on another one.
    EXPECT_EQ(sink.threads, std::vector<DWORD>(3, tid()));
    // The last reference, so the object goes, and with it the connection that held the proxy of
    // the sink.
    EXPECT_EQ(d->Release(), 0u);
    pumpWhile([&] { return sink.refs.load() > 1; });  // the host's proxy of the sink went with the object
    delete sinkObject;
    CoUninitialize();
  });
  requester.join();
}

// Arrays of interfaces through IDispatch: 1 gives its argument back, 2 reverses an array
// given by reference, 3 reverses the array a VARIANT given by reference holds. Notes whether
// an element it saw was one of `originals` (it must see proxies).
struct Arrays final : IDispatch {
  // Lives on the test's stack, so Release counts but does not delete.
  std::atomic<ULONG> refs{1};
  // Borrowed pointers, filled in by the caller before its first call and used here for comparison
  // only.
  std::vector<IUnknown*> originals;
  bool sawOriginal = false;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Builds a new array with the same element type and lower bound and leaves the given one alone;
  // the caller of this function destroys that and owns the result. On the way it notes whether an
  // element is one of the caller's originals, which would mean it crossed without a proxy.
  SAFEARRAY* reversed(SAFEARRAY* a) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    VARTYPE vt = VT_UNKNOWN;
    SafeArrayGetVartype(a, &vt);
    SAFEARRAY* r = SafeArrayCreateVector(vt, lo, static_cast<ULONG>(hi - lo + 1));
    for (LONG k = lo; k <= hi; ++k) {
      IUnknown* e = nullptr;
      SafeArrayGetElement(a, &k, &e);
      for (IUnknown* o : originals) sawOriginal = sawOriginal || e == o;
      LONG at = hi - (k - lo);
      SafeArrayPutElement(r, &at, e);
      if (e) e->Release();
    }
    return r;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    VARIANT& a = p->rgvarg[0];
    switch (id) {
      case 1:
        // Looks at elements 0 to 2 and leaves anything that is not an array alone.
        for (LONG k = 0; a.vt & VT_ARRAY && k < 3; ++k) {
          IUnknown* e = nullptr;
          SafeArrayGetElement(a.parray, &k, &e);
          for (IUnknown* o : originals) sawOriginal = sawOriginal || e == o;
          if (e) e->Release();
        }
        // Copies the array and takes a reference for each element, so the result is independent of
        // the argument.
        return VariantCopy(result, &a);
      case 2: {
        // The reversed array is complete before the old one is destroyed, because its elements are
        // read from there. The new pointer then goes back through the reference.
        SAFEARRAY* r = reversed(*a.pparray);
        SafeArrayDestroy(*a.pparray);
        *a.pparray = r;
        return S_OK;
      }
      case 3: {
        // The same one level deeper: the reference leads to a VARIANT and the array is inside it.
        // The VARIANT's type stays right, as the new array has the same element type.
        SAFEARRAY* r = reversed(a.pvarVal->parray);
        SafeArrayDestroy(a.pvarVal->parray);
        a.pvarVal->parray = r;
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

TEST_F(Proxies, ArraysOfInterfacesCrossIDispatchBothWays) {
  // Declared before the host, so it is destroyed after it.
  Arrays obj;
  Host host;
  std::thread caller([&] {
    CoInitialize(nullptr);
    auto* d = host.fetch<IDispatch>(
        [&] {
          // The reference handed to fetch. With it given back at the end, the count returns to the
          // 1 checked last.
          obj.AddRef();
          return static_cast<IUnknown*>(&obj);
        },
        IID_IDispatch, true);
    ASSERT_NE(d, nullptr);
    std::vector<Thing*> ts{new Thing(1), new Thing(2), new Thing(3)};
    for (Thing* t : ts) obj.originals.push_back(static_cast<IThing*>(t));
    // Adding an element takes a reference of its own, so ts keeps the ones it has.
    auto fresh = [&](VARTYPE vt) {
      SAFEARRAY* a = SafeArrayCreateVector(vt, 0, 3);
      for (LONG k = 0; k < 3; ++k) SafeArrayPutElement(a, &k, static_cast<IUnknown*>(static_cast<IThing*>(ts[k])));
      return a;
    };
    // Writes the ids of the elements that are the caller's own objects, in array order. An element
    // that came back as a proxy adds nothing, so "123" also proves that all three are the
    // originals.
    auto ids = [&](SAFEARRAY* a) {
      std::string r;
      for (LONG k = 0; a && k < 3; ++k) {
        IUnknown* e = nullptr;
        SafeArrayGetElement(a, &k, &e);
        for (Thing* t : ts)
          if (e == static_cast<IUnknown*>(static_cast<IThing*>(t))) r += std::to_string(t->id);
        if (e) e->Release();
      }
      return r;
    };
    // By value, back as the result.
    VARIANT v = var(VT_ARRAY | VT_UNKNOWN);
    v.parray = fresh(VT_UNKNOWN);
    VARIANT r;
    VariantInit(&r);
    DISPPARAMS dp{&v, nullptr, 1, 0};
    EXPECT_EQ(d->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.vt, VT_ARRAY | VT_UNKNOWN);
    EXPECT_EQ(ids(r.parray), "123");
    VariantClear(&r);
    // By reference: the array is replaced.
    VARIANT ref = var(VT_BYREF | VT_ARRAY | VT_UNKNOWN);
    // Points at the array pointer inside v, so the array the call puts in its place ends up in v.
    ref.pparray = &v.parray;
    dp.rgvarg = &ref;
    EXPECT_EQ(d->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(ids(v.parray), "321");
    // Inside a VARIANT by reference.
    ref = var(VT_BYREF | VT_VARIANT);
    // The old ref held a mere address, so it could be overwritten without a clear. dp still points
    // at it and picks up the new content.
    ref.pvarVal = &v;
    EXPECT_EQ(d->Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UNKNOWN);
    // Reversed a second time, the array is back in its first order.
    EXPECT_EQ(ids(v.parray), "123");
    VariantClear(&v);
    EXPECT_FALSE(obj.sawOriginal);  // the host saw proxies
    for (Thing* t : ts) t->Release();
    EXPECT_EQ(d->Release(), 0u);
    // Clearing v and releasing ts gave back the caller's references. What is left belongs to the
    // host's proxies, and their release arrives by message.
    pumpWhile([&] { return gThings.load() > 0; });
    CoUninitialize();
  });
  caller.join();
  // Lets the host finish its queued work before the count of obj is read.
  host.run([] {}, false);
  EXPECT_EQ(obj.refs.load(), 1u);
}

// An object of the multithreaded apartment: 1 notes the thread it runs on, 2 waits until two
// calls are inside at once.
struct Meeting final : IDispatch {
  // Lives on the stack of the test that uses it, so Release does not delete it.
  std::atomic<ULONG> refs{1};
  // Guards inside and threads, as calls can arrive on several threads at once.
  std::mutex lock;
  std::condition_variable cv;
  int inside = 0;
  std::vector<DWORD> threads;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    // Held for the whole call, except that the wait below releases it while it sleeps. That is
    // what lets the second call in.
    std::unique_lock g(lock);
    if (id == 1) {
      threads.push_back(tid());
      return S_OK;
    }
    // Is not counted down again: once two calls have met, the condition stays true for both, in
    // whatever order they wake.
    ++inside;
    cv.notify_all();
    cv.wait(g, [&] { return inside >= 2; });
    return S_OK;
  }
};

// A call without arguments or result, for objects that look at the member id alone.
HRESULT invoke(IDispatch* d, DISPID id) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
}

// Calls into the multithreaded apartment run on a few reused workers, and one more starts
// when every worker waits (two calls that must meet both run).
TEST_F(Proxies, MultithreadedCallsRunOnAFewReusedWorkers) {
  Meeting obj;
  // Reading a stream uses it up, so each of the two callers gets its own.
  std::vector<IStream*> streams(2, nullptr);
  // Manual-reset events, both unset at first: made says that the streams are ready, done lets the
  // apartment's thread go.
  HANDLE made = CreateEvent(nullptr, TRUE, FALSE, nullptr), done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread mta([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (auto& s : streams) CoMarshalInterThreadInterfaceInStream(IID_IDispatch, &obj, &s);
    SetEvent(made);
    // Keeps the multithreaded apartment and what it exported alive while the callers work.
    WaitForSingleObject(done, INFINITE);
    CoUninitialize();
  });
  WaitForSingleObject(made, INFINITE);
  std::vector<std::thread> callers;
  for (int k = 0; k < 2; ++k)
    callers.emplace_back([&, k] {
      // Each caller has a single-threaded apartment of its own, so its calls have to cross into
      // the multithreaded one.
      CoInitialize(nullptr);
      IDispatch* d = nullptr;
      ASSERT_EQ(CoGetInterfaceAndReleaseStream(streams[k], IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
      for (int i = 0; i < 40; ++i) EXPECT_EQ(invoke(d, 1), S_OK);
      // Returns only when both callers are inside, so it needs two workers at the same time. With
      // just one the first call would wait for good.
      EXPECT_EQ(invoke(d, 2), S_OK);
      d->Release();
      CoUninitialize();
    });
  for (auto& t : callers) t.join();
  // std::unique drops neighbouring duplicates only, hence the sort. The callers have been joined,
  // so the list can be read without the lock.
  std::sort(obj.threads.begin(), obj.threads.end());
  // Two callers with 40 calls each.
  ASSERT_EQ(obj.threads.size(), 80u);
  const auto distinct = std::unique(obj.threads.begin(), obj.threads.end()) - obj.threads.begin();
  EXPECT_LE(distinct, 6);  // a thread per call would give 80
  SetEvent(done);
  mta.join();
  EXPECT_EQ(obj.refs.load(), 1u);
  CloseHandle(made);
  CloseHandle(done);
}

// A host thread that ends without leaving COM answers the call queued to it.
TEST_F(Proxies, CallsQueuedToAThreadThatEndsInsideComAreAnswered) {
  Meeting obj;
  IStream* s = nullptr;
  HANDLE made = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread host([&] {
    CoInitialize(nullptr);
    MSG m;
    // Peeking creates the thread's message queue before anything can be sent to it; nothing is
    // removed.
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    CoMarshalInterThreadInterfaceInStream(IID_IDispatch, &obj, &s);
    // The loop below looks at messages without removing them and stops at one that has a window,
    // unlike messages posted to the thread itself. The call is therefore still in the queue when
    // the thread ends.
    SetEvent(made);
    // Waits for the call to arrive, then ends without serving it or calling CoUninitialize.
    while (!(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE) && m.hwnd))
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
  });
  WaitForSingleObject(made, INFINITE);
  // Carries the result of the first call to the test's thread, where it can be waited for with a
  // time limit, which join does not offer.
  std::promise<HRESULT> answer;
  std::thread caller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDispatch* d = nullptr;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(s, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    answer.set_value(invoke(d, 1));
    // A later call, made after the host has gone, must fail the same way and not wait.
    EXPECT_EQ(invoke(d, 1), RPC_E_DISCONNECTED);
    d->Release();
    CoUninitialize();
  });
  auto f = answer.get_future();
  // (A safety net only: a caller left waiting fails the test instead of hanging it.)
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the caller was left waiting";
    caller.detach();
    host.join();
    return;
  }
  EXPECT_EQ(f.get(), RPC_E_DISCONNECTED);
  caller.join();
  host.join();
  // The object was not reached: the first call was answered because its thread ended, not because
  // it was served.
  EXPECT_TRUE(obj.threads.empty());
  EXPECT_EQ(obj.refs.load(), 1u);  // what the stream's reader held went with the apartment
  CloseHandle(made);
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#endif
