// The br content coding (RFC 7932) for ContentDecoder: brotli's streaming decoder writing into the
// caller's buffer under the decoder's limits. Only content_decoder.cpp calls these; without
// MV_HAVE_BROTLI they are stubs that refuse the coding.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/content_decoder.h"

namespace mv {

// Whether this build decodes br.
bool brotli_decoder_built();

// Creates d->brotli, its memory from the counting allocator. 0; mv_memory_error when it cannot be
// allocated; mv_body_decode_error when br is not built in.
ErrorCode brotli_decoder_start(ContentDecoder* d);

// Decodes the next n bytes (bytes not null) as decoder_feed describes. The stream ends once:
// bytes after its end are refused, as brotli has no concatenated members.
ErrorCode brotli_decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err);

// Frees d->brotli when there is one and clears it.
void brotli_decoder_end(ContentDecoder* d);

}  // namespace mv
