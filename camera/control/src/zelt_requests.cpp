// The viewer control's camera requests over AsyncHttp.
#include "zelt_requests.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vorn::control {

namespace {

// Sends HTTP GET requests to the camera in two ways. Both split a text into host, port,
// credentials and path, then fill a slot through prepare(). get() blocks its caller and polls
// until the body has been read; send() returns without waiting for the answer, and onDone() later
// moves the slot from running_ to finished_, where it stays until the next send() releases it
// through reap(). The mutex m_ guards these lists together with the cancel flag and the slot of
// the current get().
bool startsWithHttp(const std::string& s) {
  static const char p[] = "http://";
  if (s.size() < 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))) != p[i]) return false;
  return true;
}

bool sameHost(const std::string& a, const std::string& b) {
  // Only the spelling is compared, without regard to case: a name and the numeric address it
  // stands for count as different hosts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    // An escape needs both digits inside the string, so %40 becomes an at sign while a trailing %4
    // stays as it is.
    if (s[i] == '%' && i + 2 < s.size() + 0 && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool copyField(char* dst, size_t room, const std::string& s) {
  // An overlong value is refused rather than cut, since a shortened host or path would make a
  // different request.
  if (s.size() >= room) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

CameraAddress CameraRequest_Split(const CameraTarget& own, const std::string& text) {
  CameraAddress a;
  a.host = own.host;
  a.user = own.user;
  a.password = own.password;
  a.port = own.port;
  a.path = text;
  if (startsWithHttp(text)) {
    size_t slash = text.find('/', 7);
    size_t end = slash == std::string::npos ? text.size() : slash;
    std::string authority = text.substr(7, end - 7);
    a.path = slash == std::string::npos ? std::string() : text.substr(slash);
    bool credentials = false;
    std::string user, password;
    // The last at sign ends the credentials, so one inside the password is kept: user:p@ss@cam
    // gives the host cam and the password p@ss. Without a colon the part before the sign is
    // dropped and counts as no credentials.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string info = authority.substr(0, at);
      size_t colon = info.rfind(':');
      if (colon != std::string::npos) {
        credentials = true;
        user = info.substr(0, colon);
        password = info.substr(colon + 1);
      }
      authority.erase(0, at + 1);
    }
    size_t colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (!host.empty()) {
      // Another host never gets the control's own credentials.
      if (!sameHost(host, own.host)) a.user.clear(), a.password.clear();
      a.host = host;
    }
    if (credentials) a.user = user, a.password = password;
    if (colon != std::string::npos) {
      long p = 0;
      // The bound on p ends a long run of digits before it can overflow; the value is then above
      // 65535, and the port set earlier stays.
      for (size_t i = colon + 1; i < authority.size() && std::isdigit(static_cast<unsigned char>(authority[i])) && p < 100000;
           ++i)
        p = p * 10 + (authority[i] - '0');
      if (p > 0 && p <= 65535) a.port = static_cast<uint16_t>(p);
    }
  }
  // Decoding waits until after the split, so an escaped at sign or colon cannot move it. The
  // control's own credentials are decoded too, so a percent sign in them must arrive as %25.
  a.user = unescape(a.user);
  a.password = unescape(a.password);
  return a;
}

std::string CameraRequest_Encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

CameraRequests::~CameraRequests() {
  if (http_) AsyncHttp_Destroy(&http_);  // cancels and joins: no callback after this
}

bool CameraRequests::client() {
  if (!http_ && AsyncHttp_Create(&http_, kAsyncHttpVersion) != 0) http_ = nullptr;
  return http_ != nullptr;
}

bool CameraRequests::prepare(const CameraTarget& own, const std::string& text, AsyncHttpSlot* slot, bool callback) {
  CameraAddress a = CameraRequest_Split(own, text);
  if (a.host.empty()) return false;
  AsyncHttpRequest r{};
  r.operation = kAsyncHttpGet;
  r.port = a.port;
  r.timeoutMs = 30000;
  if (!copyField(r.server, sizeof r.server, a.host) || !copyField(r.user, sizeof r.user, a.user) ||
      !copyField(r.password, sizeof r.password, a.password) || !copyField(r.path, sizeof r.path, a.path))
    return false;
  if (callback) {
    r.user_value = this;
    r.callback = &CameraRequests::onDone;
  }
  return AsyncHttp_SetRequest(slot, &r) == 0;
}

int32_t CameraRequests::get(const CameraTarget& own, const std::string& text, char* buffer, uint32_t size) {
  if (!client()) return -1;
  AsyncHttpSlot* slot = nullptr;
  if (AsyncHttp_TakeSlot(http_, &slot) != 0) return -2;
  {
    // The flag test and the setting of getSlot_ share one lock: cancelGets() either comes first
    // and is seen here, or finds the slot and aborts it.
    std::lock_guard<std::mutex> g(m_);
    if (cancelled_) {
      AsyncHttp_ReleaseSlot(slot);
      return -7;
    }
    getSlot_ = slot;
  }
  int32_t result = 0;
  if (CameraRequest_Split(own, text).host.empty()) {
    result = -3;
  } else if (!prepare(own, text, slot, false)) {
    result = -4;
  } else if (AsyncHttp_Start(slot, 1) != 0) {
    result = -5;
  } else {
    uint32_t total = 0;
    for (;;) {
      uint32_t n = 0;
      int32_t code = 0;
      char spill[16];
      // With no more than one free byte left, reads go to spill, which tells a body that just fits
      // from one that goes on.
      bool full = total + 1 >= size;
      if (AsyncHttp_Read(slot, full ? spill : buffer + total, full ? sizeof spill : size - total, &n, &code) != 0) break;
      if (code == kAsyncReadData) {
        if (full && n > 0) {  // more than the buffer holds: the body is refused whole
          total = 0;
          result = -6;
          break;
        }
        total += n;
      } else if (code == kAsyncReadPending) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
    if (result == 0) result = static_cast<int32_t>(total);
  }
  {
    std::lock_guard<std::mutex> g(m_);
    // The pointer is taken back before the release, so cancelGets() cannot abort a slot that this
    // call has already given up.
    getSlot_ = nullptr;
  }
  AsyncHttp_Stop(slot);
  AsyncHttp_ReleaseSlot(slot);
  return result;
}

void CameraRequests::cancelGets(bool on) {
  std::lock_guard<std::mutex> g(m_);
  cancelled_ = on;
  if (on && getSlot_) AsyncHttp_Abort(getSlot_);
}

bool CameraRequests::send(const CameraTarget& own, const std::string& text) {
  // Finished slots are released first, so that this request can use one of them.
  reap();
  if (!client()) return false;
  AsyncHttpSlot* slot = nullptr;
  if (AsyncHttp_TakeSlot(http_, &slot) != 0) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    // Listed before the start, because a report may come before AsyncHttp_Start() returns, and
    // onDone() ignores a slot it cannot find.
    running_.push_back(slot);
  }
  if (prepare(own, text, slot, true) && AsyncHttp_Start(slot, 0) == 0) return true;
  {
    std::lock_guard<std::mutex> g(m_);
    running_.erase(std::find(running_.begin(), running_.end(), slot));
  }
  AsyncHttp_ReleaseSlot(slot);
  return false;
}

// Every final report ends the request (a refused or failed one too: it would hold its slot).
void CameraRequests::onDone(AsyncHttpSlot* slot, int32_t code, void* user) {
  if (code == kAsyncReadData || code == kAsyncReadPending || code == kAsyncReadDone) return;
  auto* self = static_cast<CameraRequests*>(user);
  std::lock_guard<std::mutex> g(self->m_);
  auto it = std::find(self->running_.begin(), self->running_.end(), slot);
  if (it == self->running_.end()) return;
  self->running_.erase(it);
  self->finished_.push_back(slot);
}

void CameraRequests::reap() {
  std::vector<AsyncHttpSlot*> done;
  {
    std::lock_guard<std::mutex> g(m_);
    // The list is swapped out under the lock and worked through without it, so a report arriving
    // meanwhile can still take m_.
    done.swap(finished_);
  }
  for (AsyncHttpSlot* s : done) {
    AsyncHttp_Stop(s);
    AsyncHttp_ReleaseSlot(s);
  }
}

int CameraRequests::pending() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int>(running_.size());
}

}  // namespace vorn::control
