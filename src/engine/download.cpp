// The download sink: the body is written to a temporary file beside the target and moved onto the
// target only when the whole response has arrived, so a failed or interrupted download never
// leaves a partial file under the requested name and never destroys a file already there.
#include "engine/download.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "engine/download_platform.h"

namespace mv {

namespace {

// Room beyond the path for ".mvdl", a process id and ".99".
constexpr uint64_t kTempSuffixBytes = 32;
// The plain temporary name, then the suffixes .1 to .99.
constexpr unsigned kMaxTempSuffix = 99;

struct DownloadFile {
  FILE* file;        // the temporary file, open for binary writing, or null
  char* temp_path;   // owned; "" once the temporary file has been removed
  char* final_path;  // owned; the path the caller asked for
  int32_t committed; // set once the temporary file has been moved onto final_path
  uint64_t written;  // bytes written so far
  uint64_t synced;   // bytes whose write-back to disk has been started
  char* buffer;      // owned; the file's stdio buffer, or null for the C library's own small one
};

// Body pieces arrive in 16 KiB reads; the C library's default buffer (8 KiB with glibc, 4 KiB with
// the Windows runtime) would split each into several writes. With 1 MiB the disk sees a hundred
// writes for 100 MiB, not thirteen thousand or more.
constexpr size_t kFileBufferBytes = 1u << 20;

const char* temp_name_or_placeholder(const DownloadFile* file) {
  return file->temp_path != nullptr && file->temp_path[0] != '\0' ? file->temp_path : "(download)";
}

// Closes the file when open and removes the temporary file unless it was committed. The name is
// cleared after removal: it may be taken again by another sink and must not be removed twice.
void close_and_remove(DownloadFile* file) {
  if (file->file != nullptr) {
    std::fclose(file->file);
    file->file = nullptr;
  }
  counted_free(file->buffer);
  file->buffer = nullptr;
  if (file->temp_path != nullptr && file->temp_path[0] != '\0' && !file->committed) {
    download_remove(file->temp_path);
    file->temp_path[0] = '\0';
  }
}

// The sync before the move would otherwise write the whole body to disk at the end, after the
// transfer. Starting the write-back of every few MiB as they arrive lets the disk work while the
// network does, so the final sync has little left to wait for. Only a hint: failures are left
// to the sync, which reports them.
constexpr uint64_t kWriteBackBytes = 8u << 20;

void start_write_back(DownloadFile* file) {
  if (file->written - file->synced < kWriteBackBytes) return;
  if (download_start_write_back(file->file, file->synced, file->written - file->synced)) {
    file->synced = file->written;
  }
}

ErrorCode download_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  DownloadFile* file = static_cast<DownloadFile*>(sink->ctx);
  if (file == nullptr || file->file == nullptr) {
    error_set(err, mv_io_error, Phase::read, "download file is not open");
    return mv_io_error;
  }
  if (std::fwrite(bytes, 1, static_cast<size_t>(n), file->file) < n) {
    error_set(err, mv_io_error, Phase::read, "short write to %s", temp_name_or_placeholder(file));
    return mv_io_error;
  }
  file->written += n;
  start_write_back(file);
  return mv_ok;
}

ErrorCode download_finish(BodySink* sink, ErrorInfo* err) {
  DownloadFile* file = static_cast<DownloadFile*>(sink->ctx);
  if (file == nullptr || file->file == nullptr) return mv_ok;
  // Durable before the move, so that a crash never leaves an empty or partial file under the
  // requested name.
  bool flushed = download_flush_and_sync(file->file);
  bool moded = download_set_final_mode(file->file, file->final_path);
  if (std::fclose(file->file) != 0) flushed = false;
  file->file = nullptr;
  counted_free(file->buffer);
  file->buffer = nullptr;
  if (!flushed) {
    error_set(err, mv_io_error, Phase::read, "could not flush %s", temp_name_or_placeholder(file));
    return mv_io_error;
  }
  if (!moded || !download_replace(file->temp_path, file->final_path)) {
    error_set(err, mv_io_error, Phase::read, "could not move the download into place at %s", file->final_path);
    return mv_io_error;
  }
  file->committed = 1;
  download_sync_directory_of(file->final_path);
  return mv_ok;
}

void download_abort(BodySink* sink) {
  DownloadFile* file = static_cast<DownloadFile*>(sink->ctx);
  if (file != nullptr) close_and_remove(file);
}

void download_destroy(BodySink* sink) {
  DownloadFile* file = static_cast<DownloadFile*>(sink->ctx);
  if (file == nullptr) return;
  close_and_remove(file);
  counted_free(file->temp_path);
  counted_free(file->final_path);
  counted_free(file);
  sink->ctx = nullptr;
}

// Creates the temporary file exclusively under the first free name; the open file or null. Names
// in use (an earlier crash, another request) are skipped; any other failure ends the search.
FILE* create_temp_file(const char* path, char* temp_path, uint64_t room) {
  long pid = download_process_id();
  std::snprintf(temp_path, static_cast<size_t>(room), "%s.mvdl%ld", path, pid);
  for (unsigned count = 0;;) {
    FILE* created = nullptr;
    TempCreate result = download_create_exclusive(temp_path, &created);
    if (result == TempCreate::created) return created;
    if (result != TempCreate::name_taken || count >= kMaxTempSuffix) return nullptr;
    count += 1;
    std::snprintf(temp_path, static_cast<size_t>(room), "%s.mvdl%ld.%u", path, pid, count);
  }
}

}  // namespace

BodySink* download_sink_open(const char* path, ErrorInfo* err) {
  if (path == nullptr || path[0] == '\0') {
    error_set(err, mv_io_error, Phase::none, "empty download path");
    return nullptr;
  }
  BodySink* sink = static_cast<BodySink*>(counted_calloc(1, sizeof(BodySink)));
  DownloadFile* file = static_cast<DownloadFile*>(counted_calloc(1, sizeof(DownloadFile)));
  uint64_t path_len = std::strlen(path);
  uint64_t room = 0;
  if (sink == nullptr || file == nullptr || !safe_add(path_len, kTempSuffixBytes, &room)) goto out_of_memory;
  file->final_path = counted_strndup(path, path_len);
  file->temp_path = static_cast<char*>(counted_alloc(room));
  if (file->final_path == nullptr || file->temp_path == nullptr) goto out_of_memory;

  file->file = create_temp_file(path, file->temp_path, room);
  if (file->file == nullptr) goto no_temp_file;
  // Without the large buffer the download still works, only with more system calls.
  file->buffer = static_cast<char*>(counted_alloc(kFileBufferBytes));
  if (file->buffer != nullptr && setvbuf(file->file, file->buffer, _IOFBF, kFileBufferBytes) != 0) {
    counted_free(file->buffer);
    file->buffer = nullptr;
  }
  sink->write = download_write;
  sink->finish = download_finish;
  sink->abort = download_abort;
  sink->destroy = download_destroy;
  sink->ctx = file;
  return sink;

out_of_memory:
  error_set(err, mv_memory_error, Phase::none, "out of memory");
  goto free_all;
no_temp_file:
  error_set(err, mv_io_error, Phase::none, "cannot create a temporary file beside %s", path);
free_all:
  if (file != nullptr) {
    counted_free(file->temp_path);
    counted_free(file->final_path);
  }
  counted_free(file);
  counted_free(sink);
  return nullptr;
}

}  // namespace mv
