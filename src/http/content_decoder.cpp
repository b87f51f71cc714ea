#include "http/content_decoder.h"

#define ZLIB_CONST
#include <zlib.h>

#include <cstring>

#include "core/alloc.h"
#include "http/brotli_decoder.h"
#include "http/field_rules.h"
#include "http/zstd_decoder.h"

namespace mv {

namespace {

// Decoded bytes go straight into the caller's buffer in steps that start at kOutputStepBytes and
// double while inflate fills them, up to kOutputMostStepBytes: a small body never reserves more
// than one small step, and a large one passes through few inflate calls, each of which also copies
// the last 32 KiB it produced into zlib's window (with 16 KiB steps that doubles the copying).
constexpr uint64_t kOutputStepBytes = 16384;
constexpr uint64_t kOutputMostStepBytes = 1048576;
// Below this many compressed bytes the ratio is not meaningful (headers alone inflate nothing).
constexpr uint64_t kRatioMinInputBytes = 32;
// zlib counts input in uInt; longer pieces are handed over in slices.
constexpr uint64_t kInputSliceBytes = UINT64_C(1) << 30;

constexpr int kGzipWindowBits = 15 + 16;  // gzip wrapper only
constexpr int kZlibWindowBits = 15;       // RFC 1950 wrapper
constexpr int kRawWindowBits = -15;       // RFC 1951, no wrapper

voidpf zlib_alloc(voidpf, uInt items, uInt size) { return counted_calloc(items, size); }
void zlib_free(voidpf, voidpf block) { counted_free(block); }

// The compressed size the ratio limit divides by; 0 while the ratio does not count yet. Deflate
// cannot pass 1032:1, so before 32 bytes a gzip or deflate body has decoded at most 33 KB. br and
// zstd can turn a few bytes into megabytes (a brotli meta-block or a zstd RLE block repeats one
// byte for its whole length), so for them a short input counts as 32 bytes from the start.
uint64_t ratio_input(const ContentDecoder* d) {
  if (d->bytes_in >= kRatioMinInputBytes) return d->bytes_in;
  if (d->kind == ContentEncoding::brotli || d->kind == ContentEncoding::zstd) return kRatioMinInputBytes;
  return 0;
}

// Run after every addition to bytes_out.
ErrorCode limit_check(const ContentDecoder* d, ErrorInfo* err) {
  if (d->max_out != 0 && d->bytes_out > d->max_out) {
    error_set(err, mv_body_limit_error, Phase::decode,
              "decompressed body exceeds the configured limit of %llu bytes (set another with "
              "mv_max_response_bytes())",
              static_cast<unsigned long long>(d->max_out));
    return mv_body_limit_error;
  }
  uint64_t ratio_in = ratio_input(d);
  if (d->max_ratio != 0 && ratio_in != 0 && d->bytes_out / ratio_in > d->max_ratio) {
    error_set(err, mv_body_limit_error, Phase::decode, "decompression ratio %llu:1 exceeds the limit of %u:1",
              static_cast<unsigned long long>(d->bytes_out / ratio_in), static_cast<unsigned>(d->max_ratio));
    return mv_body_limit_error;
  }
  return mv_ok;
}

// Inflates the bytes into out. count_input is false for bytes already counted in bytes_in (the
// sniffed head of a deflate body). mv_wouldblock only once every input byte has been consumed.
ErrorCode inflate_loop(ContentDecoder* d, const uint8_t* bytes, uint64_t n, bool count_input, ByteBuffer* out,
                       ErrorInfo* err) {
  z_stream* zs = d->zstream;
  const uint8_t* next = bytes;
  uint64_t left = n;
  for (;;) {
    uInt slice = static_cast<uInt>(left > kInputSliceBytes ? kInputSliceBytes : left);
    zs->next_in = next;
    zs->avail_in = slice;
    uInt room = static_cast<uInt>(decoder_output_room(d));
    if (!buffer_reserve(out, out->length + room)) return mv_memory_error;
    zs->next_out = out->data + out->length;
    zs->avail_out = room;
    int zrc = inflate(zs, Z_NO_FLUSH);
    // zlib's total_in restarts with every gzip member; bytes_in spans the whole body.
    uint64_t consumed = slice - zs->avail_in;
    next += consumed;
    left -= consumed;
    if (count_input) d->bytes_in += consumed;
    // inflate allocates its window on first use, so running out of memory shows up here.
    if (zrc == Z_MEM_ERROR) return mv_memory_error;
    if (zrc != Z_OK && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR) {
      return decoder_fail(err, "malformed compressed data");
    }
    uint64_t produced = room - zs->avail_out;
    if (produced > 0) {
      ErrorCode rc = decoder_keep_output(d, produced, room, out, err);
      if (rc != mv_ok) return rc;
      if (zrc != Z_STREAM_END) continue;
    } else if (zrc != Z_STREAM_END) {
      if (left == 0) return mv_wouldblock;
      // With input and output room inflate always progresses; stalling here would spin forever.
      if (zrc == Z_BUF_ERROR) return decoder_fail(err, "malformed compressed data");
      continue;
    }
    d->stream_ended = 1;
    if (left == 0) return mv_ok;
    // RFC 1952 section 2.2: a gzip file is a series of members.
    if (d->kind == ContentEncoding::gzip && inflateReset(zs) == Z_OK) {
      d->stream_ended = 0;
      continue;
    }
    return decoder_fail(err, "data after the end of the compressed stream");
  }
}

// RFC 1950 section 2.2: CM 8 in the low bits of CMF, and CMF * 256 + FLG a multiple of 31.
bool looks_zlib_wrapped(const uint8_t head[2]) {
  return (head[0] & 0x0f) == 8 && (static_cast<unsigned>(head[0]) * 256 + head[1]) % 31 == 0;
}

// A deflate body waits here until its first two bytes have arrived.
ErrorCode feed_deflate_head(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err) {
  while (d->sniffed < 2 && n > 0) {
    d->sniff[d->sniffed++] = *bytes++;
    n -= 1;
    d->bytes_in += 1;
  }
  if (d->sniffed < 2) return mv_wouldblock;
  int window_bits = looks_zlib_wrapped(d->sniff) ? kZlibWindowBits : kRawWindowBits;
  int zrc = inflateInit2(d->zstream, window_bits);
  if (zrc == Z_MEM_ERROR) return mv_memory_error;
  if (zrc != Z_OK) return decoder_fail(err, "cannot start deflate stream");
  d->inflate_ready = 1;
  d->started = 1;
  ErrorCode rc = inflate_loop(d, d->sniff, 2, false, out, err);
  if (rc != mv_ok && rc != mv_wouldblock) return rc;
  if (d->stream_ended) {
    return n == 0 ? mv_ok : decoder_fail(err, "data after the end of the compressed stream");
  }
  if (n == 0) return rc;
  return inflate_loop(d, bytes, n, true, out, err);
}

}  // namespace

ContentEncoding content_encoding_kind(const char* value) {
  if (value == nullptr) return ContentEncoding::identity;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value);
  uint64_t len = std::strlen(value);
  trim_ows(&bytes, &len);
  if (len == 0) return ContentEncoding::identity;
  const char* text = reinterpret_cast<const char*>(bytes);
  auto is = [&](const char* name) { return ascii_casecmp_n(text, len, name, std::strlen(name)) == 0; };
  if (is("identity")) return ContentEncoding::identity;
  if (is("gzip") || is("x-gzip")) return ContentEncoding::gzip;
  if (is("deflate")) return ContentEncoding::deflate;
  if (is("br") && brotli_decoder_built()) return ContentEncoding::brotli;
  if (is("zstd") && zstd_decoder_built()) return ContentEncoding::zstd;
  return ContentEncoding::unsupported;
}

ErrorCode decoder_init(ContentDecoder* d, ContentEncoding kind, uint64_t max_out, uint32_t max_ratio) {
  if (d == nullptr) return mv_body_decode_error;
  std::memset(d, 0, sizeof *d);
  d->kind = kind;
  d->max_out = max_out;
  d->max_ratio = max_ratio;
  d->output_step = kOutputStepBytes;
  if (kind == ContentEncoding::identity) return mv_ok;
  if (kind == ContentEncoding::brotli) return brotli_decoder_start(d);
  if (kind == ContentEncoding::zstd) return zstd_decoder_start(d);
  if (kind != ContentEncoding::gzip && kind != ContentEncoding::deflate) return mv_body_decode_error;
  z_stream* zs = static_cast<z_stream*>(counted_calloc(1, sizeof(z_stream)));
  if (zs == nullptr) return mv_memory_error;
  zs->zalloc = zlib_alloc;
  zs->zfree = zlib_free;
  zs->opaque = nullptr;
  d->zstream = zs;
  // Which wrapper a deflate body uses is known only from its first two bytes.
  if (kind == ContentEncoding::deflate) return mv_ok;
  int zrc = inflateInit2(zs, kGzipWindowBits);
  if (zrc != Z_OK) {
    counted_free(zs);
    d->zstream = nullptr;
    return zrc == Z_MEM_ERROR ? mv_memory_error : mv_body_decode_error;
  }
  d->inflate_ready = 1;
  d->started = 1;
  return mv_ok;
}

ErrorCode decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err) {
  if (d == nullptr) return mv_body_decode_error;
  if (d->kind == ContentEncoding::identity) {
    if (bytes == nullptr) return mv_ok;
    if (!buffer_append(out, bytes, n)) return mv_memory_error;
    d->bytes_in += n;
    d->bytes_out += n;
    return limit_check(d, err);
  }
  if (bytes == nullptr) {
    // An empty body with a content coding decodes to nothing.
    if (d->stream_ended || d->bytes_in == 0) return mv_ok;
    return decoder_fail(err, "compressed body ended before the end of its stream");
  }
  if (d->kind == ContentEncoding::brotli) return brotli_decoder_feed(d, bytes, n, out, err);
  if (d->kind == ContentEncoding::zstd) return zstd_decoder_feed(d, bytes, n, out, err);
  // Only a decoder whose init failed gets here without its inflate record.
  if (d->zstream == nullptr) return mv_body_decode_error;
  if (d->stream_ended) {
    if (n == 0) return mv_ok;
    if (d->kind == ContentEncoding::gzip && inflateReset(d->zstream) == Z_OK) {
      d->stream_ended = 0;
      return inflate_loop(d, bytes, n, true, out, err);
    }
    return decoder_fail(err, "data after the end of the compressed stream");
  }
  if (d->started) return inflate_loop(d, bytes, n, true, out, err);
  return feed_deflate_head(d, bytes, n, out, err);
}

void decoder_free(ContentDecoder* d) {
  if (d == nullptr) return;
  brotli_decoder_end(d);
  zstd_decoder_end(d);
  if (d->zstream != nullptr) {
    if (d->inflate_ready) inflateEnd(d->zstream);
    counted_free(d->zstream);
    d->zstream = nullptr;
  }
  d->inflate_ready = 0;
}

uint64_t decoder_allowance(const ContentDecoder* d) {
  if (d == nullptr) return 0;
  uint64_t allowance = UINT64_MAX;
  if (d->max_out != 0) allowance = d->bytes_out < d->max_out ? d->max_out - d->bytes_out : 0;
  uint64_t cap = 0;
  uint64_t ratio_in = ratio_input(d);
  if (d->max_ratio != 0 && ratio_in != 0 && safe_mul(d->max_ratio, ratio_in, &cap)) {
    uint64_t by_ratio = d->bytes_out < cap ? cap - d->bytes_out : 0;
    if (by_ratio < allowance) allowance = by_ratio;
  }
  return allowance;
}

uint64_t decoder_output_room(const ContentDecoder* d) {
  // The allowance may be 2^64 - 1, where adding one would wrap to an empty room.
  uint64_t allowance = decoder_allowance(d);
  uint64_t step = d->output_step;
  return allowance >= step - 1 ? step : allowance + 1;
}

ErrorCode decoder_keep_output(ContentDecoder* d, uint64_t n, uint64_t room, ByteBuffer* out, ErrorInfo* err) {
  if (n == room && room == d->output_step && room < kOutputMostStepBytes) d->output_step = room * 2;
  uint64_t allowed = decoder_allowance(d);
  uint64_t kept = n <= allowed ? n : allowed;
  out->length += kept;
  d->bytes_out += kept;
  ErrorCode rc = limit_check(d, err);
  if (rc != mv_ok || n <= allowed) return rc;
  if (d->max_out != 0 && d->bytes_out >= d->max_out) {
    error_set(err, mv_body_limit_error, Phase::decode,
              "decompressed body exceeds the configured limit of %llu bytes (set another with "
              "mv_max_response_bytes())",
              static_cast<unsigned long long>(d->max_out));
  } else {
    error_set(err, mv_body_limit_error, Phase::decode, "decompression ratio exceeds the limit of %u:1",
              static_cast<unsigned>(d->max_ratio));
  }
  return mv_body_limit_error;
}

ErrorCode decoder_fail(ErrorInfo* err, const char* message) {
  error_set(err, mv_body_decode_error, Phase::decode, "%s", message);
  return mv_body_decode_error;
}

}  // namespace mv
