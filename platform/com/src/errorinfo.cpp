// Error objects: CreateErrorInfo's object, and the per-thread slot of SetErrorInfo/GetErrorInfo.
#include "com_internal.h"
#include "vorn/comtk.h"

namespace {
using namespace win;
using vorn::com::entry;

// One object seen through two interfaces: a caller fills it in through ICreateErrorInfo and a
// reader takes the values back through IErrorInfo. The object owns its three strings. They are
// copied on the way in and again on the way out, so neither side holds a pointer into it.
class ErrorObject : public IErrorInfo, public ICreateErrorInfo, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  ErrorObject() : ObjectRoot(nullptr) {}
  ~ErrorObject() override {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(helpFile_);
  }
  VORN_COM_INTERFACES(ErrorObject, entry<IErrorInfo>(this, IID_IErrorInfo),
                      entry<ICreateErrorInfo>(this, IID_ICreateErrorInfo))

  HRESULT STDMETHODCALLTYPE GetGUID(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* s) override { return copyOut(source_, s); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* s) override { return copyOut(description_, s); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* s) override { return copyOut(helpFile_, s); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* c) override {
    if (!c) return E_INVALIDARG;
    *c = context_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID g) override {
    guid_ = g;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return copyIn(&source_, s); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return copyIn(&description_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return copyIn(&helpFile_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
    context_ = c;
    return S_OK;
  }

 private:
  // The caller owns the copy and frees it with SysFreeString. A string that was not set comes back
  // as null with S_OK. The copy goes by stored length, so embedded nulls survive.
  static HRESULT copyOut(BSTR from, BSTR* to) {
    if (!to) return E_INVALIDARG;
    *to = from ? SysAllocStringLen(from, SysStringLen(from)) : nullptr;
    return from && !*to ? E_OUTOFMEMORY : S_OK;
  }
  // The copy is made before the old string is freed, so when memory runs out the field keeps its
  // former value. A null argument clears the field.
  static HRESULT copyIn(BSTR* to, LPOLESTR from) {
    BSTR b = from ? SysAllocString(from) : nullptr;
    if (from && !b) return E_OUTOFMEMORY;
    SysFreeString(*to);
    *to = b;
    return S_OK;
  }
  GUID guid_ = GUID_NULL;
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR helpFile_ = nullptr;
  DWORD context_ = 0;
};

// The thread's error object; released when the thread ends or leaves COM.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot slot;

}  // namespace

namespace win {

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  return vorn::com::createInstance<ErrorObject>(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(out));
}

// The new object gains its reference before the old one loses its own, so setting the object
// already in the slot cannot destroy it. The slot is switched before Release, so a destructor that
// comes back here finds the new state. Null empties the slot.
HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  if (info) info->AddRef();
  IErrorInfo* old = slot.info;
  slot.info = info;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = slot.info;  // the reference passes to the caller; the slot is empty after
  slot.info = nullptr;
  // S_FALSE means there was no error object, so a second call straight after a successful one gets
  // S_FALSE and null.
  return *info ? S_OK : S_FALSE;
}

}  // namespace win
