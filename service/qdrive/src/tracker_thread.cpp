// The worker thread: its message loop and the handler of every request.
#include "tracker_thread.h"

#include <atomic>
#include <future>
#include <new>
#include <thread>

namespace vorn::qdrive {

namespace {
// Runs the requests one at a time, in the order posted, on a thread that alone uses session_,
// which therefore needs no lock. start creates the thread and waits for its id, run fetches
// messages, and handle takes over the record and calls the session. Results go back through the
// mailbox: data first, then one completion code for the request. While a request runs, later ones,
// kQuit included, wait in the queue.
std::atomic<int> gLiveWorkers{0};
std::atomic<bool> gFailNextStart{false};
}  // namespace

// A worker leaves the count after run has returned, so its session is closed by then.
int liveWorkers() { return gLiveWorkers.load(); }
void failNextWorkerStart() { gFailNextStart = true; }

// Returns null when the thread cannot be started.
std::shared_ptr<CTrackerThread> CTrackerThread::start(std::shared_ptr<Mailbox> mailbox) {
  // Reading and clearing the flag in one step makes exactly one start fail.
  if (gFailNextStart.exchange(false)) return nullptr;
  try {
    auto worker = std::make_shared<CTrackerThread>(std::move(mailbox));
    std::promise<win::DWORD> ready;
    std::future<win::DWORD> id = ready.get_future();
    ++gLiveWorkers;
    // The lambda's copy of worker keeps the object alive while the detached thread runs, even
    // after the owner has dropped its pointer.
    std::thread([worker, ready = std::move(ready)]() mutable {
      win::MSG msg;
      win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // makes the queue
      // Published only after the queue exists, since a message posted to a thread without a queue
      // would be refused.
      ready.set_value(win::GetCurrentThreadId());
      worker->run();
      --gLiveWorkers;
    }).detach();
    // Blocks until the thread has set its id, so the caller can post as soon as it has the worker.
    worker->threadId_ = id.get();
    return worker;
  } catch (const std::exception&) {
    --gLiveWorkers;
    return nullptr;
  }
}

void CTrackerThread::run() {
  win::MSG msg;
  // Stops on a quit message (0) as well as on an error (negative).
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
    // Requests are posted to the thread and carry no window; anything with a window belongs to its
    // window procedure.
    if (msg.hwnd != nullptr) {
      win::DispatchMessage(&msg);
      continue;
    }
    if (!handle(msg)) break;
  }
  // A session still open ends here, so a client that never disconnects leaves none behind.
  session_.reset();
}

// Returns false only for kQuit, which ends the loop. Cases with a record put it in a unique_ptr
// before testing session_, so it is freed without a connection too.
bool CTrackerThread::handle(const win::MSG& msg) {
  auto* record = reinterpret_cast<Request*>(msg.lParam);
  switch (msg.message) {
    case kSetNotify: return true;
    case kQuit: return false;
    case kConnect: {
      std::unique_ptr<TRACKER_CONNECT_REQ> req(static_cast<TRACKER_CONNECT_REQ*>(record));
      onConnect(*req);
      return true;
    }
    case kDisconnect:
      if (!session_) return complete(TRACKER_NOT_CONNECTED), true;
      // A lost session is ended the same way and also completes with TRACKER_OK. After the reset a
      // new Connect is possible.
      session_->Disconnect();
      session_.reset();
      complete(TRACKER_OK);
      return true;
    case kReadNames:
      // The record is handed on whole because it also carries the results back.
      onReadNames(std::unique_ptr<TRACKER_ONETIME_REQ>(static_cast<TRACKER_ONETIME_REQ*>(record)));
      return true;
    case kReadGroups:
      onReadGroups(std::unique_ptr<TRACKER_ONETIME_REQ>(static_cast<TRACKER_ONETIME_REQ*>(record)));
      return true;
    case kWriteNames: {
      std::unique_ptr<TRACKER_ONETIME_REQ> req(static_cast<TRACKER_ONETIME_REQ*>(record));
      if (!session_) return complete(TRACKER_NOT_CONNECTED), true;
      complete(session_->WriteOneTime(req->names, req->records.data(), req->records.size() * sizeof(TRACKER_DATA_REC)));
      return true;
    }
    case kMeasure: {
      std::unique_ptr<TRACKER_MEASURE_REQ> req(static_cast<TRACKER_MEASURE_REQ*>(record));
      onMeasure(*req);
      return true;
    }
    case kMoveTo: {
      std::unique_ptr<TRACKER_MOVETO_REQ> req(static_cast<TRACKER_MOVETO_REQ*>(record));
      complete(session_ ? session_->MoveTo(req->azimuth, req->elevation, req->distance, req->relative != 0)
                        : long{TRACKER_NOT_CONNECTED});
      return true;
    }
    case kLoadFirmware: {
      std::unique_ptr<TRACKER_FIRMWARE_REQ> req(static_cast<TRACKER_FIRMWARE_REQ*>(record));
      complete(session_ ? session_->LoadFirmware(req->image, static_cast<size_t>(req->size)) : long{TRACKER_NOT_CONNECTED});
      return true;
    }
    case kShutter:
      complete(session_ ? session_->Shutter(msg.wParam != 0) : long{TRACKER_NOT_CONNECTED});
      return true;
    case kSaveConfiguration:
      complete(session_ ? session_->SaveConfiguration() : long{TRACKER_NOT_CONNECTED});
      return true;
    default:
      return true;  // not a request of ours
  }
}

void CTrackerThread::onConnect(TRACKER_CONNECT_REQ& req) {
  // A lost session still counts as connected here: the client must disconnect before it can
  // connect again.
  if (session_) return complete(TRACKER_CONNECTED);
  std::unique_ptr<CTrackerSession> session;
  try {
    if (req.type == TRACKER_TYPE_SUPERVISOR) session = std::make_unique<CSupervisorSession>();
    else if (req.type == TRACKER_TYPE_USER) session = std::make_unique<CUserSession>();
    else return complete(TRACKER_BAD_TYPE);
  } catch (const std::bad_alloc&) {
    return complete(TRACKER_NO_MEMORY);
  }
  const long code = session->Login(req.host, req.user, req.password);
  if (code == TRACKER_OK) session_ = std::move(session);  // else the session ends here (QUIT, sockets closed)
  // After a failed login the local session is still alive here; its destructor runs on return,
  // after the code has been reported.
  complete(code);
}

void CTrackerThread::onReadNames(std::unique_ptr<TRACKER_ONETIME_REQ> req) {
  if (!session_) return complete(TRACKER_NOT_CONNECTED);
  long code;
  try {
    // One zeroed record per name, in the same order, for the session to fill.
    req->records.assign(req->names.size(), TRACKER_DATA_REC{});
    code = session_->ReadOneTime(req->names, req->records.data(), req->records.size() * sizeof(TRACKER_DATA_REC));
  } catch (const std::bad_alloc&) {
    code = TRACKER_NO_MEMORY;
  }
  // The data goes out before the completion, so a client that sees success already has its records
  // on the way. On failure no partial data is delivered.
  if (code == TRACKER_OK) mailbox_->deliver(kOneTimeData, std::move(req));
  complete(code);
}

void CTrackerThread::onReadGroups(std::unique_ptr<TRACKER_ONETIME_REQ> req) {
  if (!session_) return complete(TRACKER_NOT_CONNECTED);
  size_t total = 0;
  // Counting first gives the buffer its size and rejects unknown groups before anything is sent.
  // In a supervisor session groups 0 and 1 have 7 and 1 members, so asking for both gives 8
  // records.
  long code = session_->CountGroups(req->groups, &total);
  if (code == TRACKER_OK) {
    try {
      req->records.assign(total, TRACKER_DATA_REC{});
      code = session_->ReadGroups(req->groups, req->records.data(), total * sizeof(TRACKER_DATA_REC));
    } catch (const std::bad_alloc&) {
      code = TRACKER_NO_MEMORY;
    }
  }
  if (code == TRACKER_OK) mailbox_->deliver(kOneTimeData, std::move(req));
  complete(code);
}

void CTrackerThread::onMeasure(TRACKER_MEASURE_REQ& req) {
  if (!session_) return complete(TRACKER_NOT_CONNECTED);
  // Filter 2 needs two records per point: 3 points give 6 records, while the block's count stays
  // 3.
  const size_t records = req.points.size() * (req.cfg.filter == 2 ? 2 : 1);
  long code;
  for (;;) {
    // Delivery gives the block away, so each round needs a new one.
    std::unique_ptr<TRACKER_MEASURE_BLOCK> block;
    try {
      block = std::make_unique<TRACKER_MEASURE_BLOCK>();
      block->records.assign(records, TRACKER_DATA_REC{});
    } catch (const std::bad_alloc&) {
      code = TRACKER_NO_MEMORY;
      break;
    }
    block->count = static_cast<int32_t>(req.points.size());
    code = session_->MeasureBlock(req.points, req.cfg, block->records.data(), &block->first, &block->second,
                                  records * sizeof(TRACKER_DATA_REC));
    // Any other code, 0 at the normal end included, finishes the measurement; the block of that
    // last round is dropped and the code becomes the completion.
    if (code != TRACKER_MORE_BLOCKS) break;
    mailbox_->deliver(kMeasureData, std::move(block));
  }
  complete(code);
}

}  // namespace vorn::qdrive
