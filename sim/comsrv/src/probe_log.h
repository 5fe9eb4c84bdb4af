// The probe log of a test server: one line per call with the method, the thread and bytes.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace comsrv {

inline long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

class ProbeLog {
 public:
  void add(const char* method, const void* bytes = nullptr, size_t n = 0) {
    // (snprintf, not std::to_string: its unique table would keep the module from unloading)
    char tid[24];
    std::snprintf(tid, sizeof tid, "|%ld|", threadId());
    std::string line = method;
    line += tid;
    char hex[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(bytes)[i]);
      line += hex;
    }
    addLine(line);
  }
  // A line as it stands, for servers that log calls by name only.
  void addLine(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    text_ += line + "\n";
  }
  char* take() {
    std::lock_guard<std::mutex> g(lock_);
    char* r = static_cast<char*>(std::malloc(text_.size() + 1));
    if (r) std::memcpy(r, text_.c_str(), text_.size() + 1);
    text_.clear();
    return r;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

}  // namespace comsrv
