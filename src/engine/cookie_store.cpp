#include "engine/cookie_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/alloc.h"
#include "core/buffer.h"
#include "engine/download_platform.h"
#include "http/cookie_text.h"

namespace mv {

namespace {

enum class FileRead { read, missing, unreadable, too_large, out_of_memory };

// The whole file into buf, whose limit is the largest file read.
FileRead read_whole(const char* path, ByteBuffer* buf) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    // Only an absent file is a new jar: anything else (permissions, say) is an error, or the
    // first save would quietly replace what the user meant to load.
    return errno == ENOENT ? FileRead::missing : FileRead::unreadable;
  }
  FileRead result = FileRead::read;
  char chunk[8192];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n > 0 && !buffer_append(buf, chunk, n)) {
      result = buffer_limit_hit(buf) ? FileRead::too_large : FileRead::out_of_memory;
      break;
    }
    if (n < sizeof chunk) {
      if (std::ferror(f) != 0) result = FileRead::unreadable;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

int64_t cookie_store_now() { return static_cast<int64_t>(std::time(nullptr)); }

ErrorCode cookie_store_open(CookieStore** out, const char* path, int64_t now,
                            uint64_t* out_skipped, ErrorInfo* err) {
  *out = nullptr;
  if (out_skipped != nullptr) *out_skipped = 0;
  ByteBuffer text;
  std::memset(&text, 0, sizeof text);
  uint64_t skipped = 0;
  FileRead read = FileRead::missing;
  ErrorCode rc = mv_ok;
  auto* store = static_cast<CookieStore*>(counted_calloc(1, sizeof(CookieStore)));
  if (store == nullptr) goto out_of_memory;
  cookie_jar_init(&store->jar);
  if (path == nullptr) {
    *out = store;
    return mv_ok;
  }
  store->path = counted_strdup(path);
  if (store->path == nullptr || !buffer_init(&text, 0, kCookieFileMaxBytes)) goto out_of_memory;
  read = read_whole(path, &text);
  if (read == FileRead::out_of_memory) goto out_of_memory;
  if (read == FileRead::unreadable || read == FileRead::too_large) {
    buffer_free(&text);
    cookie_store_free(store);
    error_set(err, mv_io_error, Phase::none,
              read == FileRead::too_large ? "cannot read the cookie file %s: larger than 16 MiB"
                                          : "cannot read the cookie file %s",
              path);
    return mv_io_error;
  }
  rc = cookie_text_read(&store->jar, reinterpret_cast<const char*>(text.data), text.length, now,
                        &skipped);
  buffer_free(&text);
  if (rc != mv_ok) goto out_of_memory;
  store->saved_changes = store->jar.changes;
  if (out_skipped != nullptr) *out_skipped = skipped;
  *out = store;
  return mv_ok;

out_of_memory:
  buffer_free(&text);
  cookie_store_free(store);
  error_set(err, mv_memory_error, Phase::none, "out of memory");
  return mv_memory_error;
}

void cookie_store_free(CookieStore* store) {
  if (store == nullptr) return;
  cookie_jar_free(&store->jar);
  counted_free(store->path);
  counted_free(store);
}

ErrorCode cookie_store_save(CookieStore* store, int64_t now, ErrorInfo* err) {
  if (store == nullptr || store->path == nullptr || store->jar.changes == store->saved_changes) {
    return mv_ok;
  }
  ByteBuffer text;
  std::memset(&text, 0, sizeof text);
  uint64_t room = std::strlen(store->path) + 32;
  char* temp = static_cast<char*>(counted_alloc(room));
  if (temp == nullptr || !buffer_init(&text, 4096, 0) ||
      !cookie_text_write(&store->jar, now, &text)) {
    counted_free(temp);
    buffer_free(&text);
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  FILE* f = nullptr;
  TempCreate made = TempCreate::failed;
  // The process id keeps concurrent sessions apart; a name left by a crash is tried past.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(temp, static_cast<size_t>(room), "%s.mvck%ld.%u", store->path,
                  download_process_id(), attempt);
    made = download_create_exclusive(temp, &f);
    if (made != TempCreate::name_taken) break;
  }
  bool ok = made == TempCreate::created;
  if (ok) {
    ok = std::fwrite(text.data, 1, text.length, f) == text.length;
    ok = download_flush_and_sync(f) && ok;
    ok = std::fclose(f) == 0 && ok;
    ok = ok && download_replace(temp, store->path);
    if (!ok) download_remove(temp);
  }
  counted_free(temp);
  buffer_free(&text);
  if (!ok) {
    error_set(err, mv_io_error, Phase::none, "cannot save the cookie file %s", store->path);
    return mv_io_error;
  }
  download_sync_directory_of(store->path);
  store->saved_changes = store->jar.changes;
  return mv_ok;
}

}  // namespace mv
