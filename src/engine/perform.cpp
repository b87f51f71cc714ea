#include "engine/perform.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/buffer.h"
#include "core/deadline.h"
#include "engine/cookie_store.h"
#include "engine/digest_answer.h"
#include "engine/hop_head.h"
#include "engine/pool_sessions.h"
#include "engine/redirect.h"
#include "engine/request_validate.h"
#include "engine/response_stream.h"
#include "h2/exchange.h"
#include "h2/session.h"
#include "http/body_sink.h"
#include "http/cookie_jar.h"
#include "http/method.h"
#include "http1/body_reader.h"
#include "http1/body_writer.h"
#include "http1/connect_tunnel.h"
#include "http1/request_head.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"
#include "net/proxy.h"
#include "net/socks5.h"
#include "net/tcp.h"
#include "net/url.h"
#include "pool/pool.h"
#include "pool/pool_key.h"
#include "tls/options.h"
#include "tls/session.h"
#include "tls/session_cache.h"
#include "trace/redact.h"
#include "trace/trace_log.h"

namespace mv {

namespace {

// A redirect's own body is kept (it may explain the redirect) but never allowed to grow large.
constexpr uint64_t kRedirectBodyLimit = 65536;
constexpr uint64_t kRemoteIpBytes = 64;
// The most memory reserved for a body on the strength of its Content-Length alone.
constexpr uint64_t kLargestUpfrontReservation = UINT64_C(1) << 30;

// How a hop ended when it did not fail: its response is the final one, a redirect is to be
// followed, the same hop runs again on a new connection (the stale retry), or it runs again with
// the answer to the server's Digest challenge.
enum class HopEnd { final_response, redirected, retry_on_new_connection, authenticate };

// Everything one request carries from hop to hop.
struct Run {
  Response* resp;
  const Request* request;
  const RequestOptions* opts;
  ErrorInfo* err;
  BodySource source;
  const uint8_t* body;
  Deadline deadline;
  uint64_t start_us;  // monotonic_us when the request began, the origin of its timings
  ParsedUrl url;
  RedirectHop hop;  // method, url (points at url above), body length, flags, redirects followed
  VisitedList visited;
  BodySink memory_sink;
  BodySink* sink;
  int32_t stale_retried;
  int32_t refused_retries;    // HTTP/2 streams the server refused unprocessed and sent again
  int32_t force_new;
  int32_t hops_begun;         // hops begun so far, a stale connection's retry counted as one
  int32_t is_h2;              // the current hop's connection is an HTTP/2 session
  H2Stream* h2_stream;        // the current hop's HTTP/2 stream, until its connection goes back
  const ProxyConfig* proxy;   // the current hop's proxy decision
  TlsOptions tls;             // what every TLS connect of the request uses
  ByteBuffer digest_answer;   // the Authorization answering a Digest challenge, for the next hop
  int32_t digest_answered;    // this URL's challenge was answered: a second 401 is the response
};

// The pool key of the current hop's connection, through proxy (null: direct).
bool build_pool_key(const Run& run, const ProxyConfig* proxy, PoolKey* out) {
  return pool_key_build(out, &run.url, &run.tls, static_cast<int32_t>(run.opts->http_version),
                        proxy);
}

int64_t elapsed_us(const Run& run) { return timings_elapsed(run.start_us, monotonic_us()); }

const char* current_method(const Run& run) {
  return run.hop.method != nullptr ? run.hop.method : "GET";
}

// The connection's disposition after a hop: back to the pool under a freshly built key, which keeps
// it only for verdict ok; without a pool, or when the key cannot be built, it is closed.
void release_connection(Run& run, OwnedStream conn, ReuseVerdict verdict) {
  // The hop's stream ends with it, before its session may be closed or handed to another request.
  h2_stream_free(&run.h2_stream);
  ConnectionPool* pool = run.opts->pool;
  PoolKey key;
  bool have_key = pool != nullptr && build_pool_key(run, run.proxy, &key);
  pool_release(pool, have_key ? &key : nullptr, conn.release(), verdict);
  if (have_key) pool_key_free(&key);
}

// A new HTTP/2 session is offered at once to the requests that run beside this one, so that they
// open streams on it instead of connections of their own.
void share_session(const Run& run, ByteStream* session) {
  ConnectionPool* pool = run.opts->pool;
  PoolKey key;
  if (pool == nullptr || !build_pool_key(run, run.proxy, &key)) return;
  pool_share(pool, &key, session);
  pool_key_free(&key);
}

// The TLS facts of the hop's connection; false when a copy ran out of memory.
bool store_tls_facts(Response* resp, const TlsInfo& info) {
  counted_free(resp->tls_version);
  counted_free(resp->tls_cipher);
  counted_free(resp->trust_backend);
  resp->tls_version = counted_strdup(info.version);
  resp->tls_cipher = counted_strdup(info.cipher);
  resp->trust_backend = counted_strdup(info.backend);
  resp->tls_resumed = info.resumed;
  return resp->tls_version != nullptr && resp->tls_cipher != nullptr &&
         resp->trust_backend != nullptr;
}

// The peer address (the proxy's when one is used) and how the connection was come by.
void store_peer_facts(Response* resp, const ByteStream* conn, int32_t proxy_used, bool reused) {
  char ip[kRemoteIpBytes];
  bool known = stream_query(conn, StreamFact::remote_ip, ip, sizeof ip);
  counted_free(resp->remote_ip);
  resp->remote_ip = known ? counted_strdup(ip) : nullptr;
  resp->proxy_used = proxy_used ? 1 : 0;
  resp->reused_connection = reused ? 1 : 0;
}

// A connection from the pool in *out, or none. A pooled connection reports the facts of the
// connection it is: TLS, proxy and peer address; it had no DNS, connect or TLS time in this
// request. mv_memory_error when the key cannot be built.
ErrorCode acquire_pooled(Run& run, const ProxyConfig& proxy, OwnedStream* out) {
  ConnectionPool* pool = run.opts->pool;
  if (pool == nullptr || run.force_new) return mv_ok;
  PoolKey key;
  if (!build_pool_key(run, proxy.in_use ? &proxy : nullptr, &key)) {
    error_set(run.err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  out->reset(pool_acquire(pool, &key, run.deadline));
  pool_key_free(&key);
  if (*out == nullptr) return mv_ok;
  Response* resp = run.resp;
  TlsInfo info;
  if (stream_query(out->get(), StreamFact::tls_info, &info, sizeof info)) {
    store_tls_facts(resp, info);
  }
  store_peer_facts(resp, out->get(), proxy.in_use, true);
  trace_add(run.opts->trace, kTraceConnectionReused, run.url.host, 0);
  return mv_ok;
}

// How far a failed HTTP/1.1 exchange got, for the stale retry.
enum class FailedAt {
  write_before_any_byte,  // the connection took nothing of the request
  write,                  // part of the request went out
  read_before_any_byte,   // the whole request went out; nothing of a response came back
  read,                   // some of a response (an interim head counts) came back
};

// The stale retry: a pooled HTTP/1.1 connection the server closed while it was idle fails at once,
// and the hop runs again, once, on a new connection. The one rule for when that is safe: the
// connection came from the pool, the body can be sent again (it is not streamed, or its source can
// start over), no stale retry
// happened yet, the connection failed rather than the request, and the server cannot have acted on
// the request twice: either no byte of it went out, or its method is idempotent and not one byte
// of a response arrived. A server that read the head and reset while the body was being written
// has seen the request, so a POST is never sent again after part of it left.
bool stale_retry_allowed(const Run& run, bool reused, ErrorCode rc, FailedAt at) {
  if (!reused || (run.hop.streamed && !run.hop.rewindable) || run.stale_retried) return false;
  switch (at) {
    case FailedAt::write_before_any_byte:
      return rc == mv_io_error || rc == mv_closed;
    case FailedAt::write:
      return (rc == mv_io_error || rc == mv_closed) && method_is_idempotent(current_method(run));
    case FailedAt::read_before_any_byte:
      return rc == mv_io_error && method_is_idempotent(current_method(run));
    case FailedAt::read:
      return false;
  }
  return false;
}

void begin_stale_retry(Run& run, OwnedStream conn) {
  release_connection(run, std::move(conn), ReuseVerdict::body_incomplete);
  error_clear(run.err);
  run.force_new = 1;
  run.stale_retried = 1;
  trace_add(run.opts->trace, kTraceConnectionReused, "stale; retrying on a new connection", 0);
}

// Where the hop's TLS connect finds and keeps sessions: the pool's cache, under the bytes of the
// connection's pool key (built into key_buf, which the caller frees), so that a session is
// offered only where the pool could have reused the connection itself. resume->cache stays null
// (no resumption) without a pool, with resumption off, or when the cache cannot be made.
// mv_memory_error when the key cannot be built.
ErrorCode resume_of(const Run& run, const ProxyConfig& proxy, const TlsOptions* tls,
                    ByteBuffer* key_buf, TlsResume* resume) {
  std::memset(resume, 0, sizeof *resume);
  ConnectionPool* pool = run.opts->pool;
  if (pool == nullptr || tls->resume == 0) return mv_ok;
  TlsSessionCache* cache = pool_tls_sessions(pool);
  if (cache == nullptr) return mv_ok;
  PoolKey key;
  bool ok = build_pool_key(run, proxy.in_use ? &proxy : nullptr, &key);
  ok = ok && buffer_init(key_buf, 256, 0) && pool_key_serialize(&key, key_buf);
  pool_key_free(&key);
  if (!ok) {
    error_set(run.err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  resume->cache = cache;
  resume->key = key_buf->data;
  resume->key_len = key_buf->length;
  return mv_ok;
}

// TLS to an https:// proxy over conn, which the TLS stream then owns. The proxy is verified as an
// origin would be, by the request's trust and verification, under its own name; the request's
// pins, client certificate and sessions are the origin's, not the proxy's.
ErrorCode connect_proxy_tls(Run& run, const ProxyConfig& proxy, const TlsOptions* tls,
                            OwnedStream* conn, Deadline deadline) {
  TlsOptions to_proxy = *tls;
  to_proxy.pins = nullptr;
  to_proxy.pin_count = 0;
  to_proxy.client_cert = nullptr;
  to_proxy.client_key = nullptr;
  to_proxy.key_password = nullptr;
  to_proxy.resume = 0;
  to_proxy.alpn = alpn_offer(0);
  ErrorCode rc = tls_check_options(&to_proxy, tls_backend_caps(), tls_backend_name(), run.err);
  ByteStream* tls_stream = nullptr;
  if (rc == mv_ok) rc = tls_connect(&tls_stream, conn->get(), proxy.host, &to_proxy, deadline, run.err);
  if (rc != mv_ok) {
    // Reaching the proxy is part of making the connection, and the message says which TLS it was.
    ErrorInfo was = *run.err;
    error_set(run.err, static_cast<ErrorCode>(was.code != 0 ? was.code : rc), Phase::connect,
              "TLS to the proxy %.200s: %s", proxy.host, was.message);
    error_set_native(run.err, was.native_source, was.native_code);
    return rc;
  }
  conn->release();
  conn->reset(tls_stream);
  return mv_ok;
}

// Opens the hop's connection into *out: TCP to the origin or the proxy (TLS to an https://
// proxy), the CONNECT tunnel for https through an HTTP proxy or the SOCKS5 handshake, then TLS.
// On failure nothing is left open.
ErrorCode connect_new(Run& run, const ProxyConfig& proxy, const TlsOptions* tls, OwnedStream* out) {
  const ParsedUrl& url = run.url;
  Response* resp = run.resp;
  ErrorInfo* err = run.err;
  const char* host = proxy.in_use ? proxy.host : url.host;
  uint16_t port = proxy.in_use ? proxy.port : url.port;
  ByteStream* opened = nullptr;
  ErrorCode rc;
  // Every step of making the connection shares one connect deadline, within the total one.
  Deadline deadline = deadline_earliest(
      deadline_limit_ms(request_options_connect_timeout_ms(run.opts), DeadlineKind::connect),
      run.deadline);
  if (run.opts->connect != nullptr) {
    rc = run.opts->connect(run.opts->connect_data, host, port, &opened, err);
  } else {
    ConnectOptions copts;
    std::memset(&copts, 0, sizeof copts);
    copts.cancel = run.opts->cancel;
    copts.cancel_data = run.opts->cancel_data;
    copts.poll_slice_ms = kWaitSliceMs;
    copts.trace = run.opts->trace;
    copts.timings = &resp->timings;
    rc = tcp_connect(&opened, host, port, deadline, &copts, err);
  }
  if (rc != mv_ok) return rc;
  OwnedStream conn(opened);

  if (proxy.in_use && std::strcmp(proxy.scheme, "https") == 0) {
    rc = connect_proxy_tls(run, proxy, tls, &conn, deadline);
    if (rc != mv_ok) return rc;
  }
  if (proxy_is_socks(&proxy)) {
    // The proxy connects on to the origin; from here on the connection is as a direct one.
    rc = socks5_connect(conn.get(), &proxy, url.host, url.port, deadline, err);
    if (rc != mv_ok) return rc;
  } else if (url.is_https && proxy.in_use) {
    rc = proxy_tunnel_exchange(conn.get(), &proxy, &url, deadline, err);
    if (rc != mv_ok) {
      // Opening the tunnel is part of making the connection, whatever step of it failed.
      err->phase = Phase::connect;
      return rc;
    }
  }

  if (url.is_https) {
    trace_add(run.opts->trace, kTraceTlsStart, url.host, 0);
    uint64_t started = monotonic_us();
    resp->timings.tls_start_us = timings_since_origin(&resp->timings, started);
    ByteStream* tls_stream = nullptr;
    ByteBuffer resume_key;
    std::memset(&resume_key, 0, sizeof resume_key);
    TlsResume resume;
    rc = resume_of(run, proxy, tls, &resume_key, &resume);
    if (rc == mv_ok) {
      rc = tls_connect_resuming(&tls_stream, conn.get(), url.host, tls,
                                resume.cache != nullptr ? &resume : nullptr, deadline, err);
    }
    buffer_free(&resume_key);
    resp->timings.tls_us = timings_elapsed(started, monotonic_us());
    if (rc != mv_ok) {
      // The handshake's reads and writes go through the transport, which names its own phase;
      // for the caller all of it is the handshake.
      err->phase = Phase::tls;
      return rc;
    }
    // The TLS stream owns its transport from here on.
    conn.release();
    conn.reset(tls_stream);
    TlsInfo info;
    if (stream_query(conn.get(), StreamFact::tls_info, &info, sizeof info)) {
      if (!store_tls_facts(resp, info)) {
        error_set(err, mv_memory_error, Phase::tls, "out of memory");
        return mv_memory_error;
      }
      char detail[32];
      std::snprintf(detail, sizeof detail, "%s%s", info.version[0] != '\0' ? info.version : "tls",
                    info.resumed ? " resumed" : "");
      trace_add(run.opts->trace, kTraceTlsDone, detail, 0);
    }
  }

  store_peer_facts(resp, conn.get(), proxy.in_use, false);
  *out = std::move(conn);
  return mv_ok;
}

// The URL as the caller would write it: the host in brackets when it is an IPv6 literal, the port
// only when the URL wrote one. buf is set up here and must be freed in every case.
bool url_write_text(const ParsedUrl& u, ByteBuffer* buf) {
  bool bracket = std::strchr(u.host, ':') != nullptr;
  bool ok = buffer_init(buf, 128, 0) && buffer_append_str(buf, u.scheme) &&
            buffer_append_str(buf, "://") && (!bracket || buffer_append_byte(buf, '[')) &&
            buffer_append_str(buf, u.host) && (!bracket || buffer_append_byte(buf, ']'));
  if (ok && u.port_explicit) ok = buffer_append_byte(buf, ':') && buffer_append_u64(buf, u.port);
  return ok && buffer_append_str(buf, u.target);
}

// Moves the head's status, version and fields into the response.
void take_head(Run& run, ResponseHead* head) {
  Response* resp = run.resp;
  resp->status = head->status;
  resp->http_major = run.is_h2 ? 2 : 1;
  resp->http_minor = run.is_h2 ? 0 : head->minor_version;
  header_list_free(&resp->headers);
  resp->headers = head->headers;
  header_list_init_bounded(&head->headers);
}

// The verdict for a finished exchange. Over HTTP/1.1 bytes beyond the message mean the connection
// is out of step with the server and is never reused; an HTTP/2 session is kept while it can carry
// another request.
ReuseVerdict hop_verdict(const Run& run, ByteStream* conn, ErrorCode rc, const ResponseHead& head,
                         const BodyPipe* pipe) {
  ReuseVerdict v;
  if (run.is_h2) {
    if (rc == mv_ok) {
      v = h2_can_carry_another(conn) ? ReuseVerdict::ok : ReuseVerdict::body_incomplete;
    } else if (error_ended_a_wait(rc)) {
      v = ReuseVerdict::cancelled;
    } else {
      v = ReuseVerdict::body_incomplete;
    }
  } else {
    v = connection_verdict(rc, &head.framing, &head.headers, head.minor_version);
  }
  if (v == ReuseVerdict::ok && pipe != nullptr && pipe->surplus != 0) v = ReuseVerdict::framing;
  return v;
}

// The body of the hop's response into pipe: HTTP/1.1 from the bytes after the head and then the
// connection; HTTP/2 from the session. A failed HTTP/2 body resets its stream so that the session
// stays in step.
ErrorCode read_body(Run& run, ByteStream* conn, ResponseHead* head, BodyPipe* pipe,
                    const ByteBuffer& rbuf, uint64_t head_len) {
  if (!run.is_h2) {
    return body_read_all(conn, &head->framing, pipe, rbuf.data + head_len,
                         rbuf.length - head_len, run.deadline, run.err);
  }
  if (head->framing.mode == BodyMode::none) return body_pipe_finish(pipe, run.err);
  ErrorCode rc = h2_read_body(run.h2_stream, pipe, run.deadline, run.err);
  if (rc != mv_ok) h2_cancel_stream(run.h2_stream, run.deadline);
  return rc;
}

// Reads the body of a response that is not the final one (a redirect, a challenge) into the
// response's body, small and bounded, and hands the connection back.
ErrorCode read_passed_body(Run& run, OwnedStream conn, ResponseHead* head, const ByteBuffer& rbuf,
                           uint64_t head_len) {
  Response* resp = run.resp;
  buffer_clear(&resp->body);
  BodySink sink;
  memory_sink_init(&sink, &resp->body);
  BodyPipe pipe;
  ErrorCode rc = body_pipe_init(&pipe, &sink, &head->headers, true, kRedirectBodyLimit, run.err);
  if (rc == mv_ok) rc = read_body(run, conn.get(), head, &pipe, rbuf, head_len);
  ReuseVerdict verdict = hop_verdict(run, conn.get(), rc, *head, &pipe);
  body_pipe_free(&pipe);
  // An oversized or broken body does not stop the redirect or the answer that follows; only the
  // connection that carried it is given up.
  if (rc == mv_body_limit_error || rc == mv_http_parse_error) {
    error_clear(run.err);
    rc = mv_ok;
  }
  release_connection(run, std::move(conn), verdict);
  return rc;
}

// Reads and keeps the redirect response's body, hands the connection back, then follows.
ErrorCode follow_redirect(Run& run, OwnedStream conn, ResponseHead* head, const ByteBuffer& rbuf,
                          uint64_t head_len) {
  Response* resp = run.resp;
  ErrorCode rc = read_passed_body(run, std::move(conn), head, rbuf, head_len);
  if (rc != mv_ok) return rc;

  take_head(run, head);
  const char* location = header_list_get(&resp->headers, "Location");
  RedirectDecision decision;
  rc = redirect_follow(&run.hop, resp->status, location,
                       static_cast<uint64_t>(run.opts->max_redirects), &run.visited, &decision,
                       run.err);
  if (rc != mv_ok) return rc;
  resp->redirects = static_cast<int32_t>(run.hop.followed);
  if (run.hop.body_length == 0) run.body = nullptr;
  // The answer names the old target; the new one may be challenged afresh (only within the
  // origin, and no more often than redirects are followed).
  buffer_free_wiped(&run.digest_answer);
  run.digest_answered = 0;
  buffer_clear(&resp->body);
  header_list_free(&resp->headers);
  header_list_init_bounded(&resp->headers);
  ByteBuffer text;
  char* shown = nullptr;
  if (!url_write_text(run.url, &text) || !buffer_cstr(&text, &shown)) shown = nullptr;
  trace_add_redacted(run.opts->trace, kTraceRedirectFollowed, run.opts->secret_names, shown,
                     run.hop.followed);
  buffer_free(&text);
  run.force_new = 0;
  return mv_ok;
}

// Leaves the final body on its connection as a ResponseStream that the host reads piece by piece;
// the stream hands the connection back once the last body byte has arrived.
ErrorCode open_final_stream(Run& run, OwnedStream conn, ResponseHead* head, const ByteBuffer& rbuf,
                            uint64_t head_len) {
  PoolKey key;
  bool have_key = run.opts->pool != nullptr &&
                  build_pool_key(run, run.proxy, &key);
  ResponseStreamSetup setup;
  std::memset(&setup, 0, sizeof setup);
  setup.connection = conn.get();
  setup.is_h2 = run.is_h2;
  setup.h2_stream = run.h2_stream;
  setup.pool = run.opts->pool;
  setup.pool_key = have_key ? &key : nullptr;
  setup.headers = &head->headers;
  setup.framing = &head->framing;
  setup.minor_version = head->minor_version;
  if (!run.is_h2) {
    setup.initial = rbuf.data + head_len;
    setup.initial_len = rbuf.length - head_len;
  }
  setup.opts = run.opts;
  setup.deadline = run.deadline;
  // An HTTP/2 upload may still be going on while the body streams; the stream then keeps the body
  // source and releases it when it is destroyed.
  if (run.is_h2 && run.hop.streamed) setup.source = &run.source;
  ErrorCode rc = response_stream_open(run.resp, &setup, run.err);
  if (have_key) pool_key_free(&key);
  if (rc != mv_ok) {
    if (run.is_h2) h2_cancel_stream(run.h2_stream, run.deadline);
    ReuseVerdict verdict = hop_verdict(run, conn.get(), rc, *head, nullptr);
    release_connection(run, std::move(conn), verdict);
    return rc;
  }
  // The stream owns the connection (and the HTTP/2 stream) now, and hands it back itself.
  conn.release();
  run.h2_stream = nullptr;
  take_head(run, head);
  return mv_ok;
}

// Reads the final body into the sink and hands the connection back.
ErrorCode read_final_body(Run& run, OwnedStream conn, ResponseHead* head, const ByteBuffer& rbuf,
                          uint64_t head_len) {
  if (run.opts->stream && run.opts->sink == nullptr) {
    return open_final_stream(run, std::move(conn), head, rbuf, head_len);
  }
  Response* resp = run.resp;
  BodySink* sink = run.sink;
  uint64_t limit = request_options_max_body_bytes(run.opts);
  bool no_body = head->framing.mode == BodyMode::none;
  // A body of known length that arrives as it is gets its memory once, so it is never copied
  // while the buffer grows. A failed reservation only means the buffer grows as it goes. The
  // length is the server's word, so beyond a cap the buffer grows with what actually arrives.
  bool undecoded = run.opts->no_decode || !header_list_has(&head->headers, "Content-Encoding");
  if (sink == &run.memory_sink && undecoded && head->framing.mode == BodyMode::length &&
      head->framing.content_length <= limit &&
      head->framing.content_length <= kLargestUpfrontReservation) {
    buffer_reserve(&resp->body, head->framing.content_length);
  }
  sink->delivered = 0;
  BodyPipe pipe;
  ErrorCode rc = body_pipe_init(&pipe, sink, &head->headers, run.opts->no_decode || no_body, limit,
                                run.err);
  if (rc == mv_ok) rc = read_body(run, conn.get(), head, &pipe, rbuf, head_len);
  ReuseVerdict verdict = hop_verdict(run, conn.get(), rc, *head, &pipe);
  // The caller's sink asked to stop: what arrived so far is the response, and the rest of the body
  // is left on a connection that cannot be reused.
  if (rc == mv_cancelled_error && sink->stopped) {
    error_clear(run.err);
    rc = mv_ok;
    verdict = ReuseVerdict::cancelled;
  }
  if (rc == mv_ok) {
    header_list_free(&resp->trailers);
    resp->trailers = pipe.trailers;
    header_list_init_bounded(&pipe.trailers);
    resp->timings.response_read_us = elapsed_us(run);
    resp->timings.body_bytes_wire = pipe.wire_bytes;
    resp->timings.body_bytes_decoded = sink->delivered;
    trace_add(run.opts->trace, kTraceBodyChunk, "body", sink->delivered);
  }
  body_pipe_free(&pipe);
  release_connection(run, std::move(conn), verdict);
  if (rc != mv_ok) return rc;
  take_head(run, head);
  return mv_ok;
}

// Checks made before any connection: TLS options the backend cannot honour are refused (never
// quietly weakened), and cleartext HTTP/2 cannot go through an HTTP proxy.
ErrorCode check_before_connect(const Run& run, const ProxyConfig& proxy, const TlsOptions* tls) {
  ErrorInfo* err = run.err;
  if (run.url.is_https) {
    if (!tls_backend_available()) {
      error_set(err, mv_tls_unsupported_error, Phase::tls,
                "https needs a TLS backend, and this build has none");
      return mv_tls_unsupported_error;
    }
    return tls_check_options(tls, tls_backend_caps(), tls_backend_name(), err);
  }
  if (run.opts->http_version == HttpVersion::required && proxy.in_use && !proxy_is_socks(&proxy)) {
    error_set(err, mv_connect_error, Phase::connect,
              "HTTP/2 is required, but cleartext HTTP/2 to %.200s cannot go through an HTTP proxy",
              run.url.host);
    return mv_connect_error;
  }
  return mv_ok;
}

// Chooses the protocol of a new connection: HTTP/2 when TLS negotiated "h2", or by prior knowledge
// over plain TCP when HTTP/2 is required; the session then replaces the connection in *conn. On
// failure *conn is still the caller's, who closes it.
ErrorCode choose_protocol(Run& run, OwnedStream* conn) {
  bool h2 = false;
  if (run.url.is_https) {
    TlsInfo info;
    h2 = stream_query(conn->get(), StreamFact::tls_info, &info, sizeof info) &&
         alpn_is_h2(info.alpn);
    if (!h2 && run.opts->http_version == HttpVersion::required) {
      error_set(run.err, mv_connect_error, Phase::connect,
                "HTTP/2 is required, but %.200s did not negotiate it", run.url.host);
      return mv_connect_error;
    }
  } else {
    h2 = run.opts->http_version == HttpVersion::required;
  }
  if (!h2) return mv_ok;
  ByteStream* session = nullptr;
  ErrorCode rc = h2_session_start(&session, conn->get(), kH2DefaultMaxHeaderBytes, run.err);
  if (rc != mv_ok) return rc;
  // The session owns its transport from here on.
  conn->release();
  conn->reset(session);
  run.is_h2 = 1;
  return mv_ok;
}

// The hop's head, built for the protocol of the connection. head must be freed in every case.
ErrorCode build_head(Run& run, const ProxyConfig& proxy, HopHead* head) {
  HopHeadInput in;
  std::memset(&in, 0, sizeof in);
  in.request = run.request;
  in.opts = run.opts;
  in.url = &run.url;
  in.hop = &run.hop;
  in.source = &run.source;
  in.proxy = &proxy;
  in.http2 = run.is_h2;
  in.digest_answer = &run.digest_answer;
  return hop_head_build(head, &in, run.err);
}

// On a 401 to a request with Digest credentials, builds the answer to its challenge for the next
// hop and sets *out_ready. Answered once per URL, only to the request's own origin (after a
// cross-origin redirect the credentials are dropped with the secret headers), and only when the
// body can go again: a streamed one is read once.
ErrorCode digest_prepare(Run& run, const ResponseHead& head, bool* out_ready) {
  *out_ready = false;
  const RequestOptions* opts = run.opts;
  if (head.status != 401 || opts->digest_user == nullptr || opts->digest_password == nullptr ||
      run.digest_answered || run.hop.drop_secret_headers || run.hop.streamed) {
    return mv_ok;
  }
  DigestAnswerRequest req;
  req.user = opts->digest_user;
  req.password = opts->digest_password;
  req.method = current_method(run);
  req.target = run.url.target;
  buffer_free_wiped(&run.digest_answer);
  ErrorCode rc = digest_answer_make(&head.headers, &req, &run.digest_answer, out_ready, run.err);
  if (rc != mv_ok || !*out_ready) buffer_free_wiped(&run.digest_answer);
  if (*out_ready) run.digest_answered = 1;
  return rc;
}

// Sends the request over HTTP/1.1 and reads the final response head into rh and rbuf. When the
// stale retry begins instead, *out_end says so and the connection has been given up; after a
// failure *conn may still hold it, for the caller to close.
ErrorCode exchange_h1(Run& run, OwnedStream* conn, bool reused, RequestHead* head,
                      ResponseHead* rh, ByteBuffer* rbuf, uint64_t* head_len, HopEnd* out_end) {
  ErrorInfo* err = run.err;
  const char* method = current_method(run);
  ByteBuffer wire;
  std::memset(&wire, 0, sizeof wire);
  ErrorCode rc = request_head_serialize(head, &wire, err);
  if (rc != mv_ok) {
    buffer_free(&wire);
    return rc;
  }
  const HeadObserver* heads = run.opts->heads;
  if (heads != nullptr && heads->sent != nullptr) heads->sent(heads->data, wire.data, wire.length);
  uint64_t sent = 0;
  bool reached = false;
  rc = request_send_body(conn->get(), &wire, run.body, run.hop.body_length,
                         run.hop.streamed ? &run.source : nullptr, run.deadline, err, &sent,
                         &reached);
  buffer_free(&wire);
  if (rc != mv_ok) {
    FailedAt at = reached ? FailedAt::write : FailedAt::write_before_any_byte;
    if (stale_retry_allowed(run, reused, rc, at)) {
      begin_stale_retry(run, std::move(*conn));
      *out_end = HopEnd::retry_on_new_connection;
      return mv_ok;
    }
    return rc;
  }
  run.resp->timings.request_write_us = elapsed_us(run);
  trace_add(run.opts->trace, kTraceRequestSent, method, sent);

  // The first head is read on its own: an interim head leaves the buffer empty again once it is
  // dropped, and a connection that answered with one was not stale.
  bool response_began = true;
  if (!buffer_init(rbuf, kResponseBufferInitialBytes, kResponseBufferLimitBytes)) {
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    rc = mv_memory_error;
  } else {
    rc = read_response_head(conn->get(), rbuf, rh, head_len, run.deadline, err);
    response_began = !(rc == mv_io_error && rbuf->length == 0);
    // An interim head is still in the buffer; it is parsed again there, without a read, and the
    // final head after it read as usual.
    if (rc == mv_ok && rh->status < 200) {
      rc = read_final_response_head(conn->get(), rbuf, rh, head_len, run.deadline, err);
    }
    // The request is all written: a limit or an interrupt that ends the wait for the head ends
    // it in the time to first byte, which is the phase the caller needs to see.
    if (error_ended_a_wait(rc)) err->phase = Phase::ttfb;
  }
  FailedAt at = response_began ? FailedAt::read : FailedAt::read_before_any_byte;
  if (rc != mv_ok && stale_retry_allowed(run, reused, rc, at)) {
    // Nothing of a response arrived: the server had closed the idle connection.
    begin_stale_retry(run, std::move(*conn));
    *out_end = HopEnd::retry_on_new_connection;
    return mv_ok;
  }
  if (rc == mv_ok) rc = decide_framing(rh, std::strcmp(method, "HEAD") == 0, err);
  if (rc != mv_ok) {
    release_connection(run, std::move(*conn), connection_verdict(rc, &rh->framing, &rh->headers,
                                                                 rh->minor_version));
  }
  return rc;
}

// The same over HTTP/2: the exchange sends the head and body on a new stream and waits for the
// final head; the body follows until the stream ends.
// RFC 9113 section 8.7: a stream the server refused (REFUSED_STREAM, or above a GOAWAY's last
// stream id) was never processed, so the request may go again on another connection, as long as
// its body can be sent again. Twice at most: a server that refuses every stream is not retried for
// ever.
constexpr int32_t kMostRefusedRetries = 2;

bool refused_retry_allowed(const Run& run, const H2Stream* stream) {
  return h2_stream_retry_safe(stream) && (!run.hop.streamed || run.hop.rewindable) &&
         run.refused_retries < kMostRefusedRetries;
}

// The head to the observer in the HTTP/1.1 form, its request line naming HTTP/2.
void observe_sent_h2(const Run& run, const RequestHead* head) {
  const HeadObserver* heads = run.opts->heads;
  if (heads == nullptr || heads->sent == nullptr) return;
  ByteBuffer text;
  if (buffer_init(&text, kRequestHeadInitialBytes, kRequestHeadLimitBytes) &&
      buffer_append_str(&text, head->method) && buffer_append_byte(&text, ' ') &&
      buffer_append_str(&text, head->target) && buffer_append_str(&text, " HTTP/2\r\n") &&
      header_list_write(&head->headers, &text) && buffer_append_str(&text, "\r\n")) {
    heads->sent(heads->data, text.data, text.length);
  }
  buffer_free(&text);
}

ErrorCode exchange_h2(Run& run, OwnedStream* conn, const RequestHead* head, ResponseHead* rh,
                      HopEnd* out_end) {
  observe_sent_h2(run, head);
  H2Request req;
  h2_request_from_head(&req, head, run.url.is_https ? "https" : "http", run.body,
                       run.hop.body_length, run.hop.streamed ? &run.source : nullptr);
  // The request's own secret header names go out never-indexed too, like the built-in ones.
  req.secret_names = run.opts->secret_names;
  int32_t no_body = 0;
  ErrorCode rc = h2_exchange_head(conn->get(), &req, rh, &no_body, &run.h2_stream, run.deadline,
                                  run.err);
  if (rc != mv_ok) {
    bool again = refused_retry_allowed(run, run.h2_stream);
    h2_cancel_stream(run.h2_stream, run.deadline);
    ReuseVerdict verdict = hop_verdict(run, conn->get(), rc, *rh, nullptr);
    release_connection(run, std::move(*conn), verdict);
    if (!again) return rc;
    error_clear(run.err);
    run.refused_retries += 1;
    trace_add(run.opts->trace, kTraceConnectionReused, "refused unprocessed; sending it again", 0);
    *out_end = HopEnd::retry_on_new_connection;
    return mv_ok;
  }
  // The exchange returns with the response head, which may come before or after the request was
  // written; a streamed upload that is still going on counts as written when the head arrived.
  Timings& t = run.resp->timings;
  uint64_t sent_us = h2_request_sent_us(run.h2_stream);
  t.request_write_us = sent_us != 0 ? timings_since_origin(&t, sent_us) : elapsed_us(run);
  trace_add(run.opts->trace, kTraceRequestSent, current_method(run), h2_body_sent(run.h2_stream));
  bool bodiless = no_body || std::strcmp(current_method(run), "HEAD") == 0 || rh->status == 204 ||
                  rh->status == 304;
  rh->framing.mode = bodiless ? BodyMode::none : BodyMode::until_close;
  rh->framing.content_length = 0;
  rh->framing.reusable = 1;
  return mv_ok;
}

// An HTTP/2 session may carry other requests' streams too: a hop that fails before it has handed
// its session on gives up its use of it through the pool, which closes it only when no other
// request still uses it. (An HTTP/1.1 connection is the hop's alone and simply closes.)
void give_up_session(Run& run, OwnedStream* conn) {
  if (run.is_h2 && *conn != nullptr) {
    release_connection(run, std::move(*conn), ReuseVerdict::body_incomplete);
  }
}

// One hop once its proxy is chosen: connect (or reuse), send, read the head, then redirect or read
// the final body. *out_end says how the hop ended when it did not fail.
ErrorCode run_hop_with_proxy(Run& run, const ProxyConfig& proxy, HopEnd* out_end) {
  *out_end = HopEnd::final_response;
  const RequestOptions* opts = run.opts;
  ErrorCode rc = check_before_connect(run, proxy, &run.tls);
  if (rc != mv_ok) return rc;

  run.proxy = proxy.in_use ? &proxy : nullptr;
  run.is_h2 = 0;
  OwnedStream conn;
  rc = acquire_pooled(run, proxy, &conn);
  if (rc != mv_ok) return rc;
  bool reused = conn != nullptr;
  if (reused) {
    run.is_h2 = stream_query(conn.get(), StreamFact::multiplexed, nullptr, 0) ? 1 : 0;
  } else {
    rc = connect_new(run, proxy, &run.tls, &conn);
    if (rc == mv_ok) rc = choose_protocol(run, &conn);
    if (rc != mv_ok) return rc;
    if (run.is_h2) share_session(run, conn.get());
  }
  if (opts->on_connection != nullptr) opts->on_connection(opts->on_connection_data, &run.url, run.is_h2);

  HopHead hop_head;
  rc = build_head(run, proxy, &hop_head);
  if (rc != mv_ok) {
    hop_head_free(&hop_head);
    give_up_session(run, &conn);
    return rc;
  }
  RequestHead& head = hop_head.head;
  ByteBuffer rbuf;
  std::memset(&rbuf, 0, sizeof rbuf);
  ResponseHead rh;
  response_head_init(&rh);
  uint64_t head_len = 0;
  run.resp->timings.request_start_us = elapsed_us(run);
  if (run.is_h2) {
    rc = exchange_h2(run, &conn, &head, &rh, out_end);
  } else {
    rc = exchange_h1(run, &conn, reused, &head, &rh, &rbuf, &head_len, out_end);
  }
  hop_head_free(&hop_head);
  if (rc != mv_ok || *out_end == HopEnd::retry_on_new_connection) {
    response_head_free(&rh);
    buffer_free(&rbuf);
    give_up_session(run, &conn);
    return rc;
  }

  run.resp->timings.ttfb_us = elapsed_us(run);
  // Every hop's cookies are kept, a redirect's too: a login usually sets its session cookie on
  // the redirect that follows it.
  if (opts->cookies != nullptr &&
      cookie_jar_store_response(&opts->cookies->jar, &run.url, &rh.headers, cookie_store_now()) !=
          mv_ok) {
    error_set(run.err, mv_memory_error, Phase::read, "out of memory");
    response_head_free(&rh);
    buffer_free(&rbuf);
    give_up_session(run, &conn);
    return mv_memory_error;
  }
  char status_text[16];
  std::snprintf(status_text, sizeof status_text, "%d", static_cast<int>(rh.status));
  trace_add(opts->trace, kTraceHeadersReceived, status_text, header_list_size(&rh.headers));
  if (opts->heads != nullptr && opts->heads->received != nullptr) {
    opts->heads->received(opts->heads->data, rh.status, run.is_h2 ? 2 : 1,
                          run.is_h2 ? 0 : rh.minor_version, &rh.headers);
  }

  bool answer_ready = false;
  rc = digest_prepare(run, rh, &answer_ready);
  if (rc != mv_ok) {
    if (run.is_h2) h2_cancel_stream(run.h2_stream, run.deadline);
    give_up_session(run, &conn);
  } else if (answer_ready) {
    // The challenge's body is read off so that the answer can go on the same connection.
    rc = read_passed_body(run, std::move(conn), &rh, rbuf, head_len);
    buffer_clear(&run.resp->body);
    if (rc == mv_ok) *out_end = HopEnd::authenticate;
  } else if (redirect_is_status(rh.status) && opts->max_redirects > 0 &&
             header_list_has(&rh.headers, "Location")) {
    rc = follow_redirect(run, std::move(conn), &rh, rbuf, head_len);
    if (rc == mv_ok) *out_end = HopEnd::redirected;
  } else {
    rc = read_final_body(run, std::move(conn), &rh, rbuf, head_len);
  }
  response_head_free(&rh);
  buffer_free(&rbuf);
  return rc;
}

// One hop: chooses the proxy, then runs the hop with it, again on a new connection when the stale
// retry asks for it. *out_end is final_response or redirected when the hop did not fail.
ErrorCode run_hop(Run& run, HopEnd* out_end) {
  const RequestOptions* opts = run.opts;
  const EnvLookup* env = opts->env != nullptr ? opts->env : env_lookup_default();
  for (;;) {
    // The timings describe the final hop; the time before it is the earlier hops'.
    timings_begin_hop(&run.resp->timings, run.hops_begun > 0 ? elapsed_us(run) : -1);
    ErrorCode rc = mv_ok;
    // A streamed body still carried into a later hop (a 307 or 308, a retry on a new connection)
    // was read, wholly or in part, by the hop before: it starts over. Only a source that can do so
    // gets this far.
    if (run.hops_begun > 0 && run.hop.streamed && run.hop.rewindable) {
      rc = run.source.body_rewind(run.source.body_state, run.err);
      if (rc != mv_ok) return rc;
    }
    ++run.hops_begun;
    ProxyConfig proxy;
    std::memset(&proxy, 0, sizeof proxy);
    HopEnd end = HopEnd::final_response;
    rc = proxy_select(&proxy, &run.url, env, opts->proxy, opts->proxy_set, run.err);
    if (rc == mv_ok) rc = run_hop_with_proxy(run, proxy, &end);
    run.proxy = nullptr;
    proxy_config_free(&proxy);
    if (rc != mv_ok) return rc;
    if (end != HopEnd::retry_on_new_connection) {
      *out_end = end;
      return mv_ok;
    }
  }
}

// Writes the final URL as the caller would write it (the port only when the URL wrote one),
// redacted, into the response.
ErrorCode store_final_url(Run& run) {
  ByteBuffer text;
  ByteBuffer redacted;
  std::memset(&redacted, 0, sizeof redacted);
  char* s = nullptr;
  bool ok = url_write_text(run.url, &text) && buffer_init(&redacted, text.length + 16, 0) &&
            redact_url(run.opts->secret_names, reinterpret_cast<const char*>(text.data),
                       text.length, &redacted) &&
            buffer_cstr(&redacted, &s);
  if (ok) {
    run.resp->url = counted_strndup(s, redacted.length);
    run.resp->method = counted_strdup(current_method(run));
    ok = run.resp->url != nullptr && run.resp->method != nullptr;
  }
  buffer_free(&text);
  buffer_free(&redacted);
  if (!ok) {
    error_set(run.err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  return mv_ok;
}

ErrorCode perform_loop(Run& run, const char* url) {
  Response* resp = run.resp;
  const RequestOptions* opts = run.opts;
  run.start_us = monotonic_us();
  response_init(resp);
  resp->timings.origin_us = run.start_us;
  trace_add_redacted(opts->trace, kTraceRequestStart, opts->secret_names, url, 0);
  run.deadline = deadline_with_idle(deadline_after_ms(request_options_timeout_ms(opts)),
                                    request_options_idle_timeout_ms(opts));

  ErrorCode rc = request_url_parse(&run.url, url, opts->secret_names, run.err);
  if (rc != mv_ok) return rc;
  rc = request_validate(run.request, run.hop.streamed, run.err);
  if (rc != mv_ok) return rc;
  rc = visited_add(&run.visited, current_method(run), &run.url);
  if (rc != mv_ok) {
    if (rc == mv_memory_error) error_set(run.err, rc, Phase::none, "out of memory");
    return rc;
  }
  memory_sink_init(&run.memory_sink, &resp->body);
  run.sink = opts->sink != nullptr ? opts->sink : &run.memory_sink;

  HopEnd end = HopEnd::redirected;
  while (end == HopEnd::redirected || end == HopEnd::authenticate) {
    rc = run_hop(run, &end);
    if (rc != mv_ok) return rc;
  }

  rc = store_final_url(run);
  if (rc != mv_ok) return rc;
  resp->timings.total_us = elapsed_us(run);
  trace_add(opts->trace, kTraceRequestDone, nullptr, static_cast<uint64_t>(resp->status));
  return mv_ok;
}

}  // namespace

ErrorCode perform_request(Response* resp, const char* url, const Request* request,
                          const RequestOptions* opts, ErrorInfo* err) {
  ErrorInfo local_err;
  if (err == nullptr) err = &local_err;
  error_clear(err);
  RequestOptions defaults;
  if (opts == nullptr) {
    request_options_init(&defaults);
    opts = &defaults;
  }

  Run run;
  std::memset(&run, 0, sizeof run);
  run.resp = resp;
  run.request = request;
  run.opts = opts;
  run.err = err;
  pool_sessions_install(opts->pool);
  TlsRequest tls_request = tls_request_of(opts);
  tls_options_effective(&run.tls, &tls_request);
  run.source = body_source_from_request(request);
  run.hop.url = &run.url;
  run.hop.method = request != nullptr ? request->method : nullptr;
  run.hop.streamed = body_source_streamed(&run.source) ? 1 : 0;
  run.hop.rewindable = body_source_rewindable(&run.source) ? 1 : 0;
  if (request != nullptr && !run.hop.streamed && request->body_length > 0) {
    run.body = request->body;
    run.hop.body_length = request->body_length;
  }
  visited_init(&run.visited);

  ErrorCode rc = mv_url_error;
  if (resp != nullptr && url != nullptr) {
    rc = perform_loop(run, url);
    // Also after a failure: the hops before it may have set cookies. A file that cannot be
    // written fails the request, which would otherwise lose the session without a word.
    ErrorInfo save_err;
    error_clear(&save_err);
    ErrorCode save_rc = cookie_store_save(opts->cookies, cookie_store_now(), &save_err);
    if (save_rc != mv_ok && rc == mv_ok) {
      *err = save_err;
      rc = save_rc;
    }
  } else if (resp != nullptr) {
    // The failure exit frees the response; the caller's storage may hold anything until then.
    response_init(resp);
  }

  // Normally gone with its connection already; a path that dropped the connection leaves it here.
  h2_stream_free(&run.h2_stream);
  visited_free(&run.visited);
  url_free(&run.url);
  buffer_free_wiped(&run.digest_answer);
  if (run.source.body_release != nullptr) run.source.body_release(run.source.body_state);
  if (rc != mv_ok) {
    if (resp != nullptr) response_free(resp);
    if (err->code == 0) {
      error_set(err, rc, Phase::none, rc == mv_memory_error ? "out of memory" : "request failed");
    }
  }
  return rc;
}

}  // namespace mv
