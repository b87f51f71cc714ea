// ContentDecoder: decodes a gzip, deflate, br or zstd response body piece by piece (RFC 9110
// section 8.4), guarding against decompression bombs with a ceiling on the decoded size and on the
// ratio of decoded to compressed bytes. Several gzip members in a row are one body (RFC 1952
// section 2.2); a deflate body is told apart as zlib-wrapped (RFC 1950) or raw (RFC 1951) by its
// first two bytes. br (RFC 7932) and zstd (RFC 8878) are built in only when their libraries were
// found at build time (MV_HAVE_BROTLI, MV_HAVE_ZSTD); brotli_decoder.cpp and zstd_decoder.cpp
// hold them.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"

struct z_stream_s;                // zlib's stream record; only content_decoder.cpp needs its layout
struct BrotliDecoderStateStruct;  // brotli's decoder state, opaque
struct ZSTD_DCtx_s;               // zstd's decoding context, opaque

// What the request offers in Accept-Encoding and what build information reports as decoded: the
// built-in codings only. deflate is decoded but not offered, since servers disagree on whether it
// means the zlib wrapper or raw deflate.
#if defined(MV_HAVE_BROTLI) && defined(MV_HAVE_ZSTD)
#define MV_ACCEPTED_CODINGS "gzip, br, zstd"
#define MV_DECODED_CODINGS "gzip, deflate, br, zstd"
#elif defined(MV_HAVE_BROTLI)
#define MV_ACCEPTED_CODINGS "gzip, br"
#define MV_DECODED_CODINGS "gzip, deflate, br"
#elif defined(MV_HAVE_ZSTD)
#define MV_ACCEPTED_CODINGS "gzip, zstd"
#define MV_DECODED_CODINGS "gzip, deflate, zstd"
#else
#define MV_ACCEPTED_CODINGS "gzip"
#define MV_DECODED_CODINGS "gzip, deflate"
#endif

namespace mv {

enum class ContentEncoding : int32_t {
  identity = 0,
  gzip = 1,
  deflate = 2,
  unsupported = 3,
  brotli = 4,  // "br"
  zstd = 5,
};

// The ratio limit applied to response bodies.
constexpr uint32_t kDefaultMaxDecodeRatio = 1000;

struct ContentDecoder {
  z_stream_s* zstream;    // owned inflate state for gzip and deflate, or null
  BrotliDecoderStateStruct* brotli;  // owned brotli state, or null
  ZSTD_DCtx_s* zstd;      // owned zstd context, or null
  ContentEncoding kind;   // what is being decoded
  int32_t inflate_ready;  // inflate has been initialised and must be ended
  int32_t stream_ended;   // the decoder reported the end of the compressed stream (for zstd:
                          // the last frame so far is complete)
  int32_t started;        // inflate is set up and input goes straight to it
  uint8_t sniff[2];       // the first two bytes of a deflate body
  uint64_t sniffed;       // how many of those have arrived (0 to 2)
  uint64_t bytes_in;      // compressed bytes consumed, across all gzip members
  uint64_t bytes_out;     // decoded bytes kept
  uint64_t max_out;       // largest decoded size; 0 = no limit
  uint32_t max_ratio;     // largest decoded / compressed ratio; 0 = no limit
  uint64_t output_step;   // room given to one inflate call; grows while inflate fills it
};

// The coding a Content-Encoding value names. Null, empty or blank is identity; blanks around the
// value are ignored and case does not matter; "x-gzip" is gzip; "br" and "zstd" are brotli and
// zstd when built in; anything else, a list of codings included, is unsupported.
ContentEncoding content_encoding_kind(const char* value);

// Zeroes d and sets it up for kind. 0; mv_memory_error when the decoder's state cannot be
// allocated; mv_body_decode_error for unsupported, for br or zstd when not built in, or when the
// library refuses the set-up for another reason. No message is recorded. On failure d holds
// nothing to free (freeing it is still allowed).
ErrorCode decoder_init(ContentDecoder* d, ContentEncoding kind, uint64_t max_out, uint32_t max_ratio);

// Feeds the next n body bytes, or the end of the body when bytes is null, and appends what they
// decode to out. 0 and mv_wouldblock (all input was used and more is wanted) are both success;
// otherwise mv_body_decode_error or mv_body_limit_error with err set (phase "decode"), or
// mv_memory_error when out cannot grow or the decoder runs out of memory (err untouched). For
// every coding but identity a limit error leaves out holding exactly the bytes the limits allowed;
// identity appends a piece whole and then checks. Decoders write straight into out's spare
// capacity, which they reserve one step at a time (16 KiB, doubling while the steps fill, up to
// 1 MiB); bytes past out->length are not part of the output. After any failure the decoder may
// only be freed.
ErrorCode decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out,
                       ErrorInfo* err);

// Ends inflate when it was initialised and frees the decoder's state. Null is accepted; calling
// it twice is harmless.
void decoder_free(ContentDecoder* d);

// How many more decoded bytes the limits allow; 2^64 - 1 without limits, 0 for a null decoder.
// The ratio limit counts only once 32 compressed bytes have been consumed; for br and zstd it
// counts from the start, a shorter input taken as 32 bytes.
uint64_t decoder_allowance(const ContentDecoder* d);

// For the decoders of each coding. How much output room to give the next call into a decoding
// library: the current step, or one byte more than the limits allow when that is less, so that an
// overrun shows up as output. At least 1.
uint64_t decoder_output_room(const ContentDecoder* d);

// For the decoders of each coding: keeps n of the room bytes just written past the end of out (or
// as many as the limits allow, and then fails with mv_body_limit_error), and doubles the step when
// the room was filled.
ErrorCode decoder_keep_output(ContentDecoder* d, uint64_t n, uint64_t room, ByteBuffer* out, ErrorInfo* err);

// For the decoders of each coding: records mv_body_decode_error, phase "decode", with message.
ErrorCode decoder_fail(ErrorInfo* err, const char* message);

}  // namespace mv
