// CTrackerThread: the worker of one CTracker. A thread with the platform's message queue that
// takes the requests (thread messages WM_USER+1..+12) one at a time, holds the session, and
// reports through the mailbox of the notify window.
#pragma once

#include <memory>

#include "records.h"
#include "session.h"
#include "win/message.h"

namespace vorn::qdrive {

class CTrackerThread {
 public:
  // Starts a worker that reports to `mailbox`; returns once its queue takes messages, or null
  // when the thread cannot be started. The worker keeps itself alive until its loop ends.
  static std::shared_ptr<CTrackerThread> start(std::shared_ptr<Mailbox> mailbox);

  explicit CTrackerThread(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
  win::DWORD threadId() const { return threadId_; }

 private:
  void run();
  // Carries out one request and frees its record; false for the quit message.
  bool handle(const win::MSG& msg);
  void onConnect(TRACKER_CONNECT_REQ& req);
  void onReadNames(std::unique_ptr<TRACKER_ONETIME_REQ> req);
  void onReadGroups(std::unique_ptr<TRACKER_ONETIME_REQ> req);
  void onMeasure(TRACKER_MEASURE_REQ& req);
  // Completes with `code`.
  void complete(long code) { mailbox_->complete(code); }

  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<CTrackerSession> session_;
  win::DWORD threadId_ = 0;
};

// Test seams: the number of worker threads still running, and a switch that makes the next
// worker fail to start.
int liveWorkers();
void failNextWorkerStart();

}  // namespace vorn::qdrive
