#include "engine/multi.h"

#include <cstring>

#include <cstdio>

#include "core/alloc.h"
#include "core/fiber.h"
#include "engine/perform.h"
#include "net/tcp.h"
#include "net/url.h"
#include "pool/pool.h"

namespace mv {

namespace {

// What the engine has learnt of one origin (scheme, host, port and pool) of its requests' first
// hops. Over HTTP/1.1 each request needs a connection of its own, so at most the pool's per-host
// number run at once; an HTTP/2 session carries them all, so while the first connection to an
// origin that may speak HTTP/2 is being made, the others wait for its ALPN answer instead of each
// opening a connection of its own.
enum class OriginProtocol : int32_t { unknown = 0, http1 = 1, http2 = 2 };

constexpr uint64_t kOriginKeyBytes = 320;

struct Origin {
  char key[kOriginKeyBytes];
  int32_t active;        // requests to it that run now
  int32_t may_be_h2;     // https, or HTTP/2 by prior knowledge
  int64_t per_host;      // the pool's per-host number; 0: no bound (no pool)
  OriginProtocol protocol;
};

// One running request. Slots never move while their fiber lives: the fiber's routine holds one.
struct Slot {
  MultiItem* item;  // null: the slot is free
  Fiber* fiber;
  Multi* multi;
  int32_t origin;        // index into the origins, or -1
  RequestOptions opts;   // the item's, with the engine's connection note
};

struct Queued {
  MultiItem* item;
  int32_t origin;
};

}  // namespace

struct Multi {
  int32_t max_active;
  int32_t active;
  Slot* slots;            // max_active of them
  Queued* queued;         // in the order added
  uint64_t queued_count;
  uint64_t queued_cap;
  Origin* origins;
  uint64_t origin_count;
  uint64_t origin_cap;
  int32_t gates_changed;  // an origin's protocol became known: look at the queue again at once
  MultiItem** finished;   // ended and not yet handed back, in the order they ended
  uint64_t finished_count;
  uint64_t finished_cap;
  SocketWaitItem* waits;  // max_active of them, the poll set of one round
  int32_t* wait_slots;    // the slot of each entry of waits
  int32_t cancelled;
};

namespace {

void run_item(void* data) {
  Slot* slot = static_cast<Slot*>(data);
  MultiItem* item = slot->item;
  item->rc = perform_request(item->resp, item->url, item->request, &slot->opts, &item->err);
}

template <typename T>
bool grow(T** list, uint64_t* cap, uint64_t need) {
  if (need <= *cap) return true;
  uint64_t next = *cap < 8 ? 8 : *cap * 2;
  if (next < need) next = need;
  uint64_t bytes = 0;
  if (!safe_mul(next, sizeof(T), &bytes)) return false;
  auto* grown = static_cast<T*>(counted_realloc(*list, bytes));
  if (grown == nullptr) return false;
  *list = grown;
  *cap = next;
  return true;
}

// The origin key of a hop: its scheme, host and port, and the pool its connections go back to.
bool origin_key(const ParsedUrl* url, const ConnectionPool* pool, char* out) {
  char origin[kOriginKeyBytes - 32];
  if (!url_origin_string(url, origin, sizeof origin)) return false;
  int n = std::snprintf(out, kOriginKeyBytes, "%s %p", origin, static_cast<const void*>(pool));
  return n > 0 && static_cast<uint64_t>(n) < kOriginKeyBytes;
}

int32_t origin_find(const Multi* m, const char* key) {
  for (uint64_t i = 0; i < m->origin_count; ++i) {
    if (std::strcmp(m->origins[i].key, key) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// The origin of the item's first hop, added when new: -1 when the URL does not parse (the
// request then fails at once, bound by nothing) or memory ran out (it runs unbound).
int32_t origin_of(Multi* m, const MultiItem* item) {
  // With one request at a time nothing is held back, and the URL need not be parsed twice.
  if (m->max_active <= 1 || item->url == nullptr) return -1;
  ParsedUrl url;
  if (url_parse(&url, item->url, item->url + std::strlen(item->url)) != mv_ok) return -1;
  const RequestOptions* opts = item->opts;
  ConnectionPool* pool = opts != nullptr ? opts->pool : nullptr;
  char key[kOriginKeyBytes];
  int32_t found = origin_key(&url, pool, key) ? origin_find(m, key) : -2;
  if (found == -1 && grow(&m->origins, &m->origin_cap, m->origin_count + 1)) {
    Origin* o = &m->origins[m->origin_count];
    std::memset(o, 0, sizeof *o);
    std::memcpy(o->key, key, sizeof key);
    bool h2_allowed = opts == nullptr || opts->http_version != HttpVersion::off;
    bool h2_by_knowledge = opts != nullptr && opts->http_version == HttpVersion::required;
    o->may_be_h2 = (url.is_https && h2_allowed) || h2_by_knowledge ? 1 : 0;
    o->per_host = pool != nullptr ? pool->config.max_per_host : 0;
    found = static_cast<int32_t>(m->origin_count++);
  }
  url_free(&url);
  return found >= 0 ? found : -1;
}

// Whether a request to origin o may start now.
bool origin_admits(const Multi* m, int32_t o) {
  if (o < 0) return true;
  const Origin& origin = m->origins[o];
  if (origin.protocol == OriginProtocol::http2) return true;
  if (origin.protocol == OriginProtocol::unknown && origin.may_be_h2 && origin.active > 0) {
    return false;
  }
  return origin.per_host <= 0 || origin.active < origin.per_host;
}

// The connection note of every request the engine runs: what its hop's connection turned out to
// be, for the origin of that hop.
void note_connection(void* data, const ParsedUrl* url, int32_t multiplexed) {
  Slot* slot = static_cast<Slot*>(data);
  Multi* m = slot->multi;
  char key[kOriginKeyBytes];
  if (!origin_key(url, slot->opts.pool, key)) return;
  int32_t o = origin_find(m, key);
  if (o < 0) return;
  OriginProtocol seen = multiplexed ? OriginProtocol::http2 : OriginProtocol::http1;
  if (m->origins[o].protocol != seen) {
    m->origins[o].protocol = seen;
    m->gates_changed = 1;
  }
  const RequestOptions* caller = slot->item->opts;
  if (caller != nullptr && caller->on_connection != nullptr) {
    caller->on_connection(caller->on_connection_data, url, multiplexed);
  }
}

// The finished list has room for every item the engine holds (multi_add makes sure), so an item
// that ends is never lost for want of memory.
void finish(Multi* m, MultiItem* item) { m->finished[m->finished_count++] = item; }

void fail_unstarted(Multi* m, MultiItem* item, ErrorCode code, const char* message) {
  if (item->resp != nullptr) response_init(item->resp);
  error_clear(&item->err);
  error_set(&item->err, code, Phase::none, "%s", message);
  item->rc = code;
  finish(m, item);
}

// Resumes the slot's fiber; when its routine has returned, the slot is freed and the item ends.
void resume(Multi* m, Slot* slot, FiberWake how) {
  if (fiber_resume(slot->fiber, how)) return;
  fiber_destroy(slot->fiber);
  finish(m, slot->item);
  if (slot->origin >= 0) --m->origins[slot->origin].active;
  slot->item = nullptr;
  slot->fiber = nullptr;
  --m->active;
}

Slot* free_slot(Multi* m) {
  for (int32_t i = 0; i < m->max_active; ++i) {
    if (m->slots[i].item == nullptr) return &m->slots[i];
  }
  return nullptr;
}

// Starts queued items, oldest first, while a slot is free and their time has come; each runs to
// its first wait at once.
void start_due(Multi* m, uint64_t now) {
  m->gates_changed = 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < m->queued_count; ++i) {
    Queued q = m->queued[i];
    MultiItem* item = q.item;
    if (m->active >= m->max_active || item->not_before_ms > now || !origin_admits(m, q.origin)) {
      m->queued[kept++] = q;
      continue;
    }
    Slot* slot = free_slot(m);
    slot->item = item;
    slot->multi = m;
    slot->origin = q.origin;
    if (item->opts != nullptr) {
      slot->opts = *item->opts;
    } else {
      request_options_init(&slot->opts);
    }
    slot->opts.on_connection = note_connection;
    slot->opts.on_connection_data = slot;
    ErrorInfo err{};
    if (fiber_create(&slot->fiber, run_item, slot, &err) != mv_ok) {
      slot->item = nullptr;
      fail_unstarted(m, item, mv_memory_error, err.message);
      continue;
    }
    ++m->active;
    if (q.origin >= 0) ++m->origins[q.origin].active;
    resume(m, slot, FiberWake::ready);
  }
  m->queued_count = kept;
}

// Resumes every fiber that was woken or whose wait's time has passed; true when any was.
bool resume_due(Multi* m, uint64_t now) {
  bool any = false;
  for (int32_t i = 0; i < m->max_active; ++i) {
    Slot* slot = &m->slots[i];
    if (slot->item == nullptr) continue;
    if (fiber_is_woken(slot->fiber)) {
      resume(m, slot, FiberWake::woken);
      any = true;
    } else if (fiber_wait_of(slot->fiber)->wake_at_ms <= now) {
      resume(m, slot, FiberWake::timed_out);
      any = true;
    }
  }
  return any;
}

// How long the poll may last: until the earliest wait's time, a queued item's start (when a slot
// is free) or the host's next check; 0 when a fiber is already woken.
int32_t poll_ms(const Multi* m, uint64_t now, int32_t limit_ms) {
  if (m->gates_changed) return 0;
  uint64_t ms = limit_ms < 0 ? UINT64_C(60000) : static_cast<uint64_t>(limit_ms);
  for (int32_t i = 0; i < m->max_active; ++i) {
    const Slot* slot = &m->slots[i];
    if (slot->item == nullptr) continue;
    if (fiber_is_woken(slot->fiber)) return 0;
    uint64_t at = fiber_wait_of(slot->fiber)->wake_at_ms;
    uint64_t left = at > now ? at - now : 0;
    if (left < ms) ms = left;
  }
  if (m->active < m->max_active) {
    for (uint64_t i = 0; i < m->queued_count; ++i) {
      uint64_t at = m->queued[i].item->not_before_ms;
      uint64_t left = at > now ? at - now : 0;
      if (left < ms) ms = left;
    }
  }
  return static_cast<int32_t>(ms);
}

// One poll over the sockets of every suspended fiber, then a resume of those that are ready.
void poll_and_resume(Multi* m, int32_t ms) {
  uint64_t n = 0;
  for (int32_t i = 0; i < m->max_active; ++i) {
    const Slot* slot = &m->slots[i];
    if (slot->item == nullptr) continue;
    const FiberWait* w = fiber_wait_of(slot->fiber);
    if (w->sock < 0) continue;
    m->waits[n].sock = static_cast<SocketHandle>(w->sock);
    m->waits[n].for_write = w->for_write;
    m->waits[n].ready = 0;
    m->wait_slots[n] = i;
    ++n;
  }
  int error = 0;
  int32_t ready = socket_wait_any(m->waits, n, ms, &error);
  if (ready < 0) {
    // A failed poll (a socket closed behind the engine's back, say) must not spin or hang: every
    // fiber with a socket looks at it again, and its next transfer reports what is wrong.
    for (uint64_t i = 0; i < n; ++i) m->waits[i].ready = 1;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (m->waits[i].ready) resume(m, &m->slots[m->wait_slots[i]], FiberWake::ready);
  }
}

int32_t hand_back(Multi* m, MultiItem** out, int32_t cap) {
  uint64_t n = m->finished_count < static_cast<uint64_t>(cap) ? m->finished_count
                                                               : static_cast<uint64_t>(cap);
  for (uint64_t i = 0; i < n; ++i) out[i] = m->finished[i];
  std::memmove(m->finished, m->finished + n, (m->finished_count - n) * sizeof(MultiItem*));
  m->finished_count -= n;
  return static_cast<int32_t>(n);
}

}  // namespace

ErrorCode multi_create(Multi** out, int32_t max_active, ErrorInfo* err) {
  *out = nullptr;
  if (max_active < 1) max_active = 1;
  if (max_active > kMultiMostActive) max_active = kMultiMostActive;
  auto* m = static_cast<Multi*>(counted_calloc(1, sizeof(Multi)));
  if (m != nullptr) {
    m->max_active = max_active;
    m->slots = static_cast<Slot*>(counted_calloc(static_cast<uint64_t>(max_active), sizeof(Slot)));
    m->waits = static_cast<SocketWaitItem*>(
        counted_calloc(static_cast<uint64_t>(max_active), sizeof(SocketWaitItem)));
    m->wait_slots = static_cast<int32_t*>(
        counted_calloc(static_cast<uint64_t>(max_active), sizeof(int32_t)));
  }
  if (m == nullptr || m->slots == nullptr || m->waits == nullptr || m->wait_slots == nullptr) {
    multi_free(m);
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  *out = m;
  return mv_ok;
}

ErrorCode multi_add(Multi* m, MultiItem* item, ErrorInfo* err) {
  uint64_t held = m->queued_count + static_cast<uint64_t>(m->active) + m->finished_count + 1;
  if (!grow(&m->queued, &m->queued_cap, m->queued_count + 1) ||
      !grow(&m->finished, &m->finished_cap, held)) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  item->rc = mv_ok;
  error_clear(&item->err);
  if (m->cancelled) {
    fail_unstarted(m, item, mv_cancelled_error, "operation cancelled");
    return mv_ok;
  }
  m->queued[m->queued_count++] = Queued{item, origin_of(m, item)};
  return mv_ok;
}

int32_t multi_run(Multi* m, int32_t wait_ms, CancelFn cancel, void* cancel_data, MultiItem** out,
                  int32_t cap) {
  if (m == nullptr || cap <= 0 || fiber_current() != nullptr) return 0;
  uint64_t start = monotonic_ms();
  uint64_t last_check = start;
  bool polled = false;
  for (;;) {
    uint64_t now = monotonic_ms();
    start_due(m, now);
    // One pass: a fiber that gave way is due again at once, and the sockets of the others are
    // looked at before it runs again.
    resume_due(m, monotonic_ms());
    if (m->finished_count > 0) return hand_back(m, out, cap);
    now = monotonic_ms();
    int32_t left = -1;
    if (wait_ms >= 0) {
      // Even a run that may not wait looks once at what the sockets have for it.
      uint64_t spent = now - start;
      if (spent >= static_cast<uint64_t>(wait_ms) && polled) return 0;
      left = spent >= static_cast<uint64_t>(wait_ms)
                 ? 0
                 : static_cast<int32_t>(static_cast<uint64_t>(wait_ms) - spent);
    }
    if (m->active == 0 && m->queued_count == 0) return 0;
    if (cancel != nullptr) {
      if (now - last_check >= static_cast<uint64_t>(kMultiCancelSliceMs)) {
        last_check = now;
        if (cancel(cancel_data) != 0) {
          multi_cancel(m);
          continue;
        }
      }
      if (left < 0 || left > kMultiCancelSliceMs) left = kMultiCancelSliceMs;
    }
    poll_and_resume(m, poll_ms(m, now, left));
    polled = true;
  }
}

void multi_cancel(Multi* m) {
  if (m == nullptr) return;
  m->cancelled = 1;
  for (int32_t i = 0; i < m->max_active; ++i) {
    if (m->slots[i].item != nullptr) fiber_cancel(m->slots[i].fiber);
  }
  for (uint64_t i = 0; i < m->queued_count; ++i) {
    fail_unstarted(m, m->queued[i].item, mv_cancelled_error, "operation cancelled");
  }
  m->queued_count = 0;
}

uint64_t multi_pending(const Multi* m) {
  return m == nullptr ? 0
                      : m->queued_count + static_cast<uint64_t>(m->active) + m->finished_count;
}

void multi_free(Multi* m) {
  if (m == nullptr) return;
  if (m->slots != nullptr && multi_pending(m) > 0) {
    multi_cancel(m);
    MultiItem* done[16];
    while (m->active > 0) {
      multi_run(m, -1, nullptr, nullptr, done, 16);
      m->finished_count = 0;
    }
  }
  counted_free(m->slots);
  counted_free(m->waits);
  counted_free(m->wait_slots);
  counted_free(m->queued);
  counted_free(m->finished);
  counted_free(m->origins);
  counted_free(m);
}

ErrorCode multi_perform_one(Response* resp, const char* url, const Request* request,
                            const RequestOptions* opts, ErrorInfo* err) {
  ErrorInfo local_err;
  if (err == nullptr) err = &local_err;
  Multi* m = nullptr;
  ErrorCode rc = multi_create(&m, 1, err);
  if (rc != mv_ok) {
    if (resp != nullptr) response_init(resp);
    return rc;
  }
  MultiItem item;
  std::memset(&item, 0, sizeof item);
  item.url = url;
  item.request = request;
  item.opts = opts;
  item.resp = resp;
  rc = multi_add(m, &item, err);
  if (rc == mv_ok) {
    MultiItem* done = nullptr;
    while (multi_run(m, -1, nullptr, nullptr, &done, 1) == 0) {
    }
    rc = item.rc;
    *err = item.err;
  } else if (resp != nullptr) {
    response_init(resp);
  }
  multi_free(m);
  return rc;
}

}  // namespace mv
