// The control host of the host thread: CAxCtlServer hosts one control in a window of another
// thread (or another program), forwards its keyboard, mouse and layout messages, and raises
// IInputMSG; the process-wide hook table that lets it see the parent thread's messages.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "qbridgeax.h"
#include "qbridgeax/sta.h"
#include "vorn/comtk.h"
#include "win/message.h"
#include "win/typeinfo.h"

namespace qbridgeax {

// The module's lock count (objects that hold the module while they live).
vorn::com::Module& axModule();
// The library's type information: the registered library, else the one the module carries.
vorn::com::TypeInfoCache& axTypeInfo();

// WH_CALLWNDPROCRET hooks per thread, each with its ordered listeners (not owned). One per
// process. Listeners are called on the hooked thread under the table's lock, so once `remove`
// returns no call of that listener is under way or comes later.
class CThreadHookTable {
 public:
  static CThreadHookTable& instance();
  // Appends the listener to the thread's list, installing the thread's hook first when it has
  // none. False when the hook cannot be installed. A listener already listed for the thread is
  // not listed again.
  virtual bool add(win::DWORD threadId, IThreadMessageSink* listener);
  // Removes the listener's first node in every entry, last entry first; an entry left empty
  // loses its hook.
  virtual void remove(IThreadMessageSink* listener);
  // Removes every hook and entry.
  virtual void destroy();

  // For tests: the hooked threads, and the listeners of one.
  size_t hookedThreads();
  size_t listeners(win::DWORD threadId);

 protected:
  CThreadHookTable() = default;
  ~CThreadHookTable() = default;

 private:
  static win::LRESULT hookProc(int code, win::WPARAM wParam, win::LPARAM lParam);
  struct Entry {
    win::HHOOK hook = nullptr;
    std::vector<IThreadMessageSink*> listeners;
  };
  std::recursive_mutex lock_;
  std::vector<std::pair<win::DWORD, Entry>> entries_;  // in the order they were made
};

// IWinMSG over one message (window, message, wParam, lParam; time, x and y are 0). One
// reference in *out.
win::HRESULT CreateWinMSG(const IMsgAccess& msg, IWinMSG** out);

// Live objects, for tests of their lifetime.
int liveAxCtlServers();
int liveWinMSGs();

// The host of one control. Lives on the host thread; created and registered there (a Listener).
class CAxCtlServer final : public IInternalBase,
                           public vorn::com::DualDispatch<IAxCtlServer, &IID_IAxCtlServer>,
                           public IRunnableCall,
                           public win::ISupportErrorInfo,
                           public win::IProvideClassInfo2,
                           public win::IConnectionPointContainer {
 public:
  // One reference in *out, IAxCtlServer.
  static win::HRESULT CreateInstance(IAxCtlServer** out);

  // IUnknown
  win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override;
  win::ULONG STDMETHODCALLTYPE AddRef() override;
  win::ULONG STDMETHODCALLTYPE Release() override;

  // IInternalBase
  int OnRegister(CSTAThreadCtx* ctx) override;
  bool OnThreadMessage(IMsgAccess* msg) override;

  // IWinSurface
  win::HRESULT STDMETHODCALLTYPE SetParent(int32_t hwnd) override;
  win::HRESULT STDMETHODCALLTYPE Destroy() override;
  win::HRESULT STDMETHODCALLTYPE Resize() override;
  win::HRESULT STDMETHODCALLTYPE SetSize(int32_t x, int32_t y) override;
  win::HRESULT STDMETHODCALLTYPE SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) override;
  win::HRESULT STDMETHODCALLTYPE SetVisible(win::VARIANT_BOOL val) override;
  win::HRESULT STDMETHODCALLTYPE SetFocus() override;
  win::HRESULT STDMETHODCALLTYPE Clip(int32_t positionX, int32_t positionY, int32_t sizeX, int32_t sizeY, int32_t x,
                                      int32_t y, int32_t width, int32_t height) override;
  win::HRESULT STDMETHODCALLTYPE get_UnmarshalledRawUnknown(int32_t* pVal) override;
  win::HRESULT STDMETHODCALLTYPE get_hwnd(int32_t* pVal) override;
  // IAxCtlServer
  win::HRESULT STDMETHODCALLTYPE Create(int32_t hwnd, win::BSTR progId, int32_t hmenu) override;
  win::HRESULT STDMETHODCALLTYPE CreateEx(int32_t hwnd, win::BSTR classId, win::BSTR licKey, int32_t hmenu) override;
  win::HRESULT STDMETHODCALLTYPE DoVerb(int32_t verb) override;
  win::HRESULT STDMETHODCALLTYPE get_Ambients(win::IDispatch** pVal) override;
  win::HRESULT STDMETHODCALLTYPE get_Control(win::IUnknown** pVal) override;
  win::HRESULT STDMETHODCALLTYPE get_UnmarshalledRawContainer(int32_t* pVal) override;
  // IRunnableCall
  win::HRESULT STDMETHODCALLTYPE Call(win::LONG callback, win::VARIANT_BOOL wait) override;
  // ISupportErrorInfo
  win::HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(win::REFIID riid) override;
  // IProvideClassInfo2
  win::HRESULT STDMETHODCALLTYPE GetClassInfo(win::ITypeInfo** info) override;
  win::HRESULT STDMETHODCALLTYPE GetGUID(win::DWORD kind, win::GUID* guid) override;
  // IConnectionPointContainer
  win::HRESULT STDMETHODCALLTYPE EnumConnectionPoints(win::IEnumConnectionPoints** out) override;
  win::HRESULT STDMETHODCALLTYPE FindConnectionPoint(win::REFIID riid, win::IConnectionPoint** out) override;

  // The thread whose messages are hooked for this object (0: none).
  win::DWORD hookedThread() const { return hookedThread_.load(); }

 protected:
  vorn::com::TypeInfoCache& typeInfoCache() override { return axTypeInfo(); }

 private:
  CAxCtlServer();
  ~CAxCtlServer();
  bool hosted() const { return hosted_; }
  // The hook registration for the thread that owns `parent` (none for a null parent).
  void hookParentThread(win::HWND parent);
  void unhook();
  void destroyHost();
  win::HRESULT raiseInput(IMsgAccess* msg, bool* handled);
  bool layoutRequest(IMsgAccess* msg);
  bool layoutChange(IMsgAccess* msg);

  std::atomic<win::ULONG> refs_{1};
  vorn::com::ConnectionPoint input_;
  // The keyboard-layout state (both threads).
  std::mutex layoutLock_;
  bool pending_ = false;
  win::HANDLE layoutEvent_ = nullptr;
  win::DWORD tick_ = 0;
  std::atomic<win::DWORD> hookedThread_{0};
  bool hosted_ = false;          // a control is hosted (the host window's holder exists)
  std::atomic<win::HWND> host_{nullptr};  // read by the hook on the parent's thread
};

}  // namespace qbridgeax
