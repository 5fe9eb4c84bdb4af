// CTrackerWnd: the hidden window, in the thread that constructed the CTracker, that relays the
// worker's results to the current CTrackerAsync.
#pragma once

#include <memory>

#include "records.h"

namespace vorn::qdrive {

class CTrackerWnd {
 public:
  // Creates the window in the calling thread; null when it cannot be created.
  static std::unique_ptr<CTrackerWnd> create(CTrackerAsync* async);
  // Closes the mailbox (records in flight are freed) and destroys the window.
  ~CTrackerWnd();
  CTrackerWnd(const CTrackerWnd&) = delete;
  CTrackerWnd& operator=(const CTrackerWnd&) = delete;

  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  CTrackerAsync* async() const { return async_; }
  CTrackerAsync* setAsync(CTrackerAsync* async);

 private:
  explicit CTrackerWnd(CTrackerAsync* async) : async_(async) {}
  static win::LRESULT procedure(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);
  // The relays: completion, one-time data, measurement block.
  void OnCommandComplete(long code);
  void OnOneTimeData(win::LPARAM carried);
  void OnMeasureData(win::LPARAM carried);

  win::HWND hwnd_ = nullptr;
  CTrackerAsync* async_;  // read and written only in the window's thread
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace vorn::qdrive
