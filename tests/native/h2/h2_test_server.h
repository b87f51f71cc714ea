// A scripted HTTP/2 server for the h2 tests, built on nghttp2's server API: it listens on
// 127.0.0.1 on a port of the kernel's choosing, serves connections one after another on a
// background thread, records every request (pseudo-headers, fields, body) and answers the n-th
// request of a connection with the n-th script (the last one for later requests). A script is a
// list of steps run in order once the request has ended (or once its HEADERS arrived, with
// respond_on_headers); each step waits until the DATA its script queued before has been handed to
// nghttp2, and a pause holds up only its own script, so the scripts of concurrent streams run side
// by side and their DATA frames interleave.
//
//   mv::test::H2TestServer server({H2Script().head("200", {{"a", "b"}}).data("hi", true)});
//   ByteStream* h2 = mv::test::h2_connect(server.port());
//
// Also the client side helpers the tests share: connect and run one request to the end.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/buffer.h"
#include "h2/exchange.h"
#include "h2/session.h"
#include "http/body_sink.h"
#include "http/header_list.h"
#include "http1/body_reader.h"
#include "net/tcp.h"
#include "support/loopback.h"

namespace mv::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Step {
  enum Kind { head, data, trailers, rst, goaway, ping, raw, pause, close };
  Kind kind = head;
  std::string status;
  Fields fields;
  std::string bytes;
  bool end_stream = false;
  uint32_t code = 0;
  int ms = 0;  // pause: the wait; goaway: the last stream id (-1: the request's)
};

class H2Script {
 public:
  // A HEADERS frame with ":status" first, then the fields.
  H2Script& head(std::string status, Fields fields = {}, bool end_stream = false) {
    H2Step s = step(H2Step::head);
    s.status = std::move(status);
    s.fields = std::move(fields);
    s.end_stream = end_stream;
    return add(std::move(s));
  }
  // DATA frames carrying bytes (nghttp2 cuts them to the frame size and the client's window).
  H2Script& data(std::string bytes, bool end_stream) {
    H2Step s = step(H2Step::data);
    s.bytes = std::move(bytes);
    s.end_stream = end_stream;
    return add(std::move(s));
  }
  H2Script& trailers(Fields fields) {
    H2Step s = step(H2Step::trailers);
    s.fields = std::move(fields);
    return add(std::move(s));
  }
  H2Script& rst(uint32_t code) {
    H2Step s = step(H2Step::rst);
    s.code = code;
    return add(std::move(s));
  }
  // GOAWAY naming last_stream as the last stream processed; -1 names the request's stream.
  H2Script& goaway(uint32_t code, int32_t last_stream = -1) {
    H2Step s = step(H2Step::goaway);
    s.code = code;
    s.ms = last_stream;
    return add(std::move(s));
  }
  H2Script& ping() { return add(step(H2Step::ping)); }
  // Bytes written to the socket as they are, past nghttp2.
  H2Script& raw(std::string bytes) {
    H2Step s = step(H2Step::raw);
    s.bytes = std::move(bytes);
    return add(std::move(s));
  }
  H2Script& pause(int ms) {
    H2Step s = step(H2Step::pause);
    s.ms = ms;
    return add(std::move(s));
  }
  // Closes the connection at once.
  H2Script& close() { return add(step(H2Step::close)); }

  std::vector<H2Step> steps;

 private:
  static H2Step step(H2Step::Kind kind) {
    H2Step s;
    s.kind = kind;
    return s;
  }
  H2Script& add(H2Step s) {
    steps.push_back(std::move(s));
    return *this;
  }
};

struct H2ServerOptions {
  bool respond_on_headers = false;  // run the script when the request HEADERS arrive
  bool stall_uploads = false;       // never return window credit: uploads stop at 65535 bytes
  bool no_ping_ack = false;         // leave the client's PINGs unanswered
  uint32_t max_concurrent_streams = 100;  // the SETTINGS_MAX_CONCURRENT_STREAMS sent
};

struct ReceivedRequest {
  Fields headers;  // in order, pseudo-headers included
  std::vector<std::string> never_indexed;  // the names that arrived as never-indexed literals
  std::string body;
  bool ended = false;
  std::string get(const std::string& name) const {
    for (const auto& f : headers) {
      if (f.first == name) return f.second;
    }
    return "<none>";
  }
  bool has(const std::string& name) const { return get(name) != "<none>"; }
};

// A 9-byte HTTP/2 frame header and its payload (RFC 9113 section 4.1).
inline std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream_id,
                            const std::string& payload) {
  std::string f;
  uint32_t len = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>((stream_id >> 24) & 0x7f));
  f.push_back(static_cast<char>((stream_id >> 16) & 0xff));
  f.push_back(static_cast<char>((stream_id >> 8) & 0xff));
  f.push_back(static_cast<char>(stream_id & 0xff));
  return f + payload;
}

class H2TestServer : public LoopbackServer {
 public:
  // A request whose ":path" is a key of by_path gets that script instead, wherever it comes.
  explicit H2TestServer(std::vector<H2Script> scripts, H2ServerOptions opts = {},
                        std::map<std::string, H2Script> by_path = {})
      : scripts_(std::move(scripts)), by_path_(std::move(by_path)), opts_(opts) {
    start([this] { accept_loop(); }, 16);
  }
  ~H2TestServer() { stop(); }

  int connections() const { return connections_; }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits up to ms for the request count to reach n.
  bool wait_requests(size_t n, int ms) {
    for (int i = 0; i < ms; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (requests_.size() >= n && requests_.back().ended) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  struct Outgoing {
    std::string bytes;
    size_t pos = 0;
    bool end_stream = false;
  };
  struct Running {
    int32_t stream_id;
    const H2Script* script;
    size_t next = 0;
    std::chrono::steady_clock::time_point resume_at{};
  };
  struct Conn {
    H2TestServer* server = nullptr;
    int fd = -1;
    nghttp2_session* ng = nullptr;
    std::map<int32_t, size_t> request_of_stream;  // index into requests_
    std::map<int32_t, Outgoing> outgoing;
    std::vector<Running> running;
    int served = 0;
    std::set<int32_t> data_pending;  // streams whose data step is not all handed to nghttp2 yet
    bool closed = false;
  };

  static ssize_t read_out(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Conn* c = static_cast<Conn*>(user);
    Outgoing& o = c->outgoing[stream_id];
    size_t n = std::min(length, o.bytes.size() - o.pos);
    std::memcpy(buf, o.bytes.data() + o.pos, n);
    o.pos += n;
    if (o.pos == o.bytes.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!o.end_stream) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      c->data_pending.erase(stream_id);
    }
    return static_cast<ssize_t>(n);
  }

  // A stream reset before its data went out must not hold up the scripts of later requests.
  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Conn* c = static_cast<Conn*>(user);
    c->data_pending.erase(stream_id);
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* user) {
    Conn* c = static_cast<Conn*>(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard<std::mutex> lock(c->server->mu_);
    c->server->requests_.emplace_back();
    c->request_of_stream[f->hd.stream_id] = c->server->requests_.size() - 1;
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user) {
    Conn* c = static_cast<Conn*>(user);
    auto it = c->request_of_stream.find(f->hd.stream_id);
    if (it == c->request_of_stream.end()) return 0;
    std::lock_guard<std::mutex> lock(c->server->mu_);
    ReceivedRequest& r = c->server->requests_[it->second];
    std::string field_name(reinterpret_cast<const char*>(name), namelen);
    if ((flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0) r.never_indexed.push_back(field_name);
    r.headers.emplace_back(field_name, std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                     void* user) {
    Conn* c = static_cast<Conn*>(user);
    auto it = c->request_of_stream.find(stream_id);
    if (it == c->request_of_stream.end()) return 0;
    std::lock_guard<std::mutex> lock(c->server->mu_);
    c->server->requests_[it->second].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    Conn* c = static_cast<Conn*>(user);
    auto it = c->request_of_stream.find(f->hd.stream_id);
    if (it == c->request_of_stream.end()) return 0;
    bool ended = (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
                 (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(c->server->mu_);
      if (ended) c->server->requests_[it->second].ended = true;
    }
    if (c->server->opts_.respond_on_headers) {
      start = f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST;
    } else {
      start = ended;
    }
    if (start) {
      std::string path;
      {
        std::lock_guard<std::mutex> lock(c->server->mu_);
        path = c->server->requests_[it->second].get(":path");
      }
      auto keyed = c->server->by_path_.find(path);
      if (keyed != c->server->by_path_.end()) {
        c->running.push_back(Running{f->hd.stream_id, &keyed->second, 0});
      } else {
        const auto& scripts = c->server->scripts_;
        size_t i = std::min<size_t>(static_cast<size_t>(c->served), scripts.size() - 1);
        c->served++;
        c->running.push_back(Running{f->hd.stream_id, &scripts[i], 0});
      }
    }
    return 0;
  }

  static std::vector<nghttp2_nv> nv_list(const std::string* status, const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    if (status != nullptr) add(kStatus, *status);
    for (const auto& f : fields) add(f.first, f.second);
    return nva;
  }

  bool write_all(Conn* c, const uint8_t* p, size_t n) {
    while (n > 0 && !stop_) {
      ssize_t w = ::send(c->fd, reinterpret_cast<const char*>(p), n, kSendFlags);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      int e = w < 0 ? sock_errno() : 0;
      if (w < 0 && (sock_would_block(e) || e == EINTR)) {
        // Keep reading while the client is slow to read, so neither side blocks the other.
        pollfd pfd = poll_entry(c->fd, POLLOUT);
        poll(&pfd, 1, 5);
        if (!read_some(c, 0)) return false;
        continue;
      }
      return false;
    }
    return n == 0;
  }

  bool flush(Conn* c) {
    for (;;) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(c->ng, &p);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!write_all(c, p, static_cast<size_t>(n))) return false;
    }
  }

  // One read with a wait of ms; false when the connection ended or broke.
  bool read_some(Conn* c, int ms) {
    pollfd pfd = poll_entry(c->fd, POLLIN);
    int r = poll(&pfd, 1, ms);
    if (r <= 0) return true;
    uint8_t buf[16384];
    ssize_t got = ::recv(c->fd, reinterpret_cast<char*>(buf), sizeof buf, 0);
    int e = got < 0 ? sock_errno() : 0;
    if (got < 0 && (sock_would_block(e) || e == EINTR)) return true;
    if (got <= 0) return false;
    return nghttp2_session_mem_recv(c->ng, buf, static_cast<size_t>(got)) >= 0;
  }

  // Runs the steps that are due; false when the connection is to end.
  bool run_steps(Conn* c) {
    // By index: a flush reads too, and a request arriving then appends to running.
    for (size_t i = 0; i < c->running.size(); ++i) {
      while (c->running[i].next < c->running[i].script->steps.size()) {
        int32_t id = c->running[i].stream_id;
        if (c->data_pending.count(id) != 0 ||
            std::chrono::steady_clock::now() < c->running[i].resume_at) {
          break;
        }
        const H2Step& s = c->running[i].script->steps[c->running[i].next++];
        switch (s.kind) {
          case H2Step::head: {
            auto nva = nv_list(&s.status, s.fields);
            nghttp2_submit_headers(c->ng, s.end_stream ? NGHTTP2_FLAG_END_STREAM : 0, id, nullptr,
                                   nva.data(), nva.size(), nullptr);
            break;
          }
          case H2Step::data: {
            c->outgoing[id] = Outgoing{s.bytes, 0, s.end_stream};
            nghttp2_data_provider prd{};
            prd.read_callback = read_out;
            c->data_pending.insert(id);
            nghttp2_submit_data(c->ng, s.end_stream ? NGHTTP2_FLAG_END_STREAM : 0, id, &prd);
            break;
          }
          case H2Step::trailers: {
            auto nva = nv_list(nullptr, s.fields);
            nghttp2_submit_trailer(c->ng, id, nva.data(), nva.size());
            break;
          }
          case H2Step::rst:
            nghttp2_submit_rst_stream(c->ng, NGHTTP2_FLAG_NONE, id, s.code);
            break;
          case H2Step::goaway:
            nghttp2_submit_goaway(c->ng, NGHTTP2_FLAG_NONE, s.ms < 0 ? id : s.ms, s.code, nullptr, 0);
            break;
          case H2Step::ping: {
            const uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            nghttp2_submit_ping(c->ng, NGHTTP2_FLAG_NONE, opaque);
            break;
          }
          case H2Step::raw:
            if (!flush(c)) return false;
            if (!write_all(c, reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size())) {
              return false;
            }
            break;
          case H2Step::pause:
            c->running[i].resume_at =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(s.ms);
            break;
          case H2Step::close:
            return false;
        }
        if (!flush(c)) return false;
      }
    }
    return true;
  }

  void serve(int fd) {
    Conn c;
    c.server = this;
    c.fd = fd;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (opts_.stall_uploads) nghttp2_option_set_no_auto_window_update(opt, 1);
    if (opts_.no_ping_ack) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // nghttp2 sends at most 64 KiB of header block by default; the client takes far more.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session_server_new2(&c.ng, cbs, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.max_concurrent_streams}};
    nghttp2_submit_settings(c.ng, NGHTTP2_FLAG_NONE, settings, 1);
    while (!stop_) {
      if (!flush(&c) || !run_steps(&c) || !read_some(&c, 2)) break;
    }
    nghttp2_session_del(c.ng);
    // An orderly close: take in what the client already sent first, or the kernel answers the
    // unread bytes with a reset and the client sees ECONNRESET instead of the end of the stream.
    ::shutdown(fd, kShutWrite);
    char sink[4096];
    pollfd pfd = poll_entry(fd, POLLIN);
    while (::poll(&pfd, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    sock_close(fd);
  }

  void accept_loop() {
    while (!stop_) {
      int fd = accept_within(listen_fd_, true, 20);
      if (fd < 0) continue;
      set_nodelay(fd);
      connections_++;
      serve(fd);
    }
  }

  std::vector<H2Script> scripts_;
  std::map<std::string, H2Script> by_path_;
  H2ServerOptions opts_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

// A TCP connection to 127.0.0.1:port with an HTTP/2 session over it, or null (err filled).
inline ByteStream* h2_connect(uint16_t port, ErrorInfo* err, uint64_t max_header_bytes = 0) {
  ByteStream* tcp = nullptr;
  if (tcp_connect(&tcp, "127.0.0.1", port, deadline_after_ms(2000), nullptr, err) != mv_ok) {
    return nullptr;
  }
  ByteStream* h2 = nullptr;
  if (h2_session_start(&h2, tcp, max_header_bytes, err) != mv_ok) {
    stream_close(tcp);
    stream_destroy(tcp);
    return nullptr;
  }
  return h2;
}

inline void h2_drop(ByteStream* h2) {
  stream_close(h2);
  stream_destroy(h2);
}

// What one request gave back, copied out of the library's records.
struct Outcome {
  ErrorCode rc = mv_ok;
  ErrorInfo err{};
  bool head_in = false;  // h2_exchange succeeded
  int32_t status = 0;
  int32_t no_body = 0;
  Fields headers;
  std::string body;
  Fields trailers;
  uint64_t wire_bytes = 0;
  uint64_t body_sent = 0;
  bool retry_safe = false;
  bool cancelled = false;  // this side reset the stream
};

inline Fields fields_of(const HeaderList* list) {
  Fields out;
  for (uint64_t i = 0; i < list->count; ++i) {
    out.emplace_back(list->fields[i].name, list->fields[i].value);
  }
  return out;
}

inline std::string field(const Fields& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return "<none>";
}

// Runs req on h2 to the end of the body (unless the head reports none), into a memory sink. The
// stream is freed at the end; its retry_safe flag is copied into the outcome first.
inline Outcome h2_run(ByteStream* h2, const H2Request& req, Deadline deadline,
                      BodySink* sink_override = nullptr) {
  Outcome o;
  error_clear(&o.err);
  HeaderList headers;
  header_list_init_bounded(&headers);
  H2Stream* st = nullptr;
  o.rc = h2_exchange(h2, &req, &o.status, &headers, &o.no_body, &st, deadline, &o.err);
  o.body_sent = h2_body_sent(st);
  if (o.rc == mv_ok) {
    o.head_in = true;
    o.headers = fields_of(&headers);
    ByteBuffer body;
    buffer_init(&body, 0, 0);
    BodySink sink;
    memory_sink_init(&sink, &body);
    BodySink* use = sink_override != nullptr ? sink_override : &sink;
    BodyPipe pipe;
    o.rc = body_pipe_init(&pipe, use, &headers, true, 0, &o.err);
    if (o.rc == mv_ok && !o.no_body) o.rc = h2_read_body(st, &pipe, deadline, &o.err);
    o.body_sent = h2_body_sent(st);
    o.wire_bytes = pipe.wire_bytes;
    o.trailers = fields_of(&pipe.trailers);
    o.body.assign(reinterpret_cast<const char*>(body.data), body.length);
    body_pipe_free(&pipe);
    buffer_free(&body);
  }
  o.retry_safe = h2_stream_retry_safe(st);
  o.cancelled = st != nullptr && st->stream_cancelled != 0;
  h2_stream_free(&st);
  header_list_free(&headers);
  return o;
}

// A GET of path with no fields.
inline H2Request h2_get(const char* path, const char* authority = "127.0.0.1") {
  H2Request r{};
  r.method = "GET";
  r.scheme = "http";
  r.authority = authority;
  r.path = path;
  return r;
}

}  // namespace mv::test
