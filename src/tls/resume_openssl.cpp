#include "tls/resume_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <ctime>

#include "core/alloc.h"

namespace mv {

namespace {

SSL_SESSION* as_openssl(TlsSavedSession* session) {
  return reinterpret_cast<SSL_SESSION*>(session);
}

// The slot of an SSL object that points at its TlsResumeLink; made once per process.
int link_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over a reference of its own to each new session. It is always kept here or
// freed here (the cache takes it in every case), so the answer is always 1: "taken".
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  int index = link_index();
  auto* link = index >= 0 ? static_cast<TlsResumeLink*>(SSL_get_ex_data(ssl, index)) : nullptr;
  if (link == nullptr || link->cache == nullptr || SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return 1;
  }
  bool single_use = SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION;
  tls_session_cache_put(link->cache, link->key, link->key_len, link->generation,
                        reinterpret_cast<TlsSavedSession*>(session), single_use);
  return 1;
}

}  // namespace

void tls_saved_session_free(TlsSavedSession* session) { SSL_SESSION_free(as_openssl(session)); }

TlsSavedSession* tls_saved_session_share(TlsSavedSession* session) {
  if (session == nullptr || SSL_SESSION_up_ref(as_openssl(session)) != 1) return nullptr;
  return session;
}

bool tls_saved_session_usable(const TlsSavedSession* session) {
  const auto* s = reinterpret_cast<const SSL_SESSION*>(session);
  if (s == nullptr || SSL_SESSION_is_resumable(s) != 1) return false;
  // SSL_SESSION_get_time is when the session was made; its timeout is the server's ticket
  // lifetime for TLS 1.3 (RFC 8446 section 4.6.1) or the context's default.
  long made = SSL_SESSION_get_time(s);
  long lifetime = SSL_SESSION_get_timeout(s);
  return static_cast<long>(std::time(nullptr)) < made + lifetime;
}

void tls_resume_install(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

ErrorCode tls_resume_attach(SSL* ssl, TlsResumeLink* link, const TlsResume* resume,
                            ErrorInfo* err) {
  std::memset(link, 0, sizeof *link);
  if (resume == nullptr || resume->cache == nullptr) return mv_ok;
  int index = link_index();
  // Without the slot no session could be filed: the connection simply does not resume.
  if (index < 0) return mv_ok;
  uint8_t* key = static_cast<uint8_t*>(counted_alloc(resume->key_len > 0 ? resume->key_len : 1));
  if (key == nullptr) {
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  if (resume->key_len > 0) std::memcpy(key, resume->key, resume->key_len);
  ERR_clear_error();
  if (SSL_set_ex_data(ssl, index, link) != 1) {
    ERR_clear_error();
    counted_free(key);
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  tls_session_cache_retain(resume->cache);
  link->cache = resume->cache;
  link->key = key;
  link->key_len = resume->key_len;
  link->generation = tls_session_cache_generation(resume->cache);
  TlsSavedSession* offer = tls_session_cache_take(link->cache, key, link->key_len);
  if (offer != nullptr) {
    // SSL_set_session takes its own reference. Should it refuse, the handshake is a full one.
    ERR_clear_error();
    if (SSL_set_session(ssl, as_openssl(offer)) != 1) ERR_clear_error();
    tls_saved_session_free(offer);
  }
  return mv_ok;
}

void tls_resume_before_free(SSL* ssl, const TlsResumeLink* link) {
  if (ssl == nullptr || link == nullptr || link->cache == nullptr) return;
  // SSL_free takes a connection that sent no close_notify for a broken one and marks its
  // session unresumable; this library ends every connection so (tls_close), and that says nothing
  // against the session (RFC 5246 section 7.2.1, RFC 8446 section 6.1). A fatal alert has marked
  // the session already where it should not be resumed.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
}

void tls_resume_detach(TlsResumeLink* link) {
  if (link == nullptr) return;
  tls_session_cache_release(link->cache);
  counted_free(link->key);
  std::memset(link, 0, sizeof *link);
}

}  // namespace mv
