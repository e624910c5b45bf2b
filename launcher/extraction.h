#pragma once
// The extraction run: walks the payload entries and, in the parent role, writes each one below
// target_directory.
#include <stdint.h>

#include "launcher/launcher_state.h"

enum {
  WRITE_CHUNK_SIZE = 32768,  // file content moves from the reader to WriteFile in such pieces
  CREATED_DIRECTORY_LIMIT = 1024,
};

// The created-directory list: directories known to exist, seeded with the profile directory on
// first use. The strings are owned and never freed; a full list records nothing more. Only the
// extraction run uses it (tests look at it and reset it).
struct CreatedDirectoryList {
  wchar_t *paths[CREATED_DIRECTORY_LIMIT];
  int count;
};
extern CreatedDirectoryList created_directory_list;

// The first entry is the main library. Parent role: makes the target directory at the first
// entry, writes every entry below it and returns 0 after the end marker, once finish_payload
// has verified the frame. Child role: stops at the first entry's name, reads no size or
// content, writes nothing, and returns the result of hand_off_to_main_library. A name that
// would lead out of the target directory (either role), or a payload without entries (child
// role), ends with "Error, couldn't decode attached data." The caller has opened the payload.
int run_extraction(LauncherRole role);

// Any thread: the bytes of the entry stream the current unpack (run_extraction, or the cache's
// into its staging folder) has consumed so far; a value a chunk old at worst.
uint64_t unpacked_bytes_so_far(void);

enum EntryWrite { ENTRY_WRITTEN, ENTRY_NOT_CREATED, ENTRY_NOT_WRITTEN };

// Makes the folders above path (ensure_parent_directories), creates the file with disposition
// (CREATE_ALWAYS or CREATE_NEW) and no sharing, and writes the entry's next size bytes of
// content from the payload into it. ENTRY_NOT_CREATED when a folder above it cannot be made or
// is not accepted (ensure_directory), or the file cannot be created,
// ENTRY_NOT_WRITTEN when a write fails (the rest of the content is then not read), with the
// system error in *error; the file is closed in every case.
EntryWrite write_entry_file(const wchar_t *path, uint64_t size, unsigned long disposition,
                            unsigned long *error);

// True when the directory exists afterwards or counts as existing. Rules, in order:
//   the first call seeds the list with the profile directory;
//   a directory in the list (exact, case-sensitive) exists;
//   a drive designator such as "C:" exists and is never passed to CreateDirectoryW;
//   CreateDirectoryW succeeding means it exists, and it is recorded while the list has room;
//   failing with ERROR_ALREADY_EXISTS means it exists above the target directory (a file of
//   that name also counts: the open below fails), and inside it only when the list holds it
//   in any letter case or, once the list is full, when it is a plain directory (no reparse
//   point).
bool ensure_directory(const wchar_t *directory);

// Creates the missing directories above file_path; true on success.
bool ensure_parent_directories(const wchar_t *file_path);

// Rewrites target_directory in place to its absolute form; aborts when there is none or it
// does not fit PATH_CAPACITY - 1 units.
void make_target_directory_absolute(void);
