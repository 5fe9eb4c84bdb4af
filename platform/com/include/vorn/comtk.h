// The object toolkit of the COM layer: QueryInterface by a table in declared order, reference
// counts with aggregation, module locks, class factories (one licensed), connection points with
// their enumerators, and the registrar of in-process classes.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win/oleauto.h"
#include "win/typeinfo.h"

namespace vorn::com {

// One interface of an object: its IID and where it sits from the object's start.
struct QIEntry {
  const win::IID* iid;
  ptrdiff_t offset;
};

// The entry of interface I of the object self. (Tables are built per call from the object, so
// a server module keeps no unique static symbols and can be unloaded.)
template <class I, class T>
QIEntry entry(T* self, const win::IID& iid) {
  return {&iid, reinterpret_cast<char*>(static_cast<I*>(self)) - reinterpret_cast<char*>(self)};
}

// Looks riid up in table (ended by a null iid) in declared order; IUnknown is the first entry.
// The found interface gets AddRef.
win::HRESULT tableQueryInterface(void* self, const QIEntry* table, win::REFIID riid, void** ppv);

// The lock count of one server module (each server keeps its own instance): every live object
// and factory lock, and IClassFactory::LockServer.
class Module {
 public:
  void lock() { locks_.fetch_add(1); }
  void unlock() { locks_.fetch_sub(1); }
  long locks() const { return locks_.load(); }
  win::HRESULT canUnloadNow() const { return locks_.load() == 0 ? win::S_OK : win::S_FALSE; }

 private:
  std::atomic<long> locks_{0};
};

// The root of an object: its count, its module lock and, when aggregated, its outer unknown.
// A class derives from its interfaces and from ObjectRoot, and names its table with
// VORN_COM_INTERFACES; creation goes through createInstance.
class ObjectRoot {
 public:
  explicit ObjectRoot(Module* module) : module_(module) {
    if (module_) module_->lock();
  }
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;
  virtual ~ObjectRoot() {
    if (module_) module_->unlock();
  }

  // The non-delegating unknown (the inner one that an outer object holds when aggregated).
  win::IUnknown* innerUnknown() { return &inner_; }
  void setOuter(win::IUnknown* outer) { outer_ = outer; }
  win::IUnknown* outer() const { return outer_; }
  win::ULONG refCount() const { return refs_.load(); }
  virtual win::HRESULT internalQueryInterface(win::REFIID riid, void** ppv) = 0;

 protected:
  win::HRESULT outerQueryInterface(win::REFIID riid, void** ppv) {
    return outer_ ? outer_->QueryInterface(riid, ppv) : inner_.QueryInterface(riid, ppv);
  }
  win::ULONG outerAddRef() { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
  win::ULONG outerRelease() { return outer_ ? outer_->Release() : inner_.Release(); }

 private:
  struct Inner : win::IUnknown {
    ObjectRoot* self;
    explicit Inner(ObjectRoot* s) : self(s) {}
    win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override;
    win::ULONG STDMETHODCALLTYPE AddRef() override { return ++self->refs_; }
    win::ULONG STDMETHODCALLTYPE Release() override {
      win::ULONG n = --self->refs_;
      if (n == 0) delete self;
      return n;
    }
  };
  Module* module_;
  win::IUnknown* outer_ = nullptr;
  std::atomic<win::ULONG> refs_{0};
  Inner inner_{this};
};

// IUnknown of a class: delegating to the outer object when aggregated.
#define VORN_COM_UNKNOWN                                                                       \
  win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override {       \
    return outerQueryInterface(riid, ppv);                                                     \
  }                                                                                            \
  win::ULONG STDMETHODCALLTYPE AddRef() override { return outerAddRef(); }                     \
  win::ULONG STDMETHODCALLTYPE Release() override { return outerRelease(); }

// The interface table of class Class: VORN_COM_INTERFACES(Class, entry<IFoo>(this, IID_IFoo), ...).
#define VORN_COM_INTERFACES(Class, ...)                                                        \
  win::HRESULT internalQueryInterface(win::REFIID riid, void** ppv) override {                 \
    const vorn::com::QIEntry table[] = {__VA_ARGS__, {nullptr, 0}};                            \
    return vorn::com::tableQueryInterface(static_cast<Class*>(this), table, riid, ppv);        \
  }                                                                                            \
  VORN_COM_UNKNOWN

// Makes a T (constructed from args), aggregated in outer when given (then riid must be IUnknown
// and T must say kAggregatable), and gives interface riid of it.
template <class T, class... A>
win::HRESULT createInstance(win::IUnknown* outer, win::REFIID riid, void** ppv, A&&... args) {
  if (!ppv) return win::E_POINTER;
  *ppv = nullptr;
  if (outer && (!T::kAggregatable || !(riid == win::IID_IUnknown))) return win::CLASS_E_NOAGGREGATION;
  T* t = new (std::nothrow) T(std::forward<A>(args)...);
  if (!t) return win::E_OUTOFMEMORY;
  t->setOuter(outer);
  win::IUnknown* inner = t->innerUnknown();
  inner->AddRef();
  win::HRESULT hr = inner->QueryInterface(riid, ppv);
  inner->Release();
  return hr;
}

// IClassFactory over createInstance<T>(outer, riid, ppv, module).
template <class T>
class ClassFactory : public win::IClassFactory, public ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit ClassFactory(Module* module) : ObjectRoot(module), module_(module) {}
  VORN_COM_INTERFACES(ClassFactory, entry<win::IClassFactory>(this, win::IID_IClassFactory))
  win::HRESULT STDMETHODCALLTYPE CreateInstance(win::IUnknown* outer, win::REFIID riid, void** ppv) override {
    return createInstance<T>(outer, riid, ppv, module_);
  }
  win::HRESULT STDMETHODCALLTYPE LockServer(win::BOOL lock) override {
    if (!module_) return win::S_OK;
    if (lock) module_->lock();
    else module_->unlock();
    return win::S_OK;
  }

 protected:
  Module* module_;
};

// IClassFactory2: T::machineLicensed() says whether this machine holds the licence (then plain
// creation works and RequestLicKey gives the key); CreateInstanceLic takes T::licenseKey().
template <class T>
class LicensedClassFactory : public win::IClassFactory2, public ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit LicensedClassFactory(Module* module) : ObjectRoot(module), module_(module) {}
  VORN_COM_INTERFACES(LicensedClassFactory,
                      entry<win::IClassFactory>(this, win::IID_IClassFactory),
                      entry<win::IClassFactory2>(this, win::IID_IClassFactory2))
  win::HRESULT STDMETHODCALLTYPE CreateInstance(win::IUnknown* outer, win::REFIID riid, void** ppv) override {
    if (ppv) *ppv = nullptr;
    if (!T::machineLicensed()) return win::CLASS_E_NOTLICENSED;
    return createInstance<T>(outer, riid, ppv, module_);
  }
  win::HRESULT STDMETHODCALLTYPE LockServer(win::BOOL lock) override {
    if (!module_) return win::S_OK;
    if (lock) module_->lock();
    else module_->unlock();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetLicInfo(win::LICINFO* info) override {
    if (!info) return win::E_POINTER;
    info->cbLicInfo = sizeof(win::LICINFO);
    info->fRuntimeKeyAvail = TRUE;
    info->fLicVerified = T::machineLicensed() ? TRUE : FALSE;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE RequestLicKey(win::DWORD, win::BSTR* key) override {
    if (!key) return win::E_POINTER;
    *key = nullptr;
    if (!T::machineLicensed()) return win::CLASS_E_NOTLICENSED;
    *key = win::SysAllocString(T::licenseKey());
    return *key ? win::S_OK : win::E_OUTOFMEMORY;
  }
  win::HRESULT STDMETHODCALLTYPE CreateInstanceLic(win::IUnknown* outer, win::IUnknown*, win::REFIID riid,
                                                   win::BSTR key, void** ppv) override {
    if (ppv) *ppv = nullptr;
    const win::OLECHAR* want = T::licenseKey();
    size_t n = 0;
    while (want[n]) ++n;
    bool match = key && win::SysStringLen(key) == n;
    for (size_t i = 0; match && i < n; ++i) match = key[i] == want[i];
    if (!match) return win::CLASS_E_NOTLICENSED;
    return createInstance<T>(outer, riid, ppv, module_);
  }

 private:
  Module* module_;
};

// A connection point kept inside its container: counts are the container's. Sinks are held with
// a reference each; cookies are 1-based and the lowest free one is taken again.
class ConnectionPoint : public win::IConnectionPoint {
 public:
  ConnectionPoint(win::IConnectionPointContainer* container, const win::IID& iid) : container_(container), iid_(iid) {}
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override;
  win::ULONG STDMETHODCALLTYPE AddRef() override { return container_->AddRef(); }
  win::ULONG STDMETHODCALLTYPE Release() override { return container_->Release(); }
  win::HRESULT STDMETHODCALLTYPE GetConnectionInterface(win::IID* iid) override;
  win::HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(win::IConnectionPointContainer** c) override;
  win::HRESULT STDMETHODCALLTYPE Advise(win::IUnknown* sink, win::DWORD* cookie) override;
  win::HRESULT STDMETHODCALLTYPE Unadvise(win::DWORD cookie) override;
  win::HRESULT STDMETHODCALLTYPE EnumConnections(win::IEnumConnections** out) override;

  // The sinks now connected, each with a reference the caller releases (for firing events
  // from any thread).
  std::vector<win::IUnknown*> sinks();
  // Drops every sink (the container's end).
  void clear();
  const win::IID& iid() const { return iid_; }

 private:
  win::IConnectionPointContainer* container_;
  win::IID iid_;
  std::mutex lock_;
  std::vector<win::IUnknown*> slots_;  // index + 1 is the cookie; null is a free slot
};

// IConnectionPointContainer's two methods over a container's points.
win::HRESULT findConnectionPoint(ConnectionPoint* const* points, size_t count, win::REFIID riid,
                                 win::IConnectionPoint** out);
win::HRESULT enumConnectionPoints(ConnectionPoint* const* points, size_t count, win::IEnumConnectionPoints** out);

// The registry entries of one in-process class (all under HKEY_CLASSES_ROOT).
struct ClassRegistration {
  win::CLSID clsid;
  std::string description;             // CLSID\{clsid} and the ProgID keys' default
  std::string progid;                  // may be empty
  std::string versionIndependentProgid;  // may be empty; its CurVer is progid
  std::string threadingModel;          // InprocServer32's ThreadingModel (may be empty)
  const win::GUID* typelib = nullptr;  // CLSID\{clsid}\TypeLib
  bool appId = false;                  // an empty AppID value
  std::vector<std::string> keys;       // keys without values under CLSID\{clsid} ("Programmable")
  struct Value {
    std::string key;  // under CLSID\{clsid}; "" is the class key
    std::string name;
    std::string data;
  };
  std::vector<Value> values;
  std::vector<win::CATID> implemented;  // Implemented Categories
};

// Writes (replacing the class key as a whole) or removes the entries. perUser writes to
// HKEY_CURRENT_USER\Software\Classes by mapping HKEY_CLASSES_ROOT there for the call.
win::HRESULT registerClass(const ClassRegistration& c, const std::string& modulePath, bool perUser = false);
win::HRESULT unregisterClass(const ClassRegistration& c, bool perUser = false);
// The absolute path of the module that holds address (a server's own file).
std::string modulePathOf(const void* address);

// The type library of a server: the registered one (LIBID and version), else the one its own
// module carries (the module that holds this cache), else one given. Loaded once, kept.
class TypeInfoCache {
 public:
  TypeInfoCache(const win::GUID& libid, win::WORD major, win::WORD minor) : libid_(libid), major_(major), minor_(minor) {}
  explicit TypeInfoCache(win::ITypeLib* lib) : lib_(lib) {
    if (lib_) lib_->AddRef();
  }
  ~TypeInfoCache() {
    if (lib_) lib_->Release();
  }
  TypeInfoCache(const TypeInfoCache&) = delete;
  TypeInfoCache& operator=(const TypeInfoCache&) = delete;
  // The type information of guid, with a reference for the caller.
  win::HRESULT get(win::REFGUID guid, win::ITypeInfo** out);

 private:
  win::GUID libid_{};
  win::WORD major_ = 0, minor_ = 0;
  std::mutex lock_;
  win::ITypeLib* lib_ = nullptr;
};

// ITypeInfo::Invoke with the locale that [lcid] parameters receive (IDispatch::Invoke's lcid).
win::HRESULT invokeTypeInfo(win::ITypeInfo* info, void* instance, win::LCID lcid, win::DISPID id, win::WORD flags,
                            win::DISPPARAMS* params, win::VARIANT* result, win::EXCEPINFO* excep, win::UINT* argErr);

// IDispatch of the dual interface I (IID iid) driven by its type information: a class derives
// from DualDispatch<I, &IID_I> and gives its cache by typeInfoCache().
template <class I, const win::IID* Iid>
class DualDispatch : public I {
 public:
  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* count) override {
    if (!count) return win::E_POINTER;
    *count = 1;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT index, win::LCID, win::ITypeInfo** info) override {
    if (!info) return win::E_POINTER;
    *info = nullptr;
    if (index != 0) return win::DISP_E_BADINDEX;
    return typeInfoCache().get(*Iid, info);
  }
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count, win::LCID,
                                               win::DISPID* ids) override {
    if (!(riid == win::GUID_NULL)) return win::DISP_E_UNKNOWNINTERFACE;
    win::ITypeInfo* ti = nullptr;
    win::HRESULT hr = typeInfoCache().get(*Iid, &ti);
    if (win::FAILED(hr)) return hr;
    hr = ti->GetIDsOfNames(names, count, ids);
    ti->Release();
    return hr;
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID id, win::REFIID riid, win::LCID lcid, win::WORD flags,
                                        win::DISPPARAMS* params, win::VARIANT* result, win::EXCEPINFO* excep,
                                        win::UINT* argErr) override {
    if (!(riid == win::GUID_NULL)) return win::DISP_E_UNKNOWNINTERFACE;
    win::ITypeInfo* ti = nullptr;
    win::HRESULT hr = typeInfoCache().get(*Iid, &ti);
    if (win::FAILED(hr)) return hr;
    hr = invokeTypeInfo(ti, static_cast<I*>(this), lcid, id, flags, params, result, excep, argErr);
    ti->Release();
    return hr;
  }

 protected:
  virtual TypeInfoCache& typeInfoCache() = 0;
};

// IProvideClassInfo2 of class clsid whose default source interface is source (may be null).
template <const win::CLSID* Clsid, const win::IID* Source>
class ProvideClassInfo : public win::IProvideClassInfo2 {
 public:
  win::HRESULT STDMETHODCALLTYPE GetClassInfo(win::ITypeInfo** info) override {
    if (!info) return win::E_POINTER;
    return classInfoCache().get(*Clsid, info);
  }
  win::HRESULT STDMETHODCALLTYPE GetGUID(win::DWORD kind, win::GUID* guid) override {
    if (!guid) return win::E_POINTER;
    *guid = win::GUID_NULL;
    if (kind != win::GUIDKIND_DEFAULT_SOURCE_DISP_IID) return win::E_INVALIDARG;
    const win::IID* source = Source;  // a class with a source: no warning that it is never null
    if (!source) return win::E_UNEXPECTED;
    *guid = *source;
    return win::S_OK;
  }

 protected:
  virtual TypeInfoCache& classInfoCache() = 0;
};

}  // namespace vorn::com
