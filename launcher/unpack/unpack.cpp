// The unpack: payload entries become files below a root directory.
#include "launcher/unpack/unpack.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "launcher/held/held_path.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/shared/parent_windows_hooks.h"
#include "launcher/shared/run_end.h"
#include "paths/path_spec.h"
#include "paths/wide_buffer.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

CreatedDirectoryList created_directory_list;

// File content on its way from read_payload to the file.
static unsigned char write_chunk[WRITE_CHUNK_SIZE];

static const wchar_t HOME_SPEC[] = L"{HOME}";

// Bytes of the entry stream consumed so far, written by the main thread only. A relaxed store
// on x64: a reader on another thread may see a value a chunk old, which is all it needs.
static uint64_t consumed_bytes;

static void count_consumed(uint64_t bytes) {
  __atomic_store_n(&consumed_bytes, consumed_bytes + bytes, __ATOMIC_RELAXED);
}

uint64_t unpacked_bytes_so_far(void) {
  return __atomic_load_n(&consumed_bytes, __ATOMIC_RELAXED);
}

static void remember_directory(const wchar_t *directory) {
  if (created_directory_list.count >= CREATED_DIRECTORY_LIMIT) {
    return;
  }
  // A copy that cannot be made is simply not recorded: the directory is then met again through
  // CreateDirectoryW and ERROR_ALREADY_EXISTS, never through an empty entry in the list.
  wchar_t *copy = _wcsdup(directory);
  if (copy == NULL) {
    return;
  }
  created_directory_list.paths[created_directory_list.count++] = copy;
}

// The profile directory is known to exist, so walking up never tries to create it or anything
// above it that is reached through it.
static void seed_created_directories(void) {
  wchar_t home[PATH_CAPACITY];
  if (!expand_path_spec(home, HOME_SPEC, PATH_CAPACITY)) {
    fatal_spec_error(HOME_SPEC);
  }
  remember_directory(home);
}

static bool is_known_directory(const wchar_t *directory) {
  for (int i = 0; i < created_directory_list.count; i++) {
    if (wcscmp(created_directory_list.paths[i], directory) == 0) {
      return true;
    }
  }
  return false;
}

// True for a path strictly inside root.
static bool is_inside(const wchar_t *directory, const wchar_t *root) {
  size_t length = root != NULL ? wide_length(root) : 0;
  return length > 0 && wcsncmp(directory, root, length) == 0 && directory[length] == L'\\';
}

// The list compares exactly, the file system without regard to case: a name made by this run
// may come back in another letter case.
static bool is_known_directory_in_any_case(const wchar_t *directory) {
  size_t length = wide_length(directory);
  for (int i = 0; i < created_directory_list.count; i++) {
    const wchar_t *known = created_directory_list.paths[i];
    if (same_name(known, wide_length(known), directory, length)) {
      return true;
    }
  }
  return false;
}

// Inside the root only this run creates anything, and whatever it created is in
// the list while the list has room. So a directory there that exists already and is not in the
// list (in any letter case) was made by someone else, unless the list is full; then only a
// plain directory (not a link) is taken, which the target's descriptor keeps others from
// making.
static bool accept_existing(const wchar_t *directory, const wchar_t *root) {
  if (!is_inside(directory, root)) {
    return true;
  }
  if (created_directory_list.count < CREATED_DIRECTORY_LIMIT) {
    return is_known_directory_in_any_case(directory);
  }
  DWORD attributes = GetFileAttributesW(directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Subfolders get no descriptor of their own: they inherit the root's.
bool ensure_directory(const wchar_t *directory, const wchar_t *root) {
  if (created_directory_list.count == 0) {
    seed_created_directories();
  }
  if (is_known_directory(directory)) {
    return true;
  }
  if (directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\0') {
    return true;
  }
  bool created = CreateDirectoryW(directory, NULL) != FALSE;
  bool exists = created || (GetLastError() == ERROR_ALREADY_EXISTS && accept_existing(directory, root));
  if (exists) {
    remember_directory(directory);
  }
  return exists;
}

void remember_made_directory(const wchar_t *directory) {
  if (created_directory_list.count == 0) {
    seed_created_directories();
  }
  remember_directory(directory);
}

// The deepest directory is tried first; the walk goes up only when a level cannot be made, and
// the missing levels are created top-down as the recursion returns. Each level holds one
// 4096-unit buffer on the stack, which the exe's 9,863,168-byte stack reserve covers.
bool ensure_parent_directories(const wchar_t *file_path, const wchar_t *root) {
  if (file_path == NULL) {
    abort_on_broken_form();
  }
  wchar_t directory[PATH_CAPACITY];
  bounded_copy(directory, PATH_CAPACITY, file_path);
  size_t cut = wide_length(directory);
  while (cut > 1 && directory[cut - 1] != L'\\') {
    cut--;
  }
  if (cut <= 1) {
    return true;
  }
  directory[cut - 1] = L'\0';
  if (ensure_directory(directory, root)) {
    return true;
  }
  ensure_parent_directories(directory, root);
  return ensure_directory(directory, root);
}

// Content passes through write_chunk in pieces of at most 32,768 bytes; each piece is written
// before the next is decoded. Success is judged by WriteFile's result alone.
static bool write_entry_content(HANDLE file, uint64_t size, unsigned long *error) {
  while (size > 0) {
    DWORD chunk = size < WRITE_CHUNK_SIZE ? (DWORD)size : (DWORD)WRITE_CHUNK_SIZE;
    read_payload(write_chunk, chunk);
    DWORD written = 0;
    if (!WriteFile(file, write_chunk, chunk, &written, NULL)) {
      *error = GetLastError();
      return false;
    }
    size -= chunk;
    count_consumed(chunk);
    if (run_end_requested()) {
      CloseHandle(file);
      stop_for_run_end();
    }
  }
  return true;
}

// No attributes or times are set. No sharing: nobody else can write, rename or delete the file
// while it is being written.
EntryWrite write_entry_file(const wchar_t *path, uint64_t size, unsigned long disposition, const wchar_t *root,
                            unsigned long *error) {
  // A folder that cannot be made, or one that exists but is not this run's (another entry's
  // name reached through a second name for it, say), is never written through.
  if (!ensure_parent_directories(path, root)) {
    *error = GetLastError();
    return ENTRY_NOT_CREATED;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, disposition, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return ENTRY_NOT_CREATED;
  }
  bool written = write_entry_content(file, size, error);
  CloseHandle(file);
  return written ? ENTRY_WRITTEN : ENTRY_NOT_WRITTEN;
}

// Names are taken as they are: no separator translation and no normalisation. The packer never
// writes a name that leads out of the root, so one that does marks a payload that is not the
// packer's.
bool unpack_payload(const UnpackRequest *request, UnpackFailure *failure) {
  static wchar_t name[ENTRY_NAME_CAPACITY];
  static wchar_t path[PATH_CAPACITY];
  // A run that went per run after a failed unpack into the cache starts its count again (its
  // window thread, started by the cache's unpack, goes on: a second start does nothing).
  __atomic_store_n(&consumed_bytes, 0, __ATOMIC_RELAXED);
  if (request->windows != NULL) {
    request->windows->start(payload_stream_size(), request->session_window);
  }
  for (bool first = true; read_entry_name(name); first = false) {
    stop_if_run_ending();
    if (!is_contained_entry_name(name)) {
      fatal_damaged_payload();
    }
    bounded_copy(path, PATH_CAPACITY, request->root);
    bounded_append(path, PATH_CAPACITY, L"\\");
    bounded_append(path, PATH_CAPACITY, name);
    uint64_t size = read_entry_size();
    // The name with its terminator, and the size that follows it.
    count_consumed((wide_length(name) + 1) * sizeof(wchar_t) + sizeof(uint64_t));
    if (request->on_entry != NULL) {
      request->on_entry(name, path, size, first, request->context);
    }
    unsigned long error = 0;
    EntryWrite outcome = write_entry_file(path, size, CREATE_NEW, request->root, &error);
    if (outcome != ENTRY_WRITTEN) {
      failure->outcome = outcome;
      failure->path = path;
      failure->error = error;
      return false;
    }
  }
  finish_payload();
  return true;
}
