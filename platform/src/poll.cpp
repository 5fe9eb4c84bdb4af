// The message wait: the sources it polls, descriptor watches, and the idle wait on either clock.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message_internal.h"
#include "win/clock.h"

namespace vorn::platform {

namespace {

using vorn::detail::PollSource;
using vorn::detail::SocketPoll;

// Sources added by other parts of the layer (the sockets), in the order they were added.
// Readers take the count first; an entry is written before the count that covers it.
constexpr int kMaxSources = 8;
std::array<std::atomic<const PollSource*>, kMaxSources> gAdded{};
std::atomic<int> gAddedCount{0};
std::mutex gAddLock;

// The wake-up descriptor of the thread's queue: a post or send from another thread.
void wakePrepare(SocketPoll& set) {
  Queue* q = currentQueue();
  VORN_ASSERT(q);
  set.fds.push_back(pollfd{q->wakeFd, POLLIN, 0});
  set.socks.push_back(0);
}
void wakeDispatch(const SocketPoll& set) {
  if (set.fds[0].revents) currentQueue()->drain();
}
bool neverLive() { return false; }
const PollSource kWakeSource{neverLive, wakePrepare, wakeDispatch};

Watch* findWatch(Queue& q, uint64_t id) {
  for (auto& w : q.watches)
    if (w.id == id) return &w;
  return nullptr;
}

// Calls a watch's callback (revents 0: the pre-wait check). The watch may be changed or removed
// by the callback; a running callback is not entered again.
void runWatch(Queue& q, uint64_t id, short revents) {
  ownerOnly(q);
  Watch* w = findWatch(q, id);
  if (!w || w->busy) return;
  w->busy = true;
  int fd = w->fd;
  vorn::FdCallback cb = w->callback;
  void* user = w->user;
  cb(fd, revents, user);
  w = findWatch(q, id);
  if (!w) return;
  VORN_ASSERT(w->busy);
  w->busy = false;
  bool over = (revents & POLLNVAL) || ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN));
  if (over) std::erase_if(q.watches, [id](const Watch& x) { return x.id == id; });
}

// The descriptor watches of the thread's queue; the tag of an entry is the watch's id.
bool watchLive() {
  Queue* q = currentQueue();
  return q && !q->watches.empty();
}
void watchPrepare(SocketPoll& set) {
  Queue* q = currentQueue();
  VORN_ASSERT(q);
  for (auto& w : q->watches) {
    if (w.busy) continue;  // its callback runs further up this stack
    set.fds.push_back(pollfd{w.fd, w.events, 0});
    set.socks.push_back(static_cast<uintptr_t>(w.id));
  }
}
void watchDispatch(const SocketPoll& set) {
  Queue& q = *currentQueue();
  std::vector<std::pair<uint64_t, short>> ready;
  for (size_t i = 0; i < set.fds.size(); ++i)
    if (short r = set.fds[i].revents) ready.emplace_back(set.socks[i], r);
  for (auto& [id, r] : ready) runWatch(q, id, r);
}
const PollSource kWatchSource{watchLive, watchPrepare, watchDispatch};

// The sources of a wait in their order: wake-up, added ones, watches.
std::vector<const PollSource*> sources() {
  std::vector<const PollSource*> all{&kWakeSource};
  int n = gAddedCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) all.push_back(gAdded[i].load(std::memory_order_relaxed));
  all.push_back(&kWatchSource);
  return all;
}


// True when another thread of this process is ready to run or running: on a loaded host a peer
// thread may not have had the processor since its data came.
bool otherThreadRunnable() {
  const pid_t self = static_cast<pid_t>(::gettid());
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atoi(e->d_name) == self) continue;
    char path[sizeof "/proc/self/task//stat" + sizeof e->d_name];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    const char* end = std::strrchr(buf, ')');  // the name may hold spaces and brackets
    if (end && end[1] == ' ' && end[2] == 'R') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Real waiting, beyond the grace, while other threads of the process are still ready to run.
constexpr int kBusyWaitMs = 1000;
constexpr int kBusyStepMs = 5;

}  // namespace

bool anotherThreadRunnable() { return otherThreadRunnable(); }

bool preWaitChecks(Queue& q) {
  ownerOnly(q);
  if (q.watches.empty()) return false;
  uint64_t before;
  {
    QueueLock g(q);
    before = q.postCount;
  }
  std::vector<uint64_t> ids;
  for (auto& w : q.watches) ids.push_back(w.id);
  for (uint64_t id : ids) runWatch(q, id, 0);
  QueueLock g(q);
  return q.postCount != before;
}

bool pollOnce(Queue& q, int timeoutMs) {
  ownerOnly(q);
  VORN_ASSERT(&q == currentQueue());  // the sources work on the calling thread's queue
  std::vector<const PollSource*> src = sources();
  std::vector<SocketPoll> sets(src.size());
  std::vector<pollfd> all;
  for (size_t i = 0; i < src.size(); ++i) {
    src[i]->prepare(sets[i]);
    VORN_ASSERT(sets[i].fds.size() == sets[i].socks.size());
    all.insert(all.end(), sets[i].fds.begin(), sets[i].fds.end());
  }
  int n;
  do {
    n = ::poll(all.data(), all.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  size_t at = 0;
  for (auto& set : sets)
    for (auto& p : set.fds) p.revents = all[at++].revents;
  for (size_t i = 0; i < src.size(); ++i) src[i]->dispatch(sets[i]);
  return true;
}

// With the virtual clock the clock jumps to the next timer instead of sleeping (after a grace
// period of real waiting when a live source may answer).
void idleWait(Queue& q, bool mayBlock) {
  ownerOnly(q);
  // The next expiry is taken first: a timer that falls due while the checks run still ends the
  // wait.
  uint64_t due = nextDue(q);
  // What a watched source already holds comes first; what it posts ends the wait.
  if (preWaitChecks(q)) return;
  if (!vorn::clock::isVirtual()) {
    int timeout = -1;
    if (due != UINT64_MAX) {
      uint64_t now = vorn::clock::nowMs();
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 0x7FFFFFFF));
    }
    if (!mayBlock && (timeout < 0 || timeout > 1)) timeout = 1;
    pollOnce(q, timeout);
    return;
  }
  if (pollOnce(q, 0)) return;
  std::vector<const PollSource*> src = sources();
  bool live = std::any_of(src.begin(), src.end(), [](const PollSource* s) { return s->live(); });
  if (live) {
    if (pollOnce(q, vorn::clock::graceMs())) return;
    for (int waited = 0; waited < kBusyWaitMs && otherThreadRunnable(); waited += kBusyStepMs)
      if (pollOnce(q, kBusyStepMs)) return;
  }
  if (due != UINT64_MAX) {
    vorn::detail::clockAdvanceTo(due);
    return;
  }
  pollOnce(q, mayBlock ? -1 : 1);
}

}  // namespace vorn::platform

namespace vorn::detail {

void addPollSource(const PollSource* source) {
  VORN_ASSERT(source && source->live && source->prepare && source->dispatch);
  std::lock_guard g(platform::gAddLock);
  int n = platform::gAddedCount.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (platform::gAdded[i].load(std::memory_order_relaxed) == source) return;
  VORN_ASSERT(n < platform::kMaxSources);
  if (n >= platform::kMaxSources) return;
  platform::gAdded[n].store(source, std::memory_order_relaxed);
  platform::gAddedCount.store(n + 1, std::memory_order_release);
}

}  // namespace vorn::detail

namespace vorn {

using namespace vorn::platform;

bool watchFd(int fd, short events, FdCallback callback, void* user) {
  if (fd < 0 || !callback) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  Queue& q = myQueue();
  for (auto& w : q.watches) {
    if (w.fd != fd) continue;
    w.events = events;
    w.callback = callback;
    w.user = user;
    return true;
  }
  q.watches.push_back(Watch{fd, events, callback, user, q.nextWatchId++});
  return true;
}

bool unwatchFd(int fd) {
  Queue* q = currentQueue();
  if (!q) return false;
  return std::erase_if(q->watches, [fd](const Watch& w) { return w.fd == fd; }) > 0;
}

}  // namespace vorn
