// BodyParts: a request body made of byte runs and files, read in order as one BodySource whose
// length is known before the first byte goes, and which can start over (a 307 or 308, a retry on a
// new connection) because every part can be read again. Files are read piece by piece, never
// whole; a file that changes size between measuring and sending fails the request instead of
// breaking the length the head announced.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/error.h"
#include "http/body_source.h"

namespace mv {

// The most bytes read from a file per piece.
constexpr uint64_t kBodyPartsReadBytes = 65536;

// Told after every piece handed out: the bytes handed out so far in this pass over the body
// (counting from 0 again after a rewind) and the whole length. It cannot fail the body.
using BodyPartsProgressFn = void (*)(void* data, uint64_t handed, uint64_t total);
// Frees the progress data when the record goes.
using BodyPartsProgressFreeFn = void (*)(void* data);

struct BodyPart {
  uint8_t* bytes;     // owned copy of a byte run; null for a file or an empty run
  uint64_t bytes_len;
  char* path;         // owned; non-null makes this a file part
  uint64_t file_len;  // the file's size when it was added
};

struct BodyParts {
  BodyPart* parts;
  uint64_t count;
  uint64_t capacity;
  uint64_t total_len;  // every part's length, added up
  // Where reading stands.
  uint64_t at;         // the part being read
  uint64_t offset;     // bytes of that part handed out
  std::FILE* file;     // the open file of a file part
  uint8_t* buffer;     // kBodyPartsReadBytes, allocated on the first file read
  uint64_t handed;     // bytes handed out in this pass
  BodyPartsProgressFn progress;  // may be null
  BodyPartsProgressFreeFn progress_free;  // may be null
  void* progress_data;
};

// A new empty record, or null when memory ran out.
BodyParts* body_parts_new();
// Frees the record, its copies and any open file; null is accepted.
void body_parts_free(BodyParts* parts);

// Appends a copy of len bytes. mv_memory_error "out of memory".
ErrorCode body_parts_add_bytes(BodyParts* parts, const uint8_t* data, uint64_t len,
                               ErrorInfo* err);
ErrorCode body_parts_add_text(BodyParts* parts, const char* text, ErrorInfo* err);
// Appends the file at path (native encoding), measured now. mv_io_error "cannot open the file
// `path` to send it" when it cannot be opened or measured; mv_memory_error "out of memory".
ErrorCode body_parts_add_file(BodyParts* parts, const char* path, ErrorInfo* err);

// Makes progress (with data, which progress_free, when not null, frees with the record) the
// record's progress hook.
void body_parts_set_progress(BodyParts* parts, BodyPartsProgressFn progress,
                             BodyPartsProgressFreeFn progress_free, void* data);

// A streamed, sized and rewindable source over parts, which it takes: its body_release frees
// the record. Until then the caller must not free parts.
BodySource body_parts_source(BodyParts* parts);

}  // namespace mv
