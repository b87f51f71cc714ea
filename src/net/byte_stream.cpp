#include "net/byte_stream.h"

namespace mv {

namespace {
// The largest count the signed result can report; longer requests are cut to it.
constexpr uint64_t kLargestCount = UINT64_C(0x7FFFFFFFFFFFFFFF);
uint64_t clamp_count(uint64_t n) { return n > kLargestCount ? kLargestCount : n; }
}  // namespace

int64_t stream_read(ByteStream* s, uint8_t* buf, uint64_t capacity, Deadline d, ErrorInfo* err) {
  if (s == nullptr || s->ops == nullptr || s->ops->read == nullptr) {
    error_set(err, mv_io_error, Phase::read, "stream is not readable");
    return -1;
  }
  return s->ops->read(s, buf, clamp_count(capacity), &d, err);
}

int64_t stream_write(ByteStream* s, const uint8_t* bytes, uint64_t len, Deadline d, ErrorInfo* err) {
  if (s == nullptr || s->ops == nullptr || s->ops->write == nullptr) {
    error_set(err, mv_io_error, Phase::write, "stream is not writable");
    return -1;
  }
  return s->ops->write(s, bytes, clamp_count(len), &d, err);
}

bool stream_write_all(ByteStream* s, const uint8_t* bytes, uint64_t len, Deadline d, ErrorInfo* err,
                      uint64_t* out_taken) {
  uint64_t sent = 0;
  if (out_taken != nullptr) *out_taken = 0;
  while (sent < len) {
    if (deadline_expired(d)) {
      deadline_error_set(err, Phase::write, d);
      return false;
    }
    int64_t r = stream_write(s, bytes + sent, len - sent, d, err);
    if (r > 0) {
      sent += static_cast<uint64_t>(r);
      if (out_taken != nullptr) *out_taken = sent;
    } else if (r == 0) {
      error_set(err, mv_closed, Phase::write, "connection closed while writing");
      return false;
    } else if (err != nullptr && err->code == mv_wouldblock && !deadline_is_no_wait(d)) {
      error_clear(err);
    } else {
      return false;
    }
  }
  return true;
}

void stream_close(ByteStream* s) {
  if (s != nullptr && s->ops != nullptr && s->ops->close != nullptr) s->ops->close(s);
}

void stream_destroy(ByteStream* s) {
  if (s == nullptr || s->ops == nullptr) return;
  if (s->ops->destroy != nullptr) {
    s->ops->destroy(s);
  } else if (s->ops->close != nullptr) {
    s->ops->close(s);
  }
}

int32_t stream_probe(ByteStream* s, int32_t wait_ms) {
  if (s == nullptr || s->ops == nullptr || s->ops->probe == nullptr) return -1;
  return s->ops->probe(s, wait_ms);
}

bool stream_query(const ByteStream* s, StreamFact fact, void* out, uint64_t out_len) {
  if (s == nullptr || s->ops == nullptr || s->ops->query == nullptr) return false;
  return s->ops->query(s, fact, out, out_len);
}

}  // namespace mv
