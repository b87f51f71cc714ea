#include "http/body_parts.h"

#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

bool file_seek_end(std::FILE* f, uint64_t* out_len) {
#ifdef _WIN32
  if (_fseeki64(f, 0, SEEK_END) != 0) return false;
  __int64 at = _ftelli64(f);
#else
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  off_t at = ftello(f);
#endif
  if (at < 0) return false;
  *out_len = static_cast<uint64_t>(at);
  return true;
}

ErrorCode out_of_memory(ErrorInfo* err) {
  error_set(err, mv_memory_error, Phase::none, "out of memory");
  return mv_memory_error;
}

// Room for one more part, its length counted into the total.
BodyPart* part_append(BodyParts* parts, uint64_t len) {
  uint64_t total = 0;
  if (!safe_add(parts->total_len, len, &total)) return nullptr;
  if (parts->count == parts->capacity) {
    uint64_t capacity = parts->capacity == 0 ? 8 : parts->capacity * 2;
    uint64_t bytes = 0;
    if (!safe_mul(capacity, sizeof(BodyPart), &bytes)) return nullptr;
    auto* grown = static_cast<BodyPart*>(counted_realloc(parts->parts, bytes));
    if (grown == nullptr) return nullptr;
    parts->parts = grown;
    parts->capacity = capacity;
  }
  BodyPart* part = &parts->parts[parts->count];
  std::memset(part, 0, sizeof *part);
  return part;
}

void close_file(BodyParts* parts) {
  if (parts->file != nullptr) std::fclose(parts->file);
  parts->file = nullptr;
}

// The next piece of a file part, or an empty piece at its end once the end is confirmed: the
// file must hold exactly the bytes it held when it was measured.
ErrorCode read_file_piece(BodyParts* parts, const BodyPart* part, const uint8_t** out_data,
                          uint64_t* out_len, ErrorInfo* err) {
  if (parts->buffer == nullptr) {
    parts->buffer = static_cast<uint8_t*>(counted_alloc(kBodyPartsReadBytes));
    if (parts->buffer == nullptr) return out_of_memory(err);
  }
  if (parts->file == nullptr) {
    parts->file = std::fopen(part->path, "rb");
    if (parts->file == nullptr) {
      error_set(err, mv_io_error, Phase::write, "cannot open the file `%s` to send it",
                part->path);
      return mv_io_error;
    }
  }
  uint64_t left = part->file_len - parts->offset;
  // At the announced end one more byte is asked for: getting it means the file grew.
  uint64_t want = left == 0 ? 1 : (left < kBodyPartsReadBytes ? left : kBodyPartsReadBytes);
  size_t n = std::fread(parts->buffer, 1, static_cast<size_t>(want), parts->file);
  if (n == 0 && std::ferror(parts->file)) {
    error_set(err, mv_io_error, Phase::write, "reading the file `%s` failed while it was sent",
              part->path);
    return mv_io_error;
  }
  if (left == 0 && n > 0) {
    error_set(err, mv_io_error, Phase::write,
              "the file `%s` grew while it was sent: it was %llu bytes when the request began",
              part->path, static_cast<unsigned long long>(part->file_len));
    return mv_io_error;
  }
  if (left > 0 && n == 0) {
    error_set(err, mv_io_error, Phase::write,
              "the file `%s` shrank while it was sent: %llu of the %llu bytes it had when the "
              "request began were there",
              part->path, static_cast<unsigned long long>(parts->offset),
              static_cast<unsigned long long>(part->file_len));
    return mv_io_error;
  }
  parts->offset += n;
  *out_data = parts->buffer;
  *out_len = n;
  return mv_ok;
}

ErrorCode next_piece(BodyParts* parts, const uint8_t** out_data, uint64_t* out_len,
                     ErrorInfo* err) {
  *out_data = nullptr;
  *out_len = 0;
  while (parts->at < parts->count) {
    const BodyPart* part = &parts->parts[parts->at];
    if (part->path == nullptr) {
      if (parts->offset == 0 && part->bytes_len > 0) {
        parts->offset = part->bytes_len;
        *out_data = part->bytes;
        *out_len = part->bytes_len;
        return mv_ok;
      }
    } else {
      ErrorCode rc = read_file_piece(parts, part, out_data, out_len, err);
      if (rc != mv_ok || *out_len > 0) return rc;
      close_file(parts);
    }
    parts->at += 1;
    parts->offset = 0;
  }
  return mv_ok;
}

ErrorCode parts_read(void* state, const uint8_t** out_data, uint64_t* out_len, const Deadline*,
                     ErrorInfo* err) {
  auto* parts = static_cast<BodyParts*>(state);
  ErrorCode rc = next_piece(parts, out_data, out_len, err);
  if (rc == mv_ok && *out_len > 0) {
    parts->handed += *out_len;
    if (parts->progress != nullptr) {
      parts->progress(parts->progress_data, parts->handed, parts->total_len);
    }
  }
  return rc;
}

ErrorCode parts_rewind(void* state, ErrorInfo*) {
  auto* parts = static_cast<BodyParts*>(state);
  close_file(parts);
  parts->at = 0;
  parts->offset = 0;
  parts->handed = 0;
  return mv_ok;
}

void parts_release(void* state) { body_parts_free(static_cast<BodyParts*>(state)); }

}  // namespace

BodyParts* body_parts_new() {
  return static_cast<BodyParts*>(counted_calloc(1, sizeof(BodyParts)));
}

void body_parts_free(BodyParts* parts) {
  if (parts == nullptr) return;
  close_file(parts);
  for (uint64_t i = 0; i < parts->count; ++i) {
    counted_free(parts->parts[i].bytes);
    counted_free(parts->parts[i].path);
  }
  counted_free(parts->parts);
  counted_free(parts->buffer);
  if (parts->progress_free != nullptr) parts->progress_free(parts->progress_data);
  counted_free(parts);
}

void body_parts_set_progress(BodyParts* parts, BodyPartsProgressFn progress,
                             BodyPartsProgressFreeFn progress_free, void* data) {
  parts->progress = progress;
  parts->progress_free = progress_free;
  parts->progress_data = data;
}

ErrorCode body_parts_add_bytes(BodyParts* parts, const uint8_t* data, uint64_t len,
                               ErrorInfo* err) {
  BodyPart* part = part_append(parts, len);
  if (part == nullptr) return out_of_memory(err);
  if (len > 0) {
    part->bytes = static_cast<uint8_t*>(counted_alloc(len));
    if (part->bytes == nullptr) return out_of_memory(err);
    std::memcpy(part->bytes, data, static_cast<size_t>(len));
  }
  part->bytes_len = len;
  parts->count += 1;
  parts->total_len += len;
  return mv_ok;
}

ErrorCode body_parts_add_text(BodyParts* parts, const char* text, ErrorInfo* err) {
  return body_parts_add_bytes(parts, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                              err);
}

ErrorCode body_parts_add_file(BodyParts* parts, const char* path, ErrorInfo* err) {
  std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  uint64_t len = 0;
  bool measured = f != nullptr && file_seek_end(f, &len);
  if (f != nullptr) std::fclose(f);
  if (!measured) {
    error_set(err, mv_io_error, Phase::none, "cannot open the file `%s` to send it",
              path != nullptr ? path : "");
    return mv_io_error;
  }
  BodyPart* part = part_append(parts, len);
  char* copy = part != nullptr ? counted_strdup(path) : nullptr;
  if (copy == nullptr) return out_of_memory(err);
  part->path = copy;
  part->file_len = len;
  parts->count += 1;
  parts->total_len += len;
  return mv_ok;
}

BodySource body_parts_source(BodyParts* parts) {
  BodySource source{};
  source.body_read = parts_read;
  source.body_release = parts_release;
  source.body_state = parts;
  source.body_rewind = parts_rewind;
  source.body_sized = 1;
  source.body_size = parts->total_len;
  return source;
}

}  // namespace mv
