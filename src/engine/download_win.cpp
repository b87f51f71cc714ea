#include "engine/download_platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace mv {

long download_process_id() { return static_cast<long>(GetCurrentProcessId()); }

// _O_NOINHERIT keeps the file out of child processes that R starts while the download runs. The
// file is an ordinary read-write one: owner-only access would need a security descriptor, and the
// folder's inherited access list already decides who may read it.
TempCreate download_create_exclusive(const char* name, FILE** out) {
  *out = nullptr;
  int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno == EEXIST ? TempCreate::name_taken : TempCreate::failed;
  *out = _fdopen(fd, "wb");
  if (*out == nullptr) {
    _close(fd);
    _unlink(name);
    return TempCreate::failed;
  }
  return TempCreate::created;
}

// Windows has no call that starts the write-back of a range without waiting for it.
bool download_start_write_back(FILE*, uint64_t, uint64_t) { return true; }

// _commit is FlushFileBuffers.
bool download_flush_and_sync(FILE* file) {
  return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

// The temporary file already has the only permission bits Windows keeps (read-write).
bool download_set_final_mode(FILE*, const char*) { return true; }

// Within one directory this is a rename that replaces an existing target in one step. Without
// MOVEFILE_COPY_ALLOWED it can never fall back to a copy, which could leave a partial target.
bool download_replace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void download_remove(const char* name) { _unlink(name); }

// Windows has no supported way to flush a folder's entries on their own; NTFS keeps the rename
// in its metadata journal.
void download_sync_directory_of(const char*) {}

}  // namespace mv
