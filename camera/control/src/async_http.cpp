// The asynchronous HTTP client: slots, operations, the session's status callback and reads.
#include "vorn/control/async_http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

#include "win/wininet.h"

namespace vorn::control {

namespace {

// Runs HTTP GET and POST requests over one asynchronous WinINet session, with a fixed table of
// slots that callers take, fill, start, read and release. A started slot owns one operation object
// holding the WinINet handles, signals and read buffer. WinINet reports progress to a status
// callback, which finds the slot through the context value, updates the operation under the slot's
// lock and wakes a waiting start or calls the user's callback. Reads are polled: one call begins a
// read and a later one collects it. Stopping closes the handles first and frees the operation once
// nothing can still write into it.
constexpr uint32_t kSlots = 10;
// Upper limit of one read, whatever the size of the caller's buffer.
constexpr uint32_t kReadRoom = 65536;

// An auto-reset event with a look at its state, waiting on the platform clock.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  // Sets the flag under the mutex and notifies after releasing it. Several waiters may wake, but
  // the first to see the flag clears it and the others go on waiting.
  void raise() {
    {
      std::lock_guard<std::mutex> g(m);
      set = true;
    }
    cv.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(m);
    set = false;
  }
  // Leaves the signal set, unlike wait, so a lasting mark such as `closed` can be tested by
  // repeated reads.
  bool peek() {
    std::lock_guard<std::mutex> g(m);
    return set;
  }
  // True when signalled within ms (-1: no limit); takes the signal.
  bool wait(int32_t ms) {
    std::unique_lock<std::mutex> g(m);
    const bool got = detail::waitOnClock(cv, g, ms, [this] { return set; });
    if (got) set = false;
    return got;
  }
};

}  // namespace

// State of one request, from its start to the end of its last read. WinINet holds pointers into
// `buffers` and `readBuffer` while a read is in flight, so the object must outlive that read even
// when the slot has moved on.
struct AsyncHttpOperation {
  std::atomic<int32_t> state{0};  // 0 idle, 1 connecting, 2 sending, 4 reading
  Signal created, complete, closed, receiving;
  bool sync = false;
  std::atomic<win::DWORD> lastError{0};
  uint32_t timeoutMs = 30000;
  // Set on a time-out or a failed connection; closeHandles then does not wait for the closing
  // reports.
  std::atomic<bool> timedOut{false};
  win::HINTERNET session = nullptr;
  std::atomic<win::HINTERNET> request{nullptr}, connection{nullptr};
  AsyncHttpSlot* slot = nullptr;
  win::INTERNET_BUFFERSA buffers{};
  std::vector<char> readBuffer;
  bool readPending = false;
  // Completion of the latest request or read. It is cleared before a new read begins, and
  // AsyncHttp_Read polls it while `readPending` is set.
  std::atomic<bool> completed{false};
  bool settled = false;  // under the slot's lock: the read in flight has ended (stopped operations)
};

// One request place of the client. Its address is the WinINet context value, which works because
// slots sit in an array inside AsyncHttp and do not move. The lock is recursive since the user's
// callback runs with it held and may call back into the slot.
struct AsyncHttpSlot {
  std::recursive_mutex lock;
  int32_t nesting = 0;
  uint32_t timeoutMs = 5000;
  int32_t operation = 0;
  char server[256] = {};
  char user[256] = {};
  uint16_t port = 80;
  char password[256] = {};
  char path[1024] = {};
  char body[2048] = {};
  bool inUse = false;
  void* user_value = nullptr;
  AsyncHttpCallback callback = nullptr;
  int32_t defaultPassword = 0;
  std::atomic<bool> cancelled{false};
  AsyncHttp* client = nullptr;
  // Read and replaced under `lock`; null when nothing was started or the last operation was
  // dropped.
  AsyncHttpOperation* op = nullptr;
  std::atomic<int32_t> aborting{0};  // AsyncHttp_Abort calls using op (it is freed only after them)
  // Stopped operations whose read was still running into their buffers: freed once it has ended
  // (its completion or its request's closing reported), or with the client.
  std::vector<AsyncHttpOperation*> stopped;
};

struct AsyncHttp {
  AsyncHttpSlot slots[kSlots];
  uint32_t used = 0;
  win::HINTERNET session = nullptr;
  // Guards slot allocation. Where both locks are needed it is taken before the slot's lock, and
  // that order must be kept to avoid a deadlock.
  std::mutex tableLock;
  // The default password of the client's settings: none is built in.
  std::string defaultPassword;
};

namespace {

struct SlotGuard {
  AsyncHttpSlot* s;
  explicit SlotGuard(AsyncHttpSlot* slot) : s(slot) {
    s->lock.lock();
    ++s->nesting;
  }
  ~SlotGuard() {
    --s->nesting;
    s->lock.unlock();
  }
};

bool terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// Rejects text that could break a request line or header, such as a carriage return (0x0D). The
// unsigned cast matters: a byte like 0xE9 would be negative as a signed char and fail the `< 0x20`
// test.
bool lineSafe(const char* s, bool blanksAllowed) {
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F || (c == 0x20 && !blanksAllowed)) return false;
  }
  return true;
}

// Runs on WinINet's threads and possibly inside a WinINet call on the caller's own thread. It
// matches the handle against the slot's current operation, so late reports of an earlier request
// do not touch a newer one.
void statusCallback(win::HINTERNET handle, win::DWORD_PTR context, win::DWORD status, void* info, win::DWORD) {
  auto* slot = reinterpret_cast<AsyncHttpSlot*>(context);
  if (!slot) return;
  AsyncHttpCallback cb = nullptr;
  void* user = nullptr;
  int32_t code = 0;
  {
    SlotGuard g(slot);
    // Stopped operations are no longer `slot->op`, so they are checked separately. Marking them
    // settled lets the next dropOperation on this slot free them.
    if (status == win::INTERNET_STATUS_REQUEST_COMPLETE || status == win::INTERNET_STATUS_HANDLE_CLOSING)
      for (AsyncHttpOperation* o : slot->stopped)
        if (handle == o->request.load()) o->settled = true;
    AsyncHttpOperation* op = slot->op;
    // Reports of handles of an operation that is gone are dropped.
    if (!op || (handle != op->request.load() && handle != op->connection.load())) return;
    const bool ofRequest = handle == op->request.load();
    switch (status) {
      case win::INTERNET_STATUS_RECEIVING_RESPONSE:
        op->receiving.raise();
        return;
      case win::INTERNET_STATUS_RESPONSE_RECEIVED:
        op->receiving.reset();
        return;
      case win::INTERNET_STATUS_HANDLE_CREATED: {
        int32_t connecting = 1;
        // Moves on only from state 1; a creation report that arrives late leaves any other state
        // as it is.
        op->state.compare_exchange_strong(connecting, 2);
        if (ofRequest) {
          const win::DWORD ms = op->timeoutMs;
          win::InternetSetOptionA(handle, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
        }
        op->created.raise();
        return;
      }
      case win::INTERNET_STATUS_HANDLE_CLOSING:
        if (ofRequest) op->settled = true;
        op->closed.raise();
        return;
      case win::INTERNET_STATUS_REQUEST_COMPLETE: {
        // A completion counts only for the request handle and only while sending (2) or reading
        // (4). A read that finished at once has already put the state back to 0, so a report for
        // it is ignored here.
        if (!ofRequest) return;
        const int32_t state = op->state.load();
        if (state != 2 && state != 4) return;
        const auto* result = static_cast<const win::INTERNET_ASYNC_RESULT*>(info);
        const win::DWORD error = result ? result->dwError : 0;
        op->lastError = error;
        if (error == win::ERROR_INTERNET_CANNOT_CONNECT) op->timedOut = true;
        op->completed = true;
        op->complete.raise();
        if (slot->callback) {
          cb = slot->callback;
          user = slot->user_value;
          // Cancellation is tested first. A completed send is then judged by its HTTP status: 200
          // gives kAsyncStatusOk, 401 kAsyncStatusRefused, and 503 or an unreadable status
          // kAsyncStatusOther.
          if (error == win::ERROR_INTERNET_OPERATION_CANCELLED) {
            code = kAsyncCancelled;
          } else if (state == 2) {
            win::DWORD value = 0, len = sizeof value;
            const bool known = win::HttpQueryInfoA(handle, win::HTTP_QUERY_STATUS_CODE | win::HTTP_QUERY_FLAG_NUMBER,
                                                   &value, &len, nullptr) != 0;
            code = known && value == 200 ? kAsyncStatusOk : known && value == 401 ? kAsyncStatusRefused : kAsyncStatusOther;
          } else {
            code = kAsyncReadDone;
          }
        }
        // The state goes back to 0 before the callback, because the callback may start a read that
        // sets it to 4. The operation is not touched after the callback returns.
        op->state = 0;
        if (cb) cb(slot, code, user);
        return;
      }
      default:
        return;
    }
  }
}

// Closes the operation's request and connection handles, waiting for WinINet to report each
// closing (unless the operation timed out).
void closeHandles(AsyncHttpOperation* op) {
  if (!op->request.load() && op->state.load() == 1) op->created.wait(10000);
  for (auto* field : {&op->request, &op->connection}) {
    win::HINTERNET h = field->load();
    if (!h) continue;
    // Reset for each handle, so that the report of the request's closing is not taken for that of
    // the connection. Closing a handle a second time fails, which skips the wait.
    op->closed.reset();
    if (win::InternetCloseHandle(h) && !op->timedOut.load()) op->closed.wait(1000);
    // Kept (not cleared): a late report of this handle is still matched and dropped with the
    // operation; the closed mark stays for AsyncHttp_Read.
  }
  // Raised even when no report came, so that AsyncHttp_Read answers kAsyncReadClosed from now on.
  op->closed.raise();
}

// Detaches the slot's operation and frees it, or parks it in `stopped` while a read may still be
// running. Does nothing when the slot has no operation.
void dropOperation(AsyncHttpSlot* slot) {
  AsyncHttpOperation* op;
  {
    SlotGuard g(slot);
    op = slot->op;
  }
  if (!op) return;
  closeHandles(op);
  {
    SlotGuard g(slot);
    // Cleared under the lock, so a later abort or status report no longer finds the operation;
    // aborts that found it earlier are counted in `aborting`.
    slot->op = nullptr;
    // A read whose request has not reported its closing may still write into op's buffers (the
    // wait for the closing is limited): op stays until the read has ended.
    if (op->readPending && !op->completed.load() && !op->settled) {
      slot->stopped.push_back(op);
      op = nullptr;
    }
  }
  // An abort from another thread may still be closing this operation's handles.
  while (slot->aborting.load() != 0) std::this_thread::yield();
  delete op;
  std::vector<AsyncHttpOperation*> ended;
  {
    SlotGuard g(slot);
    // Unsettled operations move to the front and stay; the settled ones behind them are taken out
    // under the lock and deleted after it is released.
    auto keep = std::stable_partition(slot->stopped.begin(), slot->stopped.end(),
                                      [](const AsyncHttpOperation* o) { return !o->settled; });
    ended.assign(keep, slot->stopped.end());
    slot->stopped.erase(keep, slot->stopped.end());
  }
  for (AsyncHttpOperation* o : ended) delete o;
}

// Opens the connection and request and sends the body. For an asynchronous operation 0 means only
// that sending has begun; for a synchronous one it means status 200. The caller drops the
// operation on any other result.
int32_t run(AsyncHttpSlot* slot, AsyncHttpOperation* op) {
  AsyncHttp* client = slot->client;
  op->state = 1;
  std::string password = slot->password;
  if (password.empty() && slot->defaultPassword) password = client->defaultPassword;
  if (slot->cancelled.load()) return kAsyncCancelledSlot;
  const auto context = reinterpret_cast<win::DWORD_PTR>(slot);
  {
    // Held until both handles are stored, so a report from another thread cannot be compared with
    // handles not yet known. A report raised on this thread passes the recursive lock and is
    // dropped as unmatched.
    SlotGuard g(slot);
    win::HINTERNET c = win::InternetConnectA(op->session, slot->server, slot->port, slot->user, password.c_str(),
                                             win::INTERNET_SERVICE_HTTP, 0, context);
    if (!c) return kAsyncNotOpened;
    op->connection = c;
    win::HINTERNET r = win::HttpOpenRequestA(
        c, slot->operation == kAsyncHttpPost ? "POST" : "GET", slot->path, nullptr, nullptr, nullptr,
        win::INTERNET_FLAG_RELOAD | win::INTERNET_FLAG_NO_CACHE_WRITE | win::INTERNET_FLAG_PRAGMA_NOCACHE, context);
    if (!r) return kAsyncNotOpened;
    op->request = r;
    const win::DWORD ms = op->timeoutMs;
    // Set here as well as in statusCallback, since a creation report that comes before
    // `op->request` is stored is dropped.
    win::InternetSetOptionA(r, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
    op->state = 2;
  }
  const win::BOOL sent =
      win::HttpSendRequestA(op->request.load(), nullptr, 0, slot->body, static_cast<win::DWORD>(std::strlen(slot->body)));
  // On an asynchronous session, failure with ERROR_IO_PENDING is the normal case: the request is
  // under way and its end is reported later.
  if (!sent && win::GetLastError() != win::ERROR_IO_PENDING) return kAsyncNotOpened;
  if (!op->sync) return 0;
  // WinINet's own receive time-out is the same span: its completion counts as the time-out.
  if (!op->complete.wait(static_cast<int32_t>(op->timeoutMs)) || op->lastError.load() == win::ERROR_INTERNET_TIMEOUT) {
    // Lets the dropOperation that follows skip its waits for the closing reports, so the time-out
    // is not lengthened by them.
    op->timedOut = true;
    return kAsyncTimeOut;
  }
  win::DWORD status = 0, len = sizeof status;
  // Completions with other errors also get here; when no status can be read they end as
  // kAsyncOtherStatus.
  if (!win::HttpQueryInfoA(op->request.load(), win::HTTP_QUERY_STATUS_CODE | win::HTTP_QUERY_FLAG_NUMBER, &status, &len,
                           nullptr))
    return kAsyncOtherStatus;
  if (status == 200) return 0;
  if (status == 401) return kAsyncUnauthorised;
  if (status == 404) return kAsyncNotFound;
  return kAsyncOtherStatus;
}

bool slotInUse(AsyncHttpSlot* slot) {
  if (!slot) return false;
  SlotGuard g(slot);
  return slot->inUse;
}

}  // namespace

int32_t AsyncHttp_Create(AsyncHttp** out, uint32_t version, const char* proxy, const char* bypass) {
  if (!out) return kAsyncNullHandle;
  *out = nullptr;
  if (version != kAsyncHttpVersion) return kAsyncVersion;
  const win::DWORD limit = 100;
  // A null handle sets the option for the whole process, not just this client. The limit leaves
  // room for all slots to talk to one server at once.
  win::InternetSetOptionA(nullptr, win::INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit);
  win::InternetSetOptionA(nullptr, win::INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &limit, sizeof limit);
  auto* c = new (std::nothrow) AsyncHttp;
  if (!c) return kAsyncNoMemory;
  c->session = proxy && *proxy ? win::InternetOpenA("asynchttp", win::INTERNET_OPEN_TYPE_PROXY, proxy, bypass ? bypass : "",
                                                    win::INTERNET_FLAG_ASYNC)
                               : win::InternetOpenA("asynchttp", win::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr,
                                                    win::INTERNET_FLAG_ASYNC);
  if (!c->session) {
    delete c;
    return kAsyncNoSession;
  }
  // Installed before any connection exists, because WinINet handles inherit the callback from the
  // session they are created from.
  win::InternetSetStatusCallback(c->session, statusCallback);
  *out = c;
  return 0;
}

int32_t AsyncHttp_Destroy(AsyncHttp** client) {
  if (!client || !*client) return kAsyncNullHandle;
  AsyncHttp* c = *client;
  // Every operation is cancelled and its handles closed first; closing the session then ends
  // its worker, so that no callback runs after this.
  for (AsyncHttpSlot& s : c->slots) dropOperation(&s);
  win::InternetSetStatusCallback(c->session, nullptr);
  win::InternetCloseHandle(c->session);  // ends every operation still running
  for (AsyncHttpSlot& s : c->slots)
    for (AsyncHttpOperation* o : s.stopped) delete o;
  delete c;
  *client = nullptr;
  return 0;
}

int32_t AsyncHttp_TakeSlot(AsyncHttp* client, AsyncHttpSlot** out) {
  if (!client || !out) return kAsyncNullHandle;
  std::lock_guard<std::mutex> g(client->tableLock);
  // Searches from the last slot down, so the first slot taken from a new client is index 9.
  for (int i = static_cast<int>(kSlots) - 1; i >= 0; --i) {
    AsyncHttpSlot& s = client->slots[i];
    SlotGuard sg(&s);
    if (s.inUse) continue;
    s.inUse = true;
    s.client = client;
    s.op = nullptr;
    ++client->used;
    *out = &s;
    return 0;
  }
  return kAsyncNoSlot;
}

int32_t AsyncHttp_SetRequest(AsyncHttpSlot* slot, const AsyncHttpRequest* r) {
  if (!slotInUse(slot) || !r) return kAsyncNullHandle;
  // The strcpy calls and the character scans below depend on a terminator inside each array.
  if (!terminated(r->server, sizeof r->server) || !terminated(r->user, sizeof r->user) ||
      !terminated(r->password, sizeof r->password) || !terminated(r->path, sizeof r->path) ||
      !terminated(r->body, sizeof r->body))
    return kAsyncBadArgument;
  // The server goes into "Host:" and the path into the request line: no control characters or blanks.
  if (!lineSafe(r->server, false) || !lineSafe(r->path, false)) return kAsyncBadArgument;
  SlotGuard g(slot);
  slot->operation = r->operation;
  slot->port = r->port;
  slot->timeoutMs = r->timeoutMs ? r->timeoutMs : 30000;
  std::strcpy(slot->server, r->server);
  std::strcpy(slot->user, r->user);
  std::strcpy(slot->password, r->password);
  // An empty path or body keeps the one stored earlier, whereas an empty user or password replaces
  // it.
  if (r->path[0]) std::strcpy(slot->path, r->path);
  if (r->body[0]) std::strcpy(slot->body, r->body);
  slot->user_value = r->user_value;
  slot->defaultPassword = r->defaultPassword;
  slot->callback = r->callback;
  return 0;
}

int32_t AsyncHttp_Start(AsyncHttpSlot* slot, int32_t wait) {
  if (!slotInUse(slot)) return kAsyncNullHandle;
  if (slot->cancelled.load()) return kAsyncCancelledSlot;
  // Any other operation value returns 0 without sending anything.
  if (slot->operation != kAsyncHttpGet && slot->operation != kAsyncHttpPost) return 0;
  dropOperation(slot);  // a finished request of this slot
  auto* op = new (std::nothrow) AsyncHttpOperation;
  if (!op) return kAsyncNoMemory;
  {
    SlotGuard g(slot);
    op->slot = slot;
    op->session = slot->client->session;
    op->timeoutMs = slot->timeoutMs;
    // Without a callback nobody could be told of the result, so the call waits even when `wait` is
    // 0. With both, the callback still runs.
    op->sync = wait != 0 || slot->callback == nullptr;
    // Published before run, so that status reports and an abort from another thread can find it.
    slot->op = op;
  }
  const int32_t result = run(slot, op);
  if (result != 0) dropOperation(slot);
  return result;
}

// The outcome is in `*code`; the return value is 0 even for a failed read and non-zero only for a
// bad slot, a null `code` or a missing operation. After kAsyncReadPending, call again to collect
// the data; the call after that begins the next read.
int32_t AsyncHttp_Read(AsyncHttpSlot* slot, void* buffer, uint32_t size, uint32_t* bytes, int32_t* code) {
  if (bytes) *bytes = 0;
  if (!slotInUse(slot) || !code) {
    if (code) *code = kAsyncNullHandle;
    return kAsyncNullHandle;
  }
  SlotGuard g(slot);
  AsyncHttpOperation* op = slot->op;
  if (!op) {
    *code = kAsyncNullHandle;
    return kAsyncNullHandle;
  }
  if (op->closed.peek()) {
    *code = kAsyncReadClosed;
    return 0;
  }
  auto hand = [&](win::DWORD n) {
    if (n > 0 && buffer) std::memcpy(buffer, op->readBuffer.data(), n);
    if (bytes) *bytes = n;
  };
  if (op->readPending) {
    if (!op->completed.load()) {
      *code = kAsyncReadPending;
      return 0;
    }
    op->readPending = false;
    if (op->lastError.load() != 0) {
      *code = kAsyncReadFailed;
      return 0;
    }
    const win::DWORD n = op->buffers.dwBufferLength;
    hand(n);
    *code = n ? kAsyncReadData : kAsyncReadEnd;
    return 0;
  }
  if (!buffer || size < 2) {
    *code = kAsyncReadFailed;
    return 0;
  }
  // One byte of the caller's buffer is left free: a size of 1024 reads at most 1023 bytes, and
  // 100000 is cut to 65536. The read goes into the operation's own buffer because it may finish
  // after this call has returned.
  const uint32_t room = std::min(size - 1, kReadRoom);
  op->readBuffer.resize(room);
  op->buffers = win::INTERNET_BUFFERSA{};
  op->buffers.dwStructSize = sizeof op->buffers;
  op->buffers.lpvBuffer = op->readBuffer.data();
  op->buffers.dwBufferLength = room;
  // State and flags must be set before the read begins, since statusCallback accepts its
  // completion only in state 4 and `completed` must not still show the previous one.
  op->state = 4;
  op->completed = false;
  op->lastError = 0;
  if (win::InternetReadFileExA(op->request.load(), &op->buffers, win::IRF_ASYNC, reinterpret_cast<win::DWORD_PTR>(slot))) {
    op->state = 0;
    // WinINet has replaced the room given with the bytes read. Zero means the end, unless
    // `receiving` is still raised, which gives kAsyncReadNoData.
    const win::DWORD n = op->buffers.dwBufferLength;
    hand(n);
    *code = n ? kAsyncReadData : op->receiving.peek() ? kAsyncReadNoData : kAsyncReadEnd;
    return 0;
  }
  if (win::GetLastError() == win::ERROR_IO_PENDING) {
    // The slot's lock is still held, so a completion arriving on another thread is handled only
    // after this flag is set.
    op->readPending = true;
    *code = kAsyncReadPending;
    return 0;
  }
  op->state = 0;
  *code = kAsyncReadFailed;
  return 0;
}

// Cancels from any thread but leaves the operation in place. The slot refuses new starts until
// AsyncHttp_Stop clears the mark.
int32_t AsyncHttp_Abort(AsyncHttpSlot* slot) {
  if (!slotInUse(slot)) return kAsyncNullHandle;
  slot->cancelled = true;
  AsyncHttpOperation* op;
  {
    SlotGuard g(slot);
    op = slot->op;
    // Counted under the same lock that dropOperation uses to clear `slot->op`: either the abort is
    // counted and the delete waits for it, or it finds no operation.
    if (op) ++slot->aborting;
  }
  if (op) {
    closeHandles(op);
    --slot->aborting;
  }
  return 0;
}

int32_t AsyncHttp_Stop(AsyncHttpSlot* slot) {
  if (!slotInUse(slot)) return kAsyncNullHandle;
  slot->cancelled = false;
  dropOperation(slot);
  return 0;
}

int32_t AsyncHttp_ReleaseSlot(AsyncHttpSlot* slot) {
  if (!slotInUse(slot)) return kAsyncNullHandle;
  // Stopped before the table lock is taken, so the waits for closing handles do not hold up other
  // callers taking slots.
  AsyncHttp_Stop(slot);
  AsyncHttp* client = slot->client;
  std::lock_guard<std::mutex> g(client->tableLock);
  SlotGuard sg(slot);
  slot->inUse = false;
  --client->used;
  return 0;
}

}  // namespace vorn::control
