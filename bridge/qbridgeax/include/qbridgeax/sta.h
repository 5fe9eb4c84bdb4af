// The host thread of QbridgeAx: a single-threaded apartment with a plain message loop, the
// objects that live on it, the requests other threads hand it, and the runnable call.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "win/com.h"
#include "win/marshal.h"
#include "win/message.h"
#include "win/sync.h"

namespace qbridgeax {

// The three registered messages, registered by name when the library is loaded (in this order).
struct EContextMessages {
  win::UINT msgDone;
  win::UINT msgCreateCtx;
  win::UINT msgRegister;
};
const EContextMessages& contextMessages();

// The Win32-to-HRESULT rule over the thread's last error.
win::HRESULT lastErrorResult();

// The debug output: each text goes to stderr and to the sink when one is set (tests).
void debugTrace(const char* text);
void setDebugSink(std::function<void(const char*)> sink);

// A read-only view of one message, for listeners.
class IMsgAccess {
 public:
  virtual win::HWND hwnd() const = 0;
  virtual win::UINT message() const = 0;
  virtual win::WPARAM wParam() const = 0;
  virtual win::LPARAM lParam() const = 0;

 protected:
  ~IMsgAccess() = default;
};

class CSTAThreadCtx;
class CThreadHookTable;

// {4AACF178-CDAE-47D6-B79B-9072A0B49251}: the part of an object that lives on the host thread.
extern const win::IID IID_IInternalBase;

// The listener callback (second table of an IInternalBase).
class IThreadMessageSink {
 public:
  // True when the message is consumed.
  virtual bool OnThreadMessage(IMsgAccess* msg) = 0;

 protected:
  ~IThreadMessageSink() = default;
};

// A listed object as the host thread sees it. The entry outlives its object: the owner clears
// `object` (under `lock`, so never during a callback) before it goes away.
struct ListenerEntry {
  std::mutex lock;
  class IInternalBase* object = nullptr;
};

// Its first table: QueryInterface, AddRef, Release (the owning object's), OnRegister,
// OnUnregistered; its second: OnThreadMessage.
class IInternalBase : public win::IUnknown, public IThreadMessageSink {
 public:
  // Records the thread and context, sets the registered flag; returns the listener kind
  // (2 application listener by default, -1 listener, 0 not listed).
  virtual int OnRegister(CSTAThreadCtx* ctx);
  // Clears the registered flag and signals a final release that waits.
  virtual void OnUnregistered();
  bool OnThreadMessage(IMsgAccess*) override { return false; }

  bool registered() const { return registered_.load(); }
  win::DWORD threadId() const { return threadId_.load(); }
  const std::shared_ptr<ListenerEntry>& entry() const { return entry_; }

 protected:
  IInternalBase();
  ~IInternalBase() = default;
  // From the owner's destructor: leaves the host thread. After it returns the host thread no
  // longer calls this object.
  void OnFinalRelease();

 private:
  std::atomic<bool> registered_{false};
  std::atomic<win::HANDLE> finalEvent_{nullptr};
  std::atomic<win::DWORD> threadId_{0};
  CSTAThreadCtx* ctx_ = nullptr;
  std::shared_ptr<ListenerEntry> entry_;
};

// The host thread's context, on the thread's own stack.
class CSTAThreadCtx {
 public:
  CSTAThreadCtx();
  virtual ~CSTAThreadCtx();
  virtual void AddThreadRoute(win::UINT message, win::DWORD threadId);
  virtual void RemoveThreadRoute(win::UINT message, win::DWORD threadId);
  virtual void Register(IInternalBase* object);
  // True when all three listener lists are empty afterwards.
  virtual bool UnRegister(IInternalBase* object);
  virtual CThreadHookTable* GetHookTable();

  // True when the message is handled and must not be translated or dispatched.
  bool ProcessMessage();
  win::MSG& current() { return msg_; }

  // Listener counts (AppListener, InputListener, Listener).
  size_t appListeners() const { return app_.size(); }
  size_t inputListeners() const { return input_.size(); }
  size_t listeners() const { return all_.size(); }

 private:
  using List = std::vector<std::shared_ptr<ListenerEntry>>;
  bool unlist(List& list, const ListenerEntry* e);
  static bool offer(List& list, IMsgAccess* access);
  bool unregisterEntry(const std::shared_ptr<ListenerEntry>& e);

  std::map<win::UINT, std::vector<std::pair<win::DWORD, int>>> routes_;
  List app_, input_, all_;
  win::MSG msg_{};
};

// A piece of work handed to the host thread with msgCreateCtx. Shared between the requester
// and the host thread; every request is signalled when it is done with, also when it fails or
// is dropped with its thread.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request();
  virtual ~Request();
  // Runs on the host thread; may give back an object to register.
  virtual win::HRESULT Execute(IInternalBase** toRegister) = 0;
  // Whether the requester waits for the signal (runnables posted without wait: no).
  virtual bool signals() const { return true; }

  win::HRESULT result() const { return hr_.load(); }
  win::HANDLE event() const { return event_; }
  // Records the outcome and signals the requester.
  void finish(win::HRESULT hr);

 protected:
  std::atomic<win::HRESULT> hr_{0};
  win::HANDLE event_ = nullptr;
};

// A creation request: `Create` makes the object on the host thread; the result goes to the
// requester as the interface `iid` marshalled across apartments.
class CCreateCtx : public Request {
 public:
  explicit CCreateCtx(const win::IID& iid) : iid_(iid) {}
  ~CCreateCtx() override;
  win::HRESULT Execute(IInternalBase** toRegister) override;
  // Makes the object (one reference in *object) and its IInternalBase when it has one.
  virtual win::HRESULT Create(win::IUnknown** object) = 0;
  // Marshals the interface into the request's stream.
  win::HRESULT OnCreated(win::IUnknown* object, IInternalBase** toRegister);
  // The requester's side: the marshalled interface, once.
  win::HRESULT takeInterface(const win::IID& iid, void** ppv);

 private:
  win::IID iid_;
  std::mutex lock_;
  win::IStream* stream_ = nullptr;
};

// The shape of a runnable's native object: its first virtual operation is called.
struct IRunnableCallback {
  virtual void Run() = 0;

 protected:
  ~IRunnableCallback() = default;
};

// Runs the first virtual operation of a native object on the host thread.
class CRunnableCallCtx : public Request {
 public:
  CRunnableCallCtx(std::uint32_t callback, bool wait) : callback_(callback), wait_(wait) {}
  win::HRESULT Execute(IInternalBase** toRegister) override;
  bool signals() const override { return wait_; }

 private:
  std::uint32_t callback_;
  bool wait_;
};

// The host thread of one owner: its id, set once under the lock.
class CSTAThreadHolder {
 public:
  win::DWORD threadId() {
    std::lock_guard<std::mutex> g(lock_);
    return threadId_;
  }

 private:
  friend win::HRESULT StartThread(CSTAThreadHolder&, win::DWORD*);
  std::mutex lock_;
  win::DWORD threadId_ = 0;
};

// Starts the holder's host thread unless it has one; waits until its queue exists.
win::HRESULT StartThread(CSTAThreadHolder& holder, win::DWORD* threadId);
// Host threads running now (for tests of their lifetime).
int liveHostThreads();

// Posts the request to the host thread (the thread takes a share of it).
win::HRESULT PostRequest(win::DWORD threadId, const std::shared_ptr<Request>& request);
// Waits up to timeoutMs for a creation request and takes its interface. A recorded failure
// comes back at once; no signal in time gives E_FAIL.
win::HRESULT WaitForInterface(CCreateCtx& request, win::DWORD timeoutMs, const win::IID& iid, void** ppv);
// Dispatches the caller's messages while it waits for the request, in slices of sliceMs. A
// WM_QUIT ends the wait (it is consumed).
void WaitWithMessagePump(Request& request, win::DWORD sliceMs);
// IRunnableCall::Call on the owner of `holder`: S_FALSE without a host thread; wait only for
// VARIANT_TRUE; on the host thread itself with wait, at once.
win::HRESULT CallRunnable(CSTAThreadHolder& holder, std::uint32_t callback, win::VARIANT_BOOL wait);

}  // namespace qbridgeax
