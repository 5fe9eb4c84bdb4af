// CTracker and CTrackerAsync: the exported classes. Operations copy their arguments into a
// request record and post it to the worker.
#include <new>

#include "qdrive.h"
#include "records.h"
#include "tracker_thread.h"
#include "tracker_wnd.h"

using vorn::qdrive::CTrackerThread;
using vorn::qdrive::CTrackerWnd;
using vorn::qdrive::Request;
namespace qd = vorn::qdrive;

// Turns each call into a message for the worker thread and returns before the work is done. An
// operation checks that a worker exists, copies its arguments into a request record and gives it
// to post, which answers TRACKER_PENDING once the message is queued. The outcome comes later,
// through the mailbox of the window that holds the caller's CTrackerAsync. The callbacks here do
// nothing, so a derived class overrides just those it needs.
CTrackerAsync::~CTrackerAsync() = default;
void CTrackerAsync::OnCommandComplete(long) {}
void CTrackerAsync::OnOneTimeData(TRACKER_DATA_REC*) {}
void CTrackerAsync::OnMeasureData(unsigned long, unsigned long, TRACKER_DATA_REC*) {}

namespace {

// A caller's text; null becomes a text that no slot accepts.
std::string text(const char* s) { return s ? std::string(s) : std::string(1, '\0'); }

// The result has exactly count entries, even for a null list: count 2 gives two texts that no slot
// accepts. Callers must refuse a negative count first, since the cast would make it huge.
std::vector<std::string> texts(const char** list, long count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) out.push_back(text(list ? list[i] : nullptr));
  return out;
}

}  // namespace

// The window comes first because the worker needs its mailbox. Running out of memory for the
// window, or failing to start the worker, is not reported here; the operations then answer
// TRACKER_NO_THREAD.
CTracker::CTracker(CTrackerAsync* async) {
  std::unique_ptr<CTrackerWnd> wnd;
  try {
    wnd = CTrackerWnd::create(async);
  } catch (const std::bad_alloc&) {
  }
  if (!wnd) return;
  // The worker holds the mailbox from its first moment.
  m_thread = CTrackerThread::start(wnd->mailbox());
  // Until the worker runs, wnd still owns the window and frees it on return.
  if (m_thread) m_wnd = wnd.release();
}

// Does not wait for the worker. Requests queued earlier are handled before kQuit, and the worker's
// own share of the mailbox outlives the window deleted here.
CTracker::~CTracker() {
  if (m_thread) win::PostThreadMessage(m_thread->threadId(), qd::kQuit, 0, 0);
  delete m_wnd;
}

CTrackerAsync* CTracker::ChangeAsync(CTrackerAsync* async) { return m_wnd ? m_wnd->setAsync(async) : nullptr; }

// Owns record from the first line, so the failing returns free it. The message number must match
// the record's real type, because the worker casts by that number alone.
long CTracker::post(unsigned message, Request* record, uintptr_t parameter) {
  std::unique_ptr<Request> owned(record);
  if (!m_thread) return TRACKER_NO_THREAD;
  // Once this succeeds the worker may already have freed the record, so nothing after it may read
  // through the pointer.
  if (!win::PostThreadMessage(m_thread->threadId(), message, parameter, reinterpret_cast<win::LPARAM>(owned.get())))
    return TRACKER_POST_FAILED;
  owned.release();  // the worker's now
  return TRACKER_PENDING;
}

// Every operation checks 4, then builds its record (3 when memory runs out), then posts.
#define QDRIVE_BUILD(expr)                \
  if (!m_thread) return TRACKER_NO_THREAD; \
  try {                                    \
    expr                                   \
  } catch (const std::bad_alloc&) {        \
    return TRACKER_NO_MEMORY;              \
  } catch (const std::length_error&) {     \
    return TRACKER_NO_MEMORY;              \
  }

// A null host is not refused here. It travels as a single zero character, and the supervisor
// login, for one, then completes with TRACKER_OVERFLOW.
long CTracker::Connect(TRACKER_TYPE type, const char* host, const char* user, const char* password) {
  QDRIVE_BUILD({
    auto req = std::make_unique<qd::TRACKER_CONNECT_REQ>();
    req->type = type;
    req->host = text(host);
    req->user = text(user);
    req->password = text(password);
    return post(qd::kConnect, req.release());
  })
}

long CTracker::Disconnect() {
  if (!m_thread) return TRACKER_NO_THREAD;
  return post(qd::kDisconnect, nullptr);
}

// A negative count gets the same answer as exhausted memory; a count of 0 is posted as an empty
// request.
long CTracker::ReadOneTime(const char** names, long count) {
  QDRIVE_BUILD({
    if (count < 0) return TRACKER_NO_MEMORY;
    auto req = std::make_unique<qd::TRACKER_ONETIME_REQ>();
    req->names = texts(names, count);
    return post(qd::kReadNames, req.release());
  })
}

// Passing the address of a parameter works because the groups are copied before the call returns.
long CTracker::ReadOneTime(long group) { return ReadOneTime(&group, 1); }

// Group numbers are not checked here; an unknown one is reported by the worker's completion.
long CTracker::ReadOneTime(const long* groups, long count) {
  QDRIVE_BUILD({
    if (count < 0 || (count > 0 && !groups)) return TRACKER_NO_MEMORY;
    auto req = std::make_unique<qd::TRACKER_ONETIME_REQ>();
    req->groups.assign(groups, groups + count);
    return post(qd::kReadGroups, req.release());
  })
}

// Names and records must both hold count entries, paired by position.
long CTracker::WriteOneTime(const char** names, const TRACKER_DATA_REC* records, long count) {
  QDRIVE_BUILD({
    if (count < 0 || (count > 0 && !records)) return TRACKER_NO_MEMORY;
    auto req = std::make_unique<qd::TRACKER_ONETIME_REQ>();
    req->names = texts(names, count);
    req->records.assign(records, records + count);
    return post(qd::kWriteNames, req.release());
  })
}

long CTracker::Measure(const char** points, long count, TRACKER_MEASURE_CFG_STRUCT cfg) {
  QDRIVE_BUILD({
    if (count < 0) return TRACKER_NO_MEMORY;
    auto req = std::make_unique<qd::TRACKER_MEASURE_REQ>();
    req->points = texts(points, count);
    req->cfg = cfg;
    return post(qd::kMeasure, req.release());
  })
}

long CTracker::MoveTo(double azimuth, double elevation, double distance, bool relative) {
  QDRIVE_BUILD({
    auto req = std::make_unique<qd::TRACKER_MOVETO_REQ>();
    req->azimuth = azimuth;
    req->elevation = elevation;
    req->distance = distance;
    req->relative = relative ? 1 : 0;
    return post(qd::kMoveTo, req.release());
  })
}

// Stores the pointer, not the bytes: the caller must keep the image unchanged and alive until the
// command completes. The upper limit keeps the cast to 32 bits exact.
long CTracker::LoadFirmware(const char* image, long size) {
  QDRIVE_BUILD({
    if (size < 0 || size > INT32_MAX || (size > 0 && !image)) return TRACKER_NO_MEMORY;
    auto req = std::make_unique<qd::TRACKER_FIRMWARE_REQ>();
    req->image = image;
    req->size = static_cast<int32_t>(size);
    return post(qd::kLoadFirmware, req.release());
  })
}

// Needs no record; the flag travels in the message parameter, and any value but 0 opens.
long CTracker::ShutterCtrl(long open) {
  if (!m_thread) return TRACKER_NO_THREAD;
  return post(qd::kShutter, nullptr, open != 0 ? 1 : 0);
}

long CTracker::SaveConfiguration() {
  if (!m_thread) return TRACKER_NO_THREAD;
  return post(qd::kSaveConfiguration, nullptr);
}
