// hostile::Peer: the scripted controller's sockets and its thread.
#include "hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace hostile {

// Plays a controller on a loopback socket, with one thread that accepts a connection, splits its
// bytes into lines and answers each from the latest matching rule or with a default reply. The
// port is chosen by the system and read back before the thread starts. Rules, files and the log
// are shared with the test's thread under m_, while conn_ and dataAddress_ are handled on the
// peer's thread.
Peer::Peer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
  // The loops look at stop_ between polls of 20 ms. The listener is closed after the join because
  // run() still polls it until then.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  closeFd(listener_);
}

void Peer::on(const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> g(m_);
  rules_.emplace_back(prefix, std::move(handler));
}

void Peer::setGreeting(std::string bytes) {
  std::lock_guard<std::mutex> g(m_);
  greeting_ = std::move(bytes);
}

void Peer::setFile(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> g(m_);
  files_[path] = std::move(content);
}

// A path that was never stored gives the same empty string as an empty file.
std::string Peer::stored(const std::string& path) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = stored_.find(path);
  return it == stored_.end() ? std::string() : it->second;
}

int Peer::seen(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(m_);
  int n = 0;
  for (const std::string& l : log_)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

void Peer::send(const std::string& bytes) { sendAll(conn_, bytes); }

int Peer::connectTo(const std::string& text, const char* from) {
  unsigned h[4], p[2];
  // The last two numbers are the high and low byte of the port: 4,210 means 4 * 256 + 210 = 1234.
  if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ::inet_addr(from);
  // Binding before the connect fixes the source address the client sees, so a handler can pose as
  // another host.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
  a.sin_port = htons(static_cast<uint16_t>(p[0] * 256 + p[1]));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Peer::reset(int fd) {
  if (fd < 0) return;
  // Lingering with a time of zero makes the close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void Peer::closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void Peer::shutdownFd(int fd) {
  // Ends the connection but keeps the descriptor, so a send blocked in another thread returns;
  // closeFd is still needed.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Peer::sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd >= 0;
}

std::string Peer::readAll(int fd) {
  std::string out;
  char buf[4096];
  for (int rounds = 0; fd >= 0 && rounds < 100;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      // Only polls without data count: 100 of 50 ms make 5 s.
      ++rounds;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Peer::argument(const std::string& line) {
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

void Peer::retrieve(const std::string& l) {
  std::string content;
  {
    std::lock_guard<std::mutex> g(m_);
    // An unknown path yields empty content, so the client gets a transfer without bytes.
    content = files_[argument(l)];
  }
  line("150 Opening data connection");
  const int fd = connectData();
  sendAll(fd, content);
  // Closing the data connection marks the end of the data, so it comes before the final reply.
  closeFd(fd);
  line("210 Transfer complete");
}

void Peer::store(const std::string& l) {
  line("150 Opening data connection");
  const int fd = connectData();
  const std::string data = readAll(fd);
  closeFd(fd);
  {
    std::lock_guard<std::mutex> g(m_);
    // Saved before the final reply, so a test that saw the transfer complete finds the content.
    stored_[argument(l)] = data;
  }
  line("210 Transfer complete");
}

void Peer::standard(const std::string& l) {
  if (l.rfind("USER", 0) == 0 || l.rfind("PASS", 0) == 0) return line(kLoggedIn);
  if (l.rfind("PORT ", 0) == 0) return line("200 PORT command successful");
  if (l.rfind("RETR ", 0) == 0) return retrieve(l);
  if (l.rfind("STOR ", 0) == 0) return store(l);
  if (l.rfind("QUIT", 0) == 0) {
    // Only the sending side is shut; serve() goes on reading until the client closes.
    line("221 Goodbye");
    ::shutdown(conn_, SHUT_WR);
    return;
  }
  line("200 Command ok");
}

void Peer::answer(const std::string& l) {
  // Copied under the lock and called after it: handlers and the default transfers take m_
  // themselves and would deadlock.
  Handler h;
  {
    std::lock_guard<std::mutex> g(m_);
    log_.push_back(l);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (l.rfind(it->first, 0) == 0) {
        h = it->second;
        break;
      }
  }
  // Noted before any handler runs, so a scripted PORT rule does not lose the data address.
  if (l.rfind("PORT ", 0) == 0) dataAddress_ = argument(l);
  if (h) return h(*this, l);
  standard(l);
}

void Peer::serve() {
  std::string greeting;
  {
    std::lock_guard<std::mutex> g(m_);
    greeting = greeting_;
  }
  send(greeting);
  // Keeps an unfinished line between reads: "US" and then "ER x" with its line end give one
  // command.
  std::string pending;
  char buf[1024];
  while (!stop_) {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, end);
      pending.erase(0, end + 1);
      while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
      if (!l.empty()) answer(l);
    }
  }
}

void Peer::run() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) continue;
    serve();
    closeFd(conn_);
    // With -1 here, sendAll fails at once instead of writing to a closed descriptor.
    conn_ = -1;
  }
}

}  // namespace hostile
