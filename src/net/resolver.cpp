#include "net/host_address.h"

// The resolver calls under the "tcp" stream and the host-address parsing. getaddrinfo and
// getnameinfo are the same calls with the same structures on both platforms; only their headers
// differ.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <memory>

#include "net/tcp_platform.h"

namespace mv {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { socket_free_addresses(list); }
};

}  // namespace

int socket_resolve(const char* host, const char* service, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(host, service, &hints, out);
}

const addrinfo* socket_next_address(const addrinfo* ai) { return ai->ai_next; }

void socket_free_addresses(addrinfo* list) { freeaddrinfo(list); }

bool socket_numeric_address(const addrinfo* ai, char* buf, uint64_t size) {
  return getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), buf,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) == 0;
}

bool host_ip_bytes(const char* host, uint8_t out[16], uint64_t* out_len) {
  if (host == nullptr) return false;
  uint64_t len = std::strlen(host);
  const char* start = host;
  if (len > 1 && host[0] == '[' && host[len - 1] == ']') {
    start = host + 1;
    len -= 2;
  }
  if (len < 1 || len > kHostAddressMaxBytes) return false;
  char text[kHostAddressMaxBytes + 1];
  std::memcpy(text, start, len);
  text[len] = '\0';
  // Windows answers nothing, not even for a numeric text, before its socket library is started.
  if (!socket_library_start()) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(out, &a4->sin_addr, 4);
    *out_len = 4;
    return true;
  }
  if (found->ai_family == AF_INET6 && found->ai_addr != nullptr) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::memcpy(out, &a6->sin6_addr, 16);
    *out_len = 16;
    return true;
  }
  return false;
}

bool host_is_ip_literal(const char* bytes, uint64_t len) {
  // Two more than the longest address text, for the brackets host_ip_bytes takes off.
  char text[kHostAddressMaxBytes + 3];
  if (bytes == nullptr || len == 0 || len >= sizeof text) return false;
  std::memcpy(text, bytes, static_cast<size_t>(len));
  text[len] = '\0';
  uint8_t address[16];
  uint64_t address_len = 0;
  return host_ip_bytes(text, address, &address_len);
}

}  // namespace mv
