// AxCreator, the creatable entry object of QbridgeAx: one host thread per creator, the controls,
// documents and plain objects made there and handed back marshalled, and the module's exports.
#pragma once
#include <atomic>
#include <mutex>

#include "qbridgeax.h"
#include "qbridgeax/axhost.h"
#include "qbridgeax/sta.h"
#include "vorn/comtk.h"
#include "win/typeinfo.h"

namespace qbridgeax {

class AxCreator final : public IInternalBase,
                        public vorn::com::DualDispatch<IAxCreator, &IID_IAxCreator>,
                        public IRunnableCall,
                        public win::ISupportErrorInfo,
                        public win::IProvideClassInfo,
                        public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = true;
  explicit AxCreator(vorn::com::Module* module);
  ~AxCreator() override;

  VORN_COM_INTERFACES(AxCreator, vorn::com::entry<IInternalBase>(this, IID_IInternalBase),
                      vorn::com::entry<IAxCreator>(this, IID_IAxCreator),
                      vorn::com::entry<IAxCreator>(this, win::IID_IDispatch),
                      vorn::com::entry<win::ISupportErrorInfo>(this, win::IID_ISupportErrorInfo),
                      vorn::com::entry<IRunnableCall>(this, IID_IRunnableCall),
                      vorn::com::entry<win::IProvideClassInfo>(this, win::IID_IProvideClassInfo))

  // IAxCreator
  win::HRESULT STDMETHODCALLTYPE CreateAxCtl(IAxCtlServer** pVal) override;
  win::HRESULT STDMETHODCALLTYPE CreateDoc(int32_t hwnd, int32_t x, int32_t y, int32_t width, int32_t height,
                                           IOleDoc** pRetVal) override;
  win::HRESULT STDMETHODCALLTYPE get_TimeOut(int32_t* pRetVal) override;
  win::HRESULT STDMETHODCALLTYPE put_TimeOut(int32_t value) override;
  win::HRESULT STDMETHODCALLTYPE HostNew(win::BSTR bstrProgID, win::ULONG* dwCookie, win::IUnknown** ppUnk) override;
  win::HRESULT STDMETHODCALLTYPE HostNewCLSID(win::GUID* refclsid, win::ULONG* dwCookie,
                                              win::IUnknown** ppUnk) override;
  win::HRESULT STDMETHODCALLTYPE FinishHost(win::ULONG dwCookie) override;
  win::HRESULT STDMETHODCALLTYPE StartNativeThread() override;
  // IRunnableCall
  win::HRESULT STDMETHODCALLTYPE Call(int32_t pCallback, win::VARIANT_BOOL wait) override;
  // ISupportErrorInfo
  win::HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(win::REFIID riid) override;
  // IProvideClassInfo
  win::HRESULT STDMETHODCALLTYPE GetClassInfo(win::ITypeInfo** info) override;

  vorn::com::TypeInfoCache& typeInfoCache() override { return axTypeInfo(); }

 private:
  // Starts the host thread and lists this creator there (once).
  win::HRESULT EnsureSTAThread(win::DWORD* threadId);
  win::DWORD timeOut();
  win::HRESULT hostNew(win::BSTR progId, const win::CLSID& clsid, win::ULONG* cookie, win::IUnknown** out);

  std::mutex lock_;
  win::LONG timeOut_ = 5000;
  bool listing_ = false;  // its registration is posted
  CSTAThreadHolder holder_;
};

// Host records made by HostNew and not yet finished, and creators alive (for tests).
int liveHostRecords();
int liveAxCreators();

}  // namespace qbridgeax
