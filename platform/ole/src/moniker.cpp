// Bind contexts and file monikers: a moniker names one path and binds only that path, to an
// object (the file's class, loaded by IPersistFile) or to its compound-file storage.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ole_internal.h"
#include "vorn/comtk.h"

namespace vorn::ole {
using namespace win;
using vorn::com::entry;

namespace {

// Implements the objects behind CreateBindCtx and CreateFileMoniker. A caller puts bind options
// into a context and passes it to a moniker's bind calls, which take the open mode from it and
// register what they bound there, so the result stays referenced until the context lets it go.
// Binding to an object runs from path to class to loaded instance; binding to storage opens the
// path directly. One mutex guards the context's options, bound list and parameters, while the
// moniker keeps just the path given at creation.
class BindCtx final : public IBindCtx, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit BindCtx(vorn::com::Module*) : ObjectRoot(nullptr) {}
  ~BindCtx() override {
    ReleaseBoundObjects();
    // Bound objects are gone by now; the map still holds one reference per key.
    for (auto& p : params_) p.second->Release();
  }
  VORN_COM_INTERFACES(BindCtx, entry<IBindCtx>(this, IID_IBindCtx))

  HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    // The list owns one reference per entry. A pointer registered twice is stored twice and needs
    // two revokes.
    punk->AddRef();
    bound_.push_back(punk);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* punk) override {
    // The list's reference moves into found and is dropped after the lock is released: Release may
    // run a destructor that calls back into this context, and std::mutex cannot be locked twice by
    // one thread.
    IUnknown* found = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        // Compares raw pointers, so the caller must pass the same interface pointer it registered.
        // One entry goes per call.
        if (*it == punk) {
          found = *it;
          bound_.erase(it);
          break;
        }
      }
    }
    if (!found) return MK_E_NOTBOUND;
    found->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() override {
    std::vector<IUnknown*> all;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Swapping empties the list under the lock, and the releases then run without it, as in
      // RevokeObjectBound.
      all.swap(bound_);
    }
    for (IUnknown* u : all) u->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* o) override {
    if (!o || o->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    opts_ = *o;
    // A larger caller structure is accepted but just the BIND_OPTS part is copied, so the stored
    // size must say that and not the caller's figure.
    opts_.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* o) override {
    // cbStruct is input here too: the caller fills it in before the call.
    if (!o || o->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    *o = opts_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable** prot) override {
    if (!prot) return E_POINTER;
    *prot = nullptr;
    return MK_E_UNAVAILABLE;  // no running-object table
  }
  HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR key, IUnknown* punk) override {
    if (!key || !punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    punk->AddRef();
    // For a key already present, emplace leaves the old value in place, so its reference is
    // released and the pointer replaced. Since AddRef came first, registering the same object
    // again cannot take its count to zero.
    auto [it, fresh] = params_.emplace(key, punk);
    if (!fresh) {
      it->second->Release();
      it->second = punk;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR key, IUnknown** ppunk) override {
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    if (!key) return E_INVALIDARG;
    // The AddRef for the caller happens under this lock; otherwise a concurrent revoke could drop
    // the last reference between the lookup and the AddRef.
    std::lock_guard<std::mutex> g(lock_);
    auto it = params_.find(key);
    if (it == params_.end()) return E_FAIL;
    *ppunk = it->second;
    (*ppunk)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString** ppenum) override {
    if (ppenum) *ppenum = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR key) override {
    if (!key) return E_INVALIDARG;
    IUnknown* gone = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = params_.find(key);
      if (it == params_.end()) return E_FAIL;
      // Takes over the map's reference, to be released after the lock for the same reason as in
      // RevokeObjectBound.
      gone = it->second;
      params_.erase(it);
    }
    gone->Release();
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::vector<IUnknown*> bound_;
  std::map<std::u16string, IUnknown*> params_;
  BIND_OPTS opts_{sizeof(BIND_OPTS), 0, STGM_READWRITE, 0};
};

// Bind options of pbc, or the defaults without one.
BIND_OPTS bindOptions(IBindCtx* pbc) {
  BIND_OPTS o{sizeof(BIND_OPTS), 0, STGM_READWRITE, 0};
  if (pbc) {
    // A separate structure keeps the defaults intact if the context fails. Its cbStruct must be
    // set, because GetBindOptions rejects a smaller size.
    BIND_OPTS got{sizeof(BIND_OPTS), 0, 0, 0};
    if (SUCCEEDED(pbc->GetBindOptions(&got))) o = got;
  }
  return o;
}

class FileMoniker final : public IMoniker, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  FileMoniker(vorn::com::Module*, std::u16string path) : ObjectRoot(nullptr), path_(std::move(path)) {}
  VORN_COM_INTERFACES(FileMoniker, entry<IMoniker>(this, IID_IMoniker), entry<IPersistStream>(this, IID_IPersistStream),
                      entry<IPersist>(this, IID_IPersist))

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = CLSID_FileMoniker;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker* left, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (left) return E_NOTIMPL;  // no composites
    CLSID clsid{};
    // The class is settled before anything is created, so a file of unknown class or a missing
    // file returns GetClassFile's own error.
    HRESULT hr = GetClassFile(path_.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    IPersistFile* file = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (FAILED(hr)) return hr;
    BIND_OPTS o = bindOptions(pbc);
    // With grfMode 0x10022 in the context, the object is loaded with that mode; without a context
    // it gets STGM_READWRITE.
    hr = file->Load(path_.c_str(), o.grfMode);
    // The caller's reference comes from this query. The one from CoCreateInstance is released
    // below, so an object that fails to load or lacks riid goes away there.
    if (SUCCEEDED(hr)) hr = file->QueryInterface(riid, ppv);
    if (SUCCEEDED(hr) && pbc) pbc->RegisterObjectBound(static_cast<IUnknown*>(*ppv));
    file->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* pbc, IMoniker* left, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (left) return E_NOTIMPL;
    // Checked before the open, so a request for another interface does not touch the file.
    if (!(riid == IID_IStorage)) return E_NOINTERFACE;
    BIND_OPTS o = bindOptions(pbc);
    IStorage* stg = nullptr;
    HRESULT hr = StgOpenStorage(path_.c_str(), nullptr, o.grfMode, nullptr, 0, &stg);
    if (FAILED(hr)) return hr;
    *ppv = stg;
    // The caller keeps the reference from StgOpenStorage; the context adds its own.
    if (pbc) pbc->RegisterObjectBound(stg);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker** toLeft, IMoniker** reduced) override {
    if (reduced) *reduced = nullptr;
    (void)toLeft;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Inverse(IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker* left, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (left) return E_NOTIMPL;
    *name = taskCopy(path_.c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* eaten, IMoniker** out) override {
    if (eaten) *eaten = 0;
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
    if (kind) *kind = 0;
    return E_NOTIMPL;
  }

 private:
  std::u16string path_;
};

}  // namespace
}  // namespace vorn::ole

namespace win {

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc) {
  if (!ppbc) return E_INVALIDARG;
  *ppbc = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  return vorn::com::createInstance<vorn::ole::BindCtx>(nullptr, IID_IBindCtx, reinterpret_cast<void**>(ppbc), nullptr);
}

HRESULT CreateFileMoniker(LPCOLESTR lpszPathName, IMoniker** ppmk) {
  if (!ppmk) return E_INVALIDARG;
  *ppmk = nullptr;
  // The path is not looked up here: a moniker for a missing file is created, and binding it fails.
  if (!lpszPathName || !lpszPathName[0]) return MK_E_SYNTAX;
  return vorn::com::createInstance<vorn::ole::FileMoniker>(nullptr, IID_IMoniker, reinterpret_cast<void**>(ppmk),
                                                           nullptr, std::u16string(lpszPathName));
}

}  // namespace win
