// IUnknown of the library's own objects: one identity interface, an atomic count, delete at zero.
#pragma once
#include <atomic>

#include "win/com.h"

namespace vorn::com {

// Self derives from UnknownImpl<Self, I, IIDs...>. Its IUnknown is I, which also answers
// IID_IUnknown and IIDs; Self may add `void* otherInterface(REFIID)` for faces that are not I
// (null: none). The count starts at 1 for the creator and Self is deleted when it reaches 0.
// These objects hold no module lock.
template <class Self, class I, const win::IID&... IIDs>
class UnknownImpl : public I {
 public:
  win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override {
    if (!ppv) return win::E_POINTER;
    *ppv = nullptr;
    if (riid == win::IID_IUnknown || ((riid == IIDs) || ...))
      *ppv = static_cast<I*>(this);
    else if constexpr (requires(Self& s) { s.otherInterface(riid); })
      *ppv = static_cast<Self*>(this)->otherInterface(riid);
    if (!*ppv) return win::E_NOINTERFACE;
    AddRef();
    return win::S_OK;
  }
  win::ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  win::ULONG STDMETHODCALLTYPE Release() override {
    win::ULONG n = --refs_;
    if (!n) delete static_cast<Self*>(this);
    return n;
  }

 protected:
  UnknownImpl() = default;
  UnknownImpl(const UnknownImpl&) = delete;
  UnknownImpl& operator=(const UnknownImpl&) = delete;

 private:
  std::atomic<win::ULONG> refs_{1};
};

}  // namespace vorn::com
