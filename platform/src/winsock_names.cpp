// WinSock's host, service and protocol look-ups over the C library's resolvers.
#include "socket_internal.h"

#include <netdb.h>

#include <algorithm>
#include <string>

#include "win/winsock_select.h"

namespace win {

using namespace vorn::platform;

namespace {

// The answer of one look-up kind in one thread: the record and the storage it points into.
struct HostAnswer {
  hostent h{};
  std::string name;
  // IPv4 addresses in network byte order. The pointers in list refer to these elements, so the
  // vector must not grow once list is built.
  std::vector<uint32_t> addrs;
  std::vector<char*> list;
  // A single null entry is an empty, properly terminated alias list.
  char* noAliases[1] = {nullptr};
};
struct ServAnswer {
  servent s{};
  std::string name, proto;
  char* noAliases[1] = {nullptr};
};
struct ProtoAnswer {
  protoent p{};
  std::string name;
  char* noAliases[1] = {nullptr};
};

}  // namespace

// The record belongs to the calling thread and is overwritten by its next successful look-up here,
// so callers must copy what they want to keep.
hostent* gethostbyname(const char* name) {
  if (!name) {
    setError(WSAEFAULT);
    return nullptr;
  }
  thread_local HostAnswer a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  const int r = ::getaddrinfo(name, nullptr, &hints, &res);
  if (r != 0) {
    setError(r == EAI_AGAIN ? WSATRY_AGAIN : r == EAI_NONAME ? WSAHOST_NOT_FOUND : WSANO_DATA);
    return nullptr;
  }
  a.addrs.clear();
  // The resolver puts the canonical name only in the first entry.
  a.name = res->ai_canonname ? res->ai_canonname : name;
  for (addrinfo* i = res; i; i = i->ai_next) {
    if (i->ai_family != AF_INET || !i->ai_addr) continue;
    const uint32_t addr = reinterpret_cast<const ::sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
    if (std::find(a.addrs.begin(), a.addrs.end(), addr) == a.addrs.end()) a.addrs.push_back(addr);
  }
  ::freeaddrinfo(res);
  if (a.addrs.empty()) {
    setError(WSANO_DATA);
    return nullptr;
  }
  a.list.clear();
  // Runs after the last push_back into addrs, which could have moved the elements. Two addresses
  // give three list entries, the last one null.
  for (uint32_t& addr : a.addrs) a.list.push_back(reinterpret_cast<char*>(&addr));
  a.list.push_back(nullptr);
  a.h.h_name = a.name.data();
  a.h.h_aliases = a.noAliases;
  a.h.h_addrtype = static_cast<int16_t>(wk::kAfInet);
  a.h.h_length = 4;
  a.h.h_addr_list = a.list.data();
  return &a.h;
}

// A null proto matches a service under any protocol.
servent* getservbyname(const char* name, const char* proto) {
  if (!name) {
    setError(WSAEFAULT);
    return nullptr;
  }
  thread_local ServAnswer a;
  ::servent s{};
  ::servent* out = nullptr;
  char buf[1024];
  // The strings found live in buf, which ends with this call, so they are copied into the thread's
  // record below.
  if (::getservbyname_r(name, proto, &s, buf, sizeof buf, &out) != 0 || !out) {
    setError(WSANO_DATA);
    return nullptr;
  }
  a.name = out->s_name ? out->s_name : name;
  a.proto = out->s_proto ? out->s_proto : "";
  a.s.s_name = a.name.data();
  a.s.s_aliases = a.noAliases;
  // The port stays in network byte order and the cast keeps its 16 bits. On a little-endian
  // machine port 443 reads as 0xBB01 and is stored as -17663.
  a.s.s_port = static_cast<int16_t>(out->s_port);
  a.s.s_proto = a.proto.data();
  return &a.s;
}

protoent* getprotobyname(const char* name) {
  if (!name) {
    setError(WSAEFAULT);
    return nullptr;
  }
  thread_local ProtoAnswer a;
  ::protoent p{};
  ::protoent* out = nullptr;
  char buf[1024];
  if (::getprotobyname_r(name, &p, buf, sizeof buf, &out) != 0 || !out) {
    setError(WSANO_DATA);
    return nullptr;
  }
  // Copied for the same reason as in getservbyname: the result points into the local buffer.
  a.name = out->p_name ? out->p_name : name;
  a.p.p_name = a.name.data();
  a.p.p_aliases = a.noAliases;
  a.p.p_proto = static_cast<int16_t>(out->p_proto);
  return &a.p;
}

}  // namespace win
