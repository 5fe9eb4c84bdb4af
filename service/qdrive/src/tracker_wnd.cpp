// The notify window and the mailbox through which the worker reaches it.
#include "tracker_wnd.h"

#include <mutex>

namespace vorn::qdrive {

namespace {
constexpr const char* kClassName = "CTrackerWnd";

// The class is registered once per process and the outcome kept in a static, so later calls return
// that first result, a failure included, and ignore the procedure they pass.
bool registerClass(win::WNDPROC procedure) {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [&] {
    win::WNDCLASS wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = win::GetModuleHandle(nullptr);
    wc.lpszClassName = kClassName;
    // A class of this name that already exists counts as success, and windows are then created
    // from it.
    registered = win::RegisterClass(&wc) != 0 || win::GetLastError() == win::ERROR_CLASS_ALREADY_EXISTS;
  });
  return registered;
}
}  // namespace

// --- Mailbox ---

void Mailbox::complete(long code) {
  std::lock_guard<std::mutex> g(m_);
  // The post happens under the lock, so close() cannot clear hwnd_ between the test and the post.
  if (hwnd_) win::PostMessage(hwnd_, kComplete, static_cast<win::WPARAM>(code), 0);
}

void Mailbox::deliver(NotifyMessage message, std::unique_ptr<Request> record) {
  std::lock_guard<std::mutex> g(m_);
  if (!hwnd_) return;  // the window is gone: the record is freed here
  Request* raw = record.get();
  // The message carries just an address while the map owns the record. If the post fails, no
  // message will claim it, so the entry is erased and the record freed.
  inFlight_.emplace(raw, std::move(record));
  if (!win::PostMessage(hwnd_, message, 0, reinterpret_cast<win::LPARAM>(raw))) inFlight_.erase(raw);
}

std::unique_ptr<Request> Mailbox::take(win::LPARAM carried) {
  std::lock_guard<std::mutex> g(m_);
  // The address is looked up before it is used as a pointer. One that is not in the map, because
  // it was taken or dropped by close(), gives null.
  auto it = inFlight_.find(reinterpret_cast<Request*>(carried));
  if (it == inFlight_.end()) return nullptr;
  std::unique_ptr<Request> record = std::move(it->second);
  inFlight_.erase(it);
  return record;
}

void Mailbox::close() {
  // Declared outside the locked block, so the dropped records are destroyed after the mutex is
  // released.
  std::map<Request*, std::unique_ptr<Request>> drop;
  {
    std::lock_guard<std::mutex> g(m_);
    hwnd_ = nullptr;
    drop.swap(inFlight_);
  }
}

// --- CTrackerWnd ---

std::unique_ptr<CTrackerWnd> CTrackerWnd::create(CTrackerAsync* async) {
  if (!registerClass(&CTrackerWnd::procedure)) return nullptr;
  std::unique_ptr<CTrackerWnd> wnd(new CTrackerWnd(async));
  const win::HWND hwnd = win::CreateWindowEx(0, kClassName, "", win::WS_OVERLAPPEDWINDOW, win::CW_USEDEFAULT,
                                             win::CW_USEDEFAULT, win::CW_USEDEFAULT, win::CW_USEDEFAULT, nullptr,
                                             nullptr, win::GetModuleHandle(nullptr), wnd.get());
  // On this path hwnd_ and mailbox_ are still null, so the destructor has nothing to close or
  // destroy.
  if (!hwnd) return nullptr;
  wnd->hwnd_ = hwnd;
  wnd->mailbox_ = std::make_shared<Mailbox>(hwnd);
  return wnd;
}

CTrackerWnd::~CTrackerWnd() {
  // The worker shares the mailbox and may outlive the window. Closing it first turns later
  // complete() and deliver() calls into no-ops before the handle becomes invalid.
  if (mailbox_) mailbox_->close();
  if (hwnd_) {
    // DestroyWindow sends messages to the procedure. With the pointer cleared they go to
    // DefWindowProc and not to an object in destruction.
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, 0);
    win::DestroyWindow(hwnd_);
  }
}

CTrackerAsync* CTrackerWnd::setAsync(CTrackerAsync* async) {
  CTrackerAsync* old = async_;
  async_ = async;
  return old;
}

win::LRESULT CTrackerWnd::procedure(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  if (msg == win::WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
    return TRUE;
  }
  auto* self = reinterpret_cast<CTrackerWnd*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  if (self) {
    // A callback may destroy the CTracker (and this window): nothing of self is touched after it.
    switch (msg) {
      // Narrowing to 32 bits first restores the sign of a negative code, whatever the width of
      // WPARAM.
      case kComplete: self->OnCommandComplete(static_cast<long>(static_cast<int32_t>(wParam))); return 0;
      case kOneTimeData: self->OnOneTimeData(lParam); return 0;
      case kMeasureData: self->OnMeasureData(lParam); return 0;
      default: break;
    }
  }
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

void CTrackerWnd::OnCommandComplete(long code) {
  if (CTrackerAsync* async = async_) async->OnCommandComplete(code);
}

void CTrackerWnd::OnOneTimeData(win::LPARAM carried) {
  // The record is taken even when no receiver is set, so it leaves the map and is freed on return.
  // Holding it here also keeps the data valid if the callback destroys the window.
  std::unique_ptr<Request> record = mailbox_->take(carried);
  auto* req = static_cast<TRACKER_ONETIME_REQ*>(record.get());
  if (req && async_) async_->OnOneTimeData(req->records.data());
}

void CTrackerWnd::OnMeasureData(win::LPARAM carried) {
  std::unique_ptr<Request> record = mailbox_->take(carried);
  auto* block = static_cast<TRACKER_MEASURE_BLOCK*>(record.get());
  if (block && async_) async_->OnMeasureData(block->first, block->second, block->records.data());
}

}  // namespace vorn::qdrive
