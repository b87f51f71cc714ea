// The download sink: the body is written to a temporary file beside the target and moved onto the
// target only when the whole response has arrived, so a failed or interrupted download never
// leaves a partial file under the requested name and never destroys a file already there.
#include "engine/body_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"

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
  char* buffer;      // owned; the file's stdio buffer, or null for stdio's own small one
};

// Body pieces arrive in 16 KiB reads; stdio's default buffer would split each into two writes.
// With 1 MiB the disk sees a hundred writes for 100 MiB, not thirteen thousand.
constexpr size_t kFileBufferBytes = 1u << 20;

const char* temp_name_or_placeholder(const DownloadFile* file) {
  return file->temp_path != nullptr && file->temp_path[0] != '\0' ? file->temp_path : "(download)";
}

// The permission bits creat(2) would give a new file here: 0666 less the umask. The umask is read
// from /proc when possible, since setting it to read it back would race with any other thread
// of the process creating files in between.
mode_t new_file_mode() {
  mode_t mask = 022;
  bool found = false;
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        found = true;
        break;
      }
    }
    std::fclose(status);
  }
  if (!found) {
    mask = umask(022);
    umask(mask);
  }
  return static_cast<mode_t>(0666 & ~mask);
}

// A replaced file keeps its permission bits; a new one gets those of any newly created file. The
// temporary file was created owner-only so that nobody reads a download before it is complete.
mode_t committed_mode(const char* final_path) {
  struct stat st;
  if (stat(final_path, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<mode_t>(st.st_mode & 0777);
  return new_file_mode();
}

// Makes the rename itself durable. Best effort: the download is already in place.
void sync_parent_directory(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char* dir = nullptr;
  if (slash == nullptr) {
    dir = counted_strdup(".");
  } else {
    dir = counted_strndup(path, slash == path ? 1 : static_cast<uint64_t>(slash - path));
  }
  if (dir == nullptr) return;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  counted_free(dir);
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
    unlink(file->temp_path);
    file->temp_path[0] = '\0';
  }
}

// The fsync before the rename would otherwise write the whole body to disk at the end, after the
// transfer. Starting the write-back of every few MiB as they arrive lets the disk work while the
// network does, so the final fsync has little left to wait for. Only a hint: failures are left
// to the fsync, which reports them.
constexpr uint64_t kWriteBackBytes = 8u << 20;

void start_write_back(DownloadFile* file) {
#if defined(__linux__)
  if (file->written - file->synced < kWriteBackBytes) return;
  if (std::fflush(file->file) != 0) return;
  sync_file_range(fileno(file->file), static_cast<off_t>(file->synced),
                  static_cast<off_t>(file->written - file->synced), SYNC_FILE_RANGE_WRITE);
  file->synced = file->written;
#else
  (void)file;
#endif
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
  // Durable before the rename, so that a crash never leaves an empty or partial file under the
  // requested name.
  bool flushed = std::fflush(file->file) == 0;
  int fd = fileno(file->file);
  if (flushed && fsync(fd) != 0) flushed = false;
  bool moded = fchmod(fd, committed_mode(file->final_path)) == 0;
  if (std::fclose(file->file) != 0) flushed = false;
  file->file = nullptr;
  counted_free(file->buffer);
  file->buffer = nullptr;
  if (!flushed) {
    error_set(err, mv_io_error, Phase::read, "could not flush %s", temp_name_or_placeholder(file));
    return mv_io_error;
  }
  // rename(2) replaces an existing target atomically within one directory.
  if (!moded || rename(file->temp_path, file->final_path) != 0) {
    error_set(err, mv_io_error, Phase::read, "could not move the download into place at %s", file->final_path);
    return mv_io_error;
  }
  file->committed = 1;
  sync_parent_directory(file->final_path);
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

// Creates the temporary file exclusively under the first free name; a descriptor or -1. Names in
// use (an earlier crash, another request) are skipped; any other failure ends the search.
int create_temp_file(const char* path, char* temp_path, uint64_t room) {
  long pid = static_cast<long>(getpid());
  std::snprintf(temp_path, static_cast<size_t>(room), "%s.mvdl%ld", path, pid);
  for (unsigned count = 0;;) {
    int fd = open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST || count >= kMaxTempSuffix) return -1;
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
  int fd = -1;
  if (sink == nullptr || file == nullptr || !safe_add(path_len, kTempSuffixBytes, &room)) goto out_of_memory;
  file->final_path = counted_strndup(path, path_len);
  file->temp_path = static_cast<char*>(counted_alloc(room));
  if (file->final_path == nullptr || file->temp_path == nullptr) goto out_of_memory;

  fd = create_temp_file(path, file->temp_path, room);
  if (fd < 0) goto no_temp_file;
  file->file = fdopen(fd, "wb");
  if (file->file == nullptr) {
    close(fd);
    unlink(file->temp_path);
    goto no_temp_file;
  }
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
