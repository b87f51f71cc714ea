// The library's own rule on subject alternative names, the last layer of certificate
// verification on every backend: a host given as an address needs an IP address entry with its
// bytes, and a host given as a name needs at least one DNS name entry, so that a certificate
// naming its host only in the subject CN is refused even where the platform would accept it.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mv {

// host as received (brackets kept), and its address bytes when is_ip. has_entry(ip_entry, bytes,
// len) answers whether the certificate holds an IP address entry with exactly those bytes
// (ip_entry true) or any DNS name entry (ip_entry false, bytes null). 0 or mv_tls_hostname_error
// with err filled.
template <typename HasEntry>
ErrorCode check_alt_name_rule(const char* host, bool is_ip, const uint8_t* ip, uint64_t ip_len,
                              HasEntry has_entry, ErrorInfo* err) {
  if (is_ip) {
    if (has_entry(true, ip, ip_len)) return mv_ok;
    error_set(err, mv_tls_hostname_error, Phase::tls,
              "certificate is valid but names no IP address '%s'", host);
    return mv_tls_hostname_error;
  }
  if (has_entry(false, nullptr, 0)) return mv_ok;
  error_set(err, mv_tls_hostname_error, Phase::tls,
            "certificate is valid but names '%s' only in its subject CN, which is not a host name",
            host);
  return mv_tls_hostname_error;
}

}  // namespace mv
