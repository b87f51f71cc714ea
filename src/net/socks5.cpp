#include "net/socks5.h"

#include <cstring>

#include "net/host_address.h"

namespace mv {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAddressIpv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIpv6 = 0x04;

ErrorCode protocol_error(ErrorInfo* err, const char* what) {
  error_set(err, mv_proxy_error, Phase::connect, "the SOCKS5 proxy %s", what);
  return mv_proxy_error;
}

// The handshake is part of making the connection, whichever read or write of it failed.
ErrorCode stream_failure(ErrorInfo* err) {
  err->phase = Phase::connect;
  return err->code != 0 ? static_cast<ErrorCode>(err->code) : mv_io_error;
}

// Exactly len bytes, or the stream's failure; the end of the stream is the proxy's.
ErrorCode read_exactly(ByteStream* s, uint8_t* out, uint64_t len, Deadline d, ErrorInfo* err) {
  uint64_t got = 0;
  while (got < len) {
    int64_t n = stream_read(s, out + got, len - got, d, err);
    if (n < 0) return stream_failure(err);
    if (n == 0) return protocol_error(err, "closed the connection during the handshake");
    got += static_cast<uint64_t>(n);
  }
  return mv_ok;
}

ErrorCode write_all(ByteStream* s, const uint8_t* bytes, uint64_t len, Deadline d, ErrorInfo* err) {
  return stream_write_all(s, bytes, len, d, err) ? mv_ok : stream_failure(err);
}

// RFC 1929: version 1, the user and the password, each with a length byte.
ErrorCode authenticate(ByteStream* s, const ProxyConfig* proxy, Deadline d, ErrorInfo* err) {
  const char* password = proxy->password != nullptr ? proxy->password : "";
  uint64_t user_len = std::strlen(proxy->user);
  uint64_t pass_len = std::strlen(password);
  if (user_len == 0 || user_len > 255 || pass_len > 255) {
    return protocol_error(err, "takes user names and passwords of 1 to 255 bytes only");
  }
  uint8_t message[3 + 255 + 255];
  uint64_t n = 0;
  message[n++] = 1;
  message[n++] = static_cast<uint8_t>(user_len);
  std::memcpy(message + n, proxy->user, user_len);
  n += user_len;
  message[n++] = static_cast<uint8_t>(pass_len);
  std::memcpy(message + n, password, pass_len);
  n += pass_len;
  ErrorCode rc = write_all(s, message, n, d, err);
  // The credentials do not outlive the write on the stack.
  std::memset(message, 0, sizeof message);
  if (rc != mv_ok) return rc;
  uint8_t reply[2];
  rc = read_exactly(s, reply, 2, d, err);
  if (rc != mv_ok) return rc;
  if (reply[1] != 0) {
    error_set(err, mv_proxy_auth_error, Phase::connect,
              "the SOCKS5 proxy refused the username and password");
    return mv_proxy_auth_error;
  }
  return mv_ok;
}

const char* reply_reason(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "time to live expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// The rest of a CONNECT reply after its first four bytes: the bound address and port, which are
// of no use here but must be read off the stream.
ErrorCode skip_bound_address(ByteStream* s, uint8_t type, Deadline d, ErrorInfo* err) {
  uint8_t buf[255 + 2];
  uint64_t len = 0;
  if (type == kAddressIpv4) {
    len = 4;
  } else if (type == kAddressIpv6) {
    len = 16;
  } else if (type == kAddressName) {
    uint8_t name_len = 0;
    ErrorCode rc = read_exactly(s, &name_len, 1, d, err);
    if (rc != mv_ok) return rc;
    len = name_len;
  } else {
    return protocol_error(err, "answered with an unknown address type");
  }
  return read_exactly(s, buf, len + 2, d, err);
}

}  // namespace

bool proxy_is_socks(const ProxyConfig* proxy) {
  return proxy != nullptr && proxy->in_use != 0 && proxy->scheme != nullptr &&
         (std::strcmp(proxy->scheme, "socks5") == 0 || std::strcmp(proxy->scheme, "socks5h") == 0);
}

ErrorCode socks5_connect(ByteStream* stream, const ProxyConfig* proxy, const char* host,
                         uint16_t port, Deadline deadline, ErrorInfo* err) {
  if (stream == nullptr || proxy == nullptr || host == nullptr) {
    return protocol_error(err, "cannot be reached without a connection and a target");
  }
  uint8_t address[16];
  uint64_t address_len = 0;
  bool is_address = host_ip_bytes(host, address, &address_len);
  uint64_t host_len = std::strlen(host);
  if (!is_address && (host_len == 0 || host_len > kSocksNameBytes)) {
    return protocol_error(err, "takes host names of 1 to 255 bytes only");
  }

  bool with_password = proxy->user != nullptr;
  const uint8_t greeting_plain[] = {kVersion, 1, kMethodNone};
  const uint8_t greeting_password[] = {kVersion, 2, kMethodNone, kMethodPassword};
  ErrorCode rc = with_password
                     ? write_all(stream, greeting_password, sizeof greeting_password, deadline, err)
                     : write_all(stream, greeting_plain, sizeof greeting_plain, deadline, err);
  if (rc != mv_ok) return rc;
  uint8_t choice[2];
  rc = read_exactly(stream, choice, 2, deadline, err);
  if (rc != mv_ok) return rc;
  if (choice[0] != kVersion) return protocol_error(err, "does not speak SOCKS version 5");
  if (choice[1] == kMethodPassword && with_password) {
    rc = authenticate(stream, proxy, deadline, err);
    if (rc != mv_ok) return rc;
  } else if (choice[1] == kNoAcceptableMethod && !with_password) {
    error_set(err, mv_proxy_auth_error, Phase::connect,
              "the SOCKS5 proxy requires a username and password");
    return mv_proxy_auth_error;
  } else if (choice[1] != kMethodNone) {
    return protocol_error(err, "accepts none of the offered authentication methods");
  }

  uint8_t request[4 + 1 + kSocksNameBytes + 2];
  uint64_t n = 0;
  request[n++] = kVersion;
  request[n++] = kCommandConnect;
  request[n++] = 0;
  if (is_address) {
    request[n++] = address_len == 4 ? kAddressIpv4 : kAddressIpv6;
    std::memcpy(request + n, address, address_len);
    n += address_len;
  } else {
    request[n++] = kAddressName;
    request[n++] = static_cast<uint8_t>(host_len);
    std::memcpy(request + n, host, host_len);
    n += host_len;
  }
  request[n++] = static_cast<uint8_t>(port >> 8);
  request[n++] = static_cast<uint8_t>(port & 0xff);
  rc = write_all(stream, request, n, deadline, err);
  if (rc != mv_ok) return rc;
  uint8_t reply[4];
  rc = read_exactly(stream, reply, 4, deadline, err);
  if (rc != mv_ok) return rc;
  if (reply[0] != kVersion) return protocol_error(err, "answered the CONNECT with another version");
  if (reply[1] != 0) {
    bool v6 = std::strchr(host, ':') != nullptr;
    error_set(err, mv_proxy_error, Phase::connect,
              "the SOCKS5 proxy refused the connection to %s%.255s%s:%u: %s", v6 ? "[" : "", host,
              v6 ? "]" : "", static_cast<unsigned>(port), reply_reason(reply[1]));
    return mv_proxy_error;
  }
  return skip_bound_address(stream, reply[3], deadline, err);
}

}  // namespace mv
