#include "engine/download_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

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

}  // namespace

long download_process_id() { return static_cast<long>(getpid()); }

TempCreate download_create_exclusive(const char* name, FILE** out) {
  *out = nullptr;
  int fd = -1;
  do {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? TempCreate::name_taken : TempCreate::failed;
  *out = fdopen(fd, "wb");
  if (*out == nullptr) {
    close(fd);
    unlink(name);
    return TempCreate::failed;
  }
  return TempCreate::created;
}

bool download_start_write_back(FILE* file, uint64_t from, uint64_t n) {
#if defined(__linux__)
  if (std::fflush(file) != 0) return false;
  sync_file_range(fileno(file), static_cast<off_t>(from), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)from;
  (void)n;
#endif
  return true;
}

bool download_flush_and_sync(FILE* file) {
  return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

// A replaced file keeps its permission bits; a new one gets those of any newly created file. The
// temporary file was created owner-only so that nobody reads a download before it is complete.
bool download_set_final_mode(FILE* file, const char* final_path) {
  struct stat st;
  mode_t mode = 0;
  if (stat(final_path, &st) == 0 && S_ISREG(st.st_mode)) {
    mode = static_cast<mode_t>(st.st_mode & 0777);
  } else {
    mode = new_file_mode();
  }
  return fchmod(fileno(file), mode) == 0;
}

// rename(2) replaces an existing target atomically within one directory.
bool download_replace(const char* from, const char* to) { return rename(from, to) == 0; }

void download_remove(const char* name) { unlink(name); }

void download_sync_directory_of(const char* path) {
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

}  // namespace mv
