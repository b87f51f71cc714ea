// The file calls under the download sink. download_posix.cpp and download_win.cpp each define
// them, so that the sink's logic in download.cpp (temporary names, buffering, when to flush,
// commit and clean up, and every message) is the same on both platforms.
#pragma once

#include <cstdint>
#include <cstdio>

namespace mv {

// The id of this process, which makes the temporary names of concurrent processes differ.
long download_process_id();

enum class TempCreate { created, name_taken, failed };

// Creates the file name exclusively, readable by its owner only where the platform can say so
// and not inherited by child processes; on success *out is open for binary writing. name_taken
// when a file of that name already exists.
TempCreate download_create_exclusive(const char* name, FILE** out);

// Asks the system to start writing bytes [from, from + n) of file to disk. True when the range
// needs nothing more (started, or the platform has no such hint); false to try it again later.
bool download_start_write_back(FILE* file, uint64_t from, uint64_t n);

// Flushes the stdio buffer and waits until the file's content is on disk.
bool download_flush_and_sync(FILE* file);

// Gives the still open temporary file the permission bits the download should end up with.
bool download_set_final_mode(FILE* file, const char* final_path);

// Moves from onto to in one step, replacing an existing to.
bool download_replace(const char* from, const char* to);

void download_remove(const char* name);

// Makes a completed replace of path durable. Best effort.
void download_sync_directory_of(const char* path);

}  // namespace mv
