// The zstd content coding (RFC 8878, with the window limit of RFC 9659) for ContentDecoder: zstd's
// streaming decoder writing into the caller's buffer under the decoder's limits. Only
// content_decoder.cpp calls these; without MV_HAVE_ZSTD they are stubs that refuse the coding.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/content_decoder.h"

namespace mv {

// Whether this build decodes zstd.
bool zstd_decoder_built();

// Creates d->zstd, its memory from the counting allocator, limited to frames whose window is at
// most 8 MiB. 0; mv_memory_error when it cannot be allocated; mv_body_decode_error when zstd is
// not built in.
ErrorCode zstd_decoder_start(ContentDecoder* d);

// Decodes the next n bytes (bytes not null) as decoder_feed describes. Frames may follow one
// another (RFC 8878 section 3.1); d->stream_ended tells whether the last one is complete.
ErrorCode zstd_decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err);

// Frees d->zstd when there is one and clears it.
void zstd_decoder_end(ContentDecoder* d);

}  // namespace mv
