#include "net/tcp.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/alloc.h"
#include "core/fiber.h"
#include "net/tcp_platform.h"
#include "trace/trace_log.h"

namespace mv {

namespace {

// Winsock takes the length as an int, so a larger value would not survive the cast. A 3 GiB
// request moves at most 2,147,483,647 bytes in one call, and the caller learns from the returned
// count how much is left.
constexpr uint64_t kLargestTransfer = 0x7FFFFFFF;  // 2^31 - 1 bytes per recv or send

struct AddrInfoFree {
  void operator()(addrinfo* list) const { socket_free_addresses(list); }
};
using AddrInfoOwner = std::unique_ptr<addrinfo, AddrInfoFree>;

int64_t elapsed_us(uint64_t since_us) { return timings_elapsed(since_us, monotonic_us()); }

// Resetting the handle makes a second close harmless: tcp_destroy after tcp_close returns early
// instead of closing a descriptor number that another open may have received meanwhile.
void close_socket(TcpSocket* s) {
  if (s->sock == kInvalidSocket) return;
  socket_close(s->sock);
  s->sock = kInvalidSocket;
}

// tcp_wait cannot know which operation it serves and reports Phase::none; its callers use this to
// replace the phase alone, keeping the code and the message.
void set_phase(ErrorInfo* err, Phase phase) {
  if (err != nullptr) err->phase = phase;
}

// The cast is unchecked, so the stream must be one that tcp_connect built.
TcpSocket* tcp_state(ByteStream* stream) {
  return stream == nullptr ? nullptr : static_cast<TcpSocket*>(stream->impl);
}

// A peer that always has bytes ready never makes a read or write wait, so the checks between
// wait slices would never run: a fast body into a slow sink could not be interrupted before its
// deadline. Asking before every transfer keeps cancellation as prompt as the waits make it; the
// host's check is cheap when nothing is pending.
// A fiber whose peer never makes it wait gives way to the others at its transfers, but only when
// the step may wait at all: one that must not (an HTTP/2 session's, which several requests share)
// is never suspended inside a TLS or protocol call, and gives way above it instead.
void give_way_if_waiting_allowed(Deadline d) {
  if (!deadline_is_no_wait(d)) fiber_give_way_if_due();
}

// A fiber the engine cancelled stops as the host's check would make it stop.
bool cancel_asked(TcpSocket* s) {
  return (s->cancel != nullptr && s->cancel(s->cancel_data) != 0) ||
         fiber_is_cancelled(fiber_current());
}

bool cancelled(TcpSocket* s, ErrorInfo* err, Phase phase) {
  if (!cancel_asked(s)) return false;
  error_set(err, mv_cancelled_error, phase, "operation cancelled");
  return true;
}

int64_t tcp_read(ByteStream* stream, uint8_t* buf, uint64_t capacity, const Deadline* deadline,
                 ErrorInfo* err) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::read, "read failed (%d)", socket_closed_error());
    return -1;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  uint64_t want = capacity < kLargestTransfer ? capacity : kLargestTransfer;
  give_way_if_waiting_allowed(d);
  if (cancelled(s, err, Phase::read)) return -1;
  for (;;) {
    int64_t got = 0;
    int e = 0;
    switch (socket_recv(s->sock, buf, want, &got, &e)) {
      case IoResult::done:
        s->waiting = 0;
        return got;
      case IoResult::interrupted:
        continue;
      case IoResult::would_block:
        // The deadline matters only once the call would block: data already waiting is returned.
        if (tcp_wait(s, false, d, err) != mv_ok) {
          // A refusal to wait is no failure of the read: phase none says so.
          if (err == nullptr || err->code != mv_wouldblock) set_phase(err, Phase::read);
          return -1;
        }
        continue;
      case IoResult::failed:
        error_set(err, mv_io_error, Phase::read, "read failed (%d)", e);
        return -1;
    }
  }
}

int64_t tcp_write(ByteStream* stream, const uint8_t* bytes, uint64_t len, const Deadline* deadline,
                  ErrorInfo* err) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::write, "write failed (%d)", socket_closed_error());
    return -1;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  uint64_t want = len < kLargestTransfer ? len : kLargestTransfer;
  give_way_if_waiting_allowed(d);
  if (cancelled(s, err, Phase::write)) return -1;
  for (;;) {
    int64_t sent = 0;
    int e = 0;
    switch (socket_send(s->sock, bytes, want, &sent, &e)) {
      case IoResult::done:
        s->waiting = 0;
        return sent;
      case IoResult::interrupted:
        continue;
      case IoResult::would_block:
        if (tcp_wait(s, true, d, err) != mv_ok) {
          // A refusal to wait is no failure of the write: phase none says so.
          if (err == nullptr || err->code != mv_wouldblock) set_phase(err, Phase::write);
          return -1;
        }
        continue;
      case IoResult::failed:
        error_set(err, mv_io_error, Phase::write, "write failed (%d)", e);
        return -1;
    }
  }
}

// Keeps the TcpSocket allocated: later reads and writes fail with the closed-socket error, and the
// peer address can still be read.
void tcp_close(ByteStream* stream) {
  TcpSocket* s = tcp_state(stream);
  if (s != nullptr) close_socket(s);
}

void tcp_destroy(ByteStream* stream) {
  if (stream == nullptr) return;
  TcpSocket* s = tcp_state(stream);
  if (s != nullptr) close_socket(s);
  counted_free(s);
  counted_free(stream);
}

// What a wait is for: a connect in progress ends in the write set or, on Windows, in select's
// exception set alone (socket_poll_connect).
enum class WaitFor { read, write, connect };

// A wait in a fiber goes to the scheduler, which waits for every exchange at once; a wake or a
// time-out there reads as an interrupted poll, so the caller looks at the cancel check and its
// deadline again.
PollResult poll_or_suspend(SocketHandle sock, WaitFor what, int32_t ms, int* error) {
  bool for_write = what != WaitFor::read;
  if (fiber_current() == nullptr) {
    return what == WaitFor::connect ? socket_poll_connect(sock, ms, error)
                                    : socket_poll(sock, for_write, ms, error);
  }
  FiberWake how = fiber_wait(static_cast<int64_t>(sock), for_write, ms);
  if (what != WaitFor::connect) {
    return how == FiberWake::ready ? PollResult::ready : PollResult::interrupted;
  }
  // The scheduler's wait over many sockets may never see a failed connect (WSAPoll before
  // Windows 10 2004 does not), so after every wake the connect's own check has the last word:
  // a refusal then ends the connect within one wait slice.
  PollResult now = socket_poll_connect(sock, 0, error);
  return now == PollResult::timed_out ? PollResult::interrupted : now;
}

// Returns 0 for a quiet connection, 1 for one that is readable or already closed, and -1 when
// there is no state or the poll fails.
int32_t tcp_probe(ByteStream* stream, int32_t wait_ms) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr) return -1;
  if (s->sock == kInvalidSocket) return 1;
  for (;;) {
    int e = 0;
    // A negative timeout would make poll wait without limit, so it is turned into 0, an immediate
    // check.
    switch (socket_poll(s->sock, false, wait_ms > 0 ? wait_ms : 0, &e)) {
      // Readable on an idle connection means the peer sent bytes or closed: either way the
      // connection is out of step with us and must not carry another request.
      case PollResult::ready:
        return 1;
      case PollResult::timed_out:
        return 0;
      case PollResult::interrupted:
        continue;
      case PollResult::failed:
        return -1;
    }
  }
}

bool tcp_query(const ByteStream* stream, StreamFact fact, void* out, uint64_t out_len);

constexpr ByteStreamOps kTcpOps = {
    "tcp", tcp_read, tcp_write, tcp_close, tcp_destroy, tcp_probe, tcp_query,
};

// The bottom layer: the peer address and what the last refused wait was for.
bool tcp_query(const ByteStream* stream, StreamFact fact, void* out, uint64_t out_len) {
  if (fact == StreamFact::wait_for) {
    const TcpSocket* s = stream != nullptr ? static_cast<const TcpSocket*>(stream->impl) : nullptr;
    if (s == nullptr || out == nullptr || out_len < sizeof(StreamWait) || !s->waiting ||
        s->sock == kInvalidSocket) {
      return false;
    }
    auto* wait = static_cast<StreamWait*>(out);
    wait->sock = s->sock;
    wait->for_write = s->waiting_for_write;
    return true;
  }
  if (fact != StreamFact::remote_ip) return false;
  return tcp_remote_ip(stream, static_cast<char*>(out), out_len);
}

ErrorCode wait_until(TcpSocket* s, WaitFor what, Deadline deadline, ErrorInfo* err) {
  bool for_write = what != WaitFor::read;
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::none, "poll failed (%d)", socket_closed_error());
    return mv_io_error;
  }
  if (deadline_is_no_wait(deadline)) {
    s->waiting = 1;
    s->waiting_for_write = for_write ? 1 : 0;
    error_set(err, mv_wouldblock, Phase::none, "the socket is not %s yet",
              for_write ? "writable" : "readable");
    return mv_wouldblock;
  }
  // Every wait begins when the last transfer would have blocked, so no byte has moved since: the
  // idle limit runs from here.
  Deadline wait = deadline_for_wait(deadline);
  for (;;) {
    if (cancelled(s, err, Phase::none)) return mv_cancelled_error;
    if (deadline_expired(wait)) {
      deadline_error_set(err, Phase::none, wait);
      return mv_timeout_error;
    }
    int e = 0;
    switch (poll_or_suspend(s->sock, what, deadline_wait_ms(wait, s->poll_slice_ms), &e)) {
      // An error or a hang-up counts as ready too: the following read, write or connect check
      // reports what happened.
      case PollResult::ready:
        return mv_ok;
      case PollResult::timed_out:
      case PollResult::interrupted:
        continue;
      case PollResult::failed:
        error_set(err, mv_io_error, Phase::none, "poll failed (%d)", e);
        return mv_io_error;
    }
  }
}

// The outcome of one address entry: connected, try the next entry, or stop the whole connect.
enum class Attempt { connected, next, stop };

// "host:port" for messages, an IPv6 address in brackets ("[::1]:8080") so the port stays apart.
void host_port_text(const char* host, uint16_t port, char* buf, size_t size) {
  bool v6 = std::strchr(host, ':') != nullptr;
  std::snprintf(buf, size, v6 ? "[%s]:%u" : "%s:%u", host, static_cast<unsigned>(port));
}

Attempt connect_one(TcpSocket* s, const addrinfo* ai, const char* host, uint16_t port,
                    Deadline deadline, ErrorCode* stop_code, ErrorInfo* err) {
  SocketHandle sock = socket_open_for(ai);
  if (sock == kInvalidSocket) return Attempt::next;
  trace_add(s->trace, kTraceConnectStart, host, 0);
  socket_set_nodelay(sock);
  s->sock = sock;

  int e = 0;
  switch (socket_connect_start(sock, ai, &e)) {
    case ConnectStart::connected:
      return Attempt::connected;
    case ConnectStart::in_progress:
      break;
    case ConnectStart::failed:
      char where[300];
      host_port_text(host, port, where, sizeof where);
      error_set(err, mv_connect_error, Phase::connect, "cannot connect to %s (%d)", where, e);
      close_socket(s);
      return Attempt::next;
  }
  ErrorCode wait = wait_until(s, WaitFor::connect, deadline, err);
  if (wait != mv_ok) {
    set_phase(err, Phase::connect);
    close_socket(s);
    *stop_code = wait;
    return Attempt::stop;
  }
  int so_error = socket_connect_error(sock);
  if (so_error != 0) {
    char where[300];
    host_port_text(host, port, where, sizeof where);
    error_set(err, mv_connect_error, Phase::connect, "connection to %s refused (%d)", where,
              so_error);
    close_socket(s);
    return Attempt::next;
  }
  return Attempt::connected;
}

}  // namespace

ErrorCode tcp_wait(TcpSocket* s, bool for_write, Deadline deadline, ErrorInfo* err) {
  return wait_until(s, for_write ? WaitFor::write : WaitFor::read, deadline, err);
}

ErrorCode tcp_connect(ByteStream** out, const char* host, uint16_t port, Deadline deadline,
                      const ConnectOptions* opts, ErrorInfo* err) {
  if (out == nullptr) return mv_connect_error;
  *out = nullptr;
  if (host == nullptr) return mv_connect_error;
  if (!socket_library_start()) {
    error_set(err, mv_io_error, Phase::connect, "network stack unavailable");
    return mv_io_error;
  }

  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  TraceLog* trace = opts != nullptr ? opts->trace : nullptr;
  Timings* timings = opts != nullptr ? opts->timings : nullptr;

  trace_add(trace, kTraceDnsStart, host, 0);
  uint64_t t0 = monotonic_us();
  if (timings != nullptr) timings->dns_start_us = timings_since_origin(timings, t0);
  addrinfo* list_raw = nullptr;
  ResolveResult resolved =
      socket_resolve(host, service, deadline, opts != nullptr ? opts->cancel : nullptr,
                     opts != nullptr ? opts->cancel_data : nullptr,
                     opts != nullptr ? opts->poll_slice_ms : 0, &list_raw);
  AddrInfoOwner list(list_raw);
  if (timings != nullptr) timings->dns_us = elapsed_us(t0);
  switch (resolved) {
    case ResolveResult::done:
      break;
    case ResolveResult::failed:
      error_set(err, mv_dns_error, Phase::dns, "cannot resolve '%s'", host);
      return mv_dns_error;
    case ResolveResult::timed_out:
      deadline_error_set(err, Phase::dns, deadline);
      return mv_timeout_error;
    case ResolveResult::cancelled:
      error_set(err, mv_cancelled_error, Phase::dns, "operation cancelled");
      return mv_cancelled_error;
    case ResolveResult::no_thread:
      error_set(err, mv_dns_error, Phase::dns, "cannot resolve '%s': no resolver thread", host);
      return mv_dns_error;
  }
  trace_add(trace, kTraceDnsDone, host, 0);
  uint64_t t1 = monotonic_us();
  if (timings != nullptr) timings->connect_start_us = timings_since_origin(timings, t1);

  std::unique_ptr<ByteStream, CountedFree> stream(
      static_cast<ByteStream*>(counted_calloc(1, sizeof(ByteStream))));
  std::unique_ptr<TcpSocket, CountedFree> state(
      static_cast<TcpSocket*>(counted_calloc(1, sizeof(TcpSocket))));
  if (stream == nullptr || state == nullptr) return mv_memory_error;
  TcpSocket* s = state.get();
  s->sock = kInvalidSocket;
  s->poll_slice_ms = kWaitSliceMs;
  if (opts != nullptr) {
    s->cancel = opts->cancel;
    s->cancel_data = opts->cancel_data;
    if (opts->poll_slice_ms > 0) s->poll_slice_ms = opts->poll_slice_ms;
  }
  s->trace = trace;
  s->timings = timings;

  const addrinfo* connected = nullptr;
  for (const addrinfo* ai = list.get(); ai != nullptr && connected == nullptr; ai = socket_next_address(ai)) {
    ErrorCode stop_code = mv_ok;
    switch (connect_one(s, ai, host, port, deadline, &stop_code, err)) {
      case Attempt::connected:
        connected = ai;
        break;
      case Attempt::next:
        break;
      case Attempt::stop:
        return stop_code;
    }
  }
  if (connected == nullptr) {
    // err holds the message of the last entry that reached connect (none when no entry could
    // even get a socket; the perform loop then reports its generic failure).
    if (timings != nullptr) timings->connect_us = elapsed_us(t1);
    return mv_connect_error;
  }

  if (!socket_numeric_address(connected, s->remote_ip, sizeof s->remote_ip)) s->remote_ip[0] = '\0';
  s->remote_ip[sizeof s->remote_ip - 1] = '\0';
  trace_add(trace, kTraceConnectDone, s->remote_ip, 0);
  if (timings != nullptr) timings->connect_us = elapsed_us(t1);
  s->trace = nullptr;
  s->timings = nullptr;
  stream->ops = &kTcpOps;
  stream->impl = state.release();
  *out = stream.release();
  return mv_ok;
}

bool tcp_remote_ip(const ByteStream* stream, char* buf, uint64_t size) {
  if (stream == nullptr || stream->ops != &kTcpOps || buf == nullptr || size == 0) return false;
  const TcpSocket* s = static_cast<const TcpSocket*>(stream->impl);
  if (s == nullptr || s->remote_ip[0] == '\0') return false;
  uint64_t n = std::strlen(s->remote_ip);
  // Leaves room for the terminator: an 11-character address in an 8-byte buffer keeps its first 7
  // characters.
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, s->remote_ip, n);
  buf[n] = '\0';
  return true;
}

}  // namespace mv
