#pragma once
// The unpack: the payload's entries become files below a root directory. One loop for both
// modes (per run into the target directory, and the cache's into its staging folder), with a
// hook per entry.
#include <windows.h>
#include <stdint.h>

#include "payload/payload_format.h"

enum {
  WRITE_CHUNK_SIZE = 32768,  // file content moves from the reader to WriteFile in such pieces
  CREATED_DIRECTORY_LIMIT = 1024,
};

// The created-directory list: directories above a root known to exist, seeded with the profile
// directory on first use. The strings are owned and never freed; a full list records nothing
// more. Only the walk of ensure_parent_directories uses it (tests look at it and reset it).
struct CreatedDirectoryList {
  wchar_t *paths[CREATED_DIRECTORY_LIMIT];
  int count;
};
extern CreatedDirectoryList created_directory_list;

// Called for every entry before anything of it is written: name (contained), its path below the
// root, its size, and whether it is the first (the main library). Whatever it does not accept
// ends the run (it does not return); the per-run hook makes the target directory at the first
// entry, the cache's compares the entry with its table.
typedef void (*EntryHook)(const wchar_t *name, const wchar_t *path, uint64_t size, bool first, void *context);

struct ParentWindows;

struct UnpackRequest {
  const wchar_t *root;  // absolute: the directory every entry goes below, this run's own (its
                        // name serves the hook and the failure's path only)
  const HANDLE *root_handle;  // where the root's held handle is, read after each entry's hook
  EntryHook on_entry;   // null for none
  void *context;
  // The image's parent windows (null for none), started as the unpack begins (their progress
  // window's delay counts from there), with the session window when session_window is set.
  const ParentWindows *windows;
  bool session_window;
};

enum EntryWrite { ENTRY_WRITTEN, ENTRY_NOT_CREATED, ENTRY_NOT_WRITTEN };

// Where an unpack stopped short, and why: the entry's path (valid until the next unpack) and
// the system error.
struct UnpackFailure {
  EntryWrite outcome;
  const wchar_t *path;
  unsigned long error;
};

// Starts request->windows, then writes every entry of the open payload below the root, through
// its held handle: every folder and file is made relative to the handle of the folder above it,
// itself made so from the root's (never by a path, so a link above the root, pointed elsewhere
// meanwhile, changes nothing). Each is made new: a name that is taken already (another entry's
// reached through a second name, an 8.3 alias, a folder or link someone else put there) is never
// overwritten or written through. Returns true after the end marker, once finish_payload has
// verified the frame: only a frame that ends cleanly, checksum verified, proves the files are
// the ones packed. A name that would lead out of the root ends with "Error, couldn't decode
// attached data." A file or folder that cannot be made or written stops the unpack: false, with
// *failure saying which and why (the rest of the payload is not read; no root held counts as one
// not made, ERROR_INVALID_HANDLE). Between two entries and two pieces of content it stops for a
// run's end (run_end.h), holding nothing. The caller has opened the payload; the payload stays
// open.
bool unpack_payload(const UnpackRequest *request, UnpackFailure *failure);

// Any thread: the bytes of the entry stream the current unpack has consumed so far; a value a
// chunk old at worst.
uint64_t unpacked_bytes_so_far(void);

// Makes the folders above name (a contained entry name) below root, each held until
// release_made_folders, creates the file new with no sharing, and writes the entry's next size
// bytes of content from the payload into it. ENTRY_NOT_CREATED when a folder or the file cannot
// be made (ERROR_ALREADY_EXISTS when its name is taken), ENTRY_NOT_WRITTEN when a write fails
// (the rest of the content is then not read), with the system error in *error; the file is
// closed in every case.
EntryWrite write_entry_file(HANDLE root, const wchar_t *name, uint64_t size, unsigned long *error);

// Lets go of the folders write_entry_file made and holds (unpack_payload does at its end).
void release_made_folders(void);

// By path, for the folders above a root before it is held (the temporary folder, the cache
// folder): true when the directory exists afterwards. Rules, in order: the first call seeds the
// list with the profile directory; a directory in the list (exact, case-sensitive) exists; a
// drive designator such as "C:" exists and is never passed to CreateDirectoryW;
// CreateDirectoryW succeeding, or failing with ERROR_ALREADY_EXISTS (a file of that name also
// counts: the open below it fails), means it exists, and it is recorded while the list has room.
bool ensure_directory(const wchar_t *directory);

// Creates the missing directories above file_path (ensure_directory); true on success.
bool ensure_parent_directories(const wchar_t *file_path);
