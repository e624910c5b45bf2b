// The unpack: payload entries become files below a root directory.
#include "launcher/unpack/unpack.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "launcher/held/held_path.h"
#include "launcher/held/open_below.h"
#include "launcher/held/protection.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/shared/run_end.h"
#include "launcher/unpack/parent_folders.h"
#include "paths/path_spec.h"
#include "common/wide_buffer.h"
#include "payload/cache_table.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

// File content on its way from read_payload to the file.
static unsigned char write_chunk[WRITE_CHUNK_SIZE];

// A relaxed store on x64: a reader on another thread may see a value a chunk old, which is all
// it needs.
static void count_consumed(uint64_t bytes) {
  __atomic_store_n(&launcher_state.unpacked_bytes, launcher_state.unpacked_bytes + bytes, __ATOMIC_RELAXED);
}

// The folders this unpack made below its root, each held from its making until the unpack ends
// (release_made_folders), so none can be renamed, deleted or replaced meanwhile: a later entry
// in one of them is made through the very handle. Names are the entry names' folder parts.
struct MadeFolder {
  wchar_t *name;
  size_t length;
  HANDLE handle;
};
static MadeFolder *made_folders;
static size_t made_count;
static size_t made_capacity;

void release_made_folders(void) {
  for (size_t i = 0; i < made_count; i++) {
    CloseHandle(made_folders[i].handle);
    free(made_folders[i].name);
  }
  free(made_folders);
  made_folders = NULL;
  made_count = 0;
  made_capacity = 0;
}

// The latest first: entries of one folder come together.
static HANDLE find_made_folder(const wchar_t *name, size_t length) {
  for (size_t i = made_count; i > 0; i--) {
    if (same_name(made_folders[i - 1].name, made_folders[i - 1].length, name, length)) {
      return made_folders[i - 1].handle;
    }
  }
  return NULL;
}

static bool remember_made_folder(const wchar_t *name, size_t length, HANDLE handle) {
  if (made_count == made_capacity) {
    size_t capacity = made_capacity == 0 ? 64 : made_capacity * 2;
    MadeFolder *grown = (MadeFolder *)realloc(made_folders, capacity * sizeof *grown);
    if (grown == NULL) {
      return false;
    }
    made_folders = grown;
    made_capacity = capacity;
  }
  wchar_t *copy = (wchar_t *)malloc((length + 1) * sizeof(wchar_t));
  if (copy == NULL) {
    return false;
  }
  wmemcpy(copy, name, length);
  copy[length] = L'\0';
  made_folders[made_count++] = MadeFolder{copy, length, handle};
  return true;
}

// A new folder, held without delete sharing. A name that is taken already (by anything: a
// folder this unpack did not make, a second name or an 8.3 alias of one it made, a file, a link)
// is refused, so nothing is ever written through a folder that is not this run's.
static HANDLE make_folder_below(HANDLE parent, const wchar_t *name, size_t length, unsigned long *error) {
  BelowRequest request = {parent, name, length, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, true, true};
  return open_below(request, error);
}

// The folder that holds the entry name (its first folder_length units), made as needed below
// root, each level from the held handle of the one above: the deepest level this unpack made
// already is the start. Null with *error when a level cannot be made.
static HANDLE entry_folder(HANDLE root, const wchar_t *name, size_t folder_length, unsigned long *error) {
  HANDLE parent = root;
  size_t start = 0;
  for (size_t cut = folder_length; cut > 0;) {
    HANDLE known = find_made_folder(name, cut);
    if (known != NULL) {
      parent = known;
      start = cut + 1;
      break;
    }
    while (cut > 0 && name[cut - 1] != L'\\') {
      cut--;
    }
    cut = cut > 0 ? cut - 1 : 0;
  }
  while (start < folder_length) {
    size_t end = start;
    while (end < folder_length && name[end] != L'\\') {
      end++;
    }
    HANDLE made = make_folder_below(parent, name + start, end - start, error);
    if (made == NULL) {
      return NULL;
    }
    if (!remember_made_folder(name, end, made)) {
      CloseHandle(made);
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return NULL;
    }
    parent = made;
    start = end + 1;
  }
  return parent;
}

// Every folder this unpack holds is let go before a stop for the run's end: the handler's delete
// must find nothing held.
static void stop_if_run_ending_here(void) {
  if (run_end_requested()) {
    release_made_folders();
    stop_for_run_end();
  }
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
      stop_if_run_ending_here();
    }
  }
  return true;
}

// No attributes or times are set. No sharing: nobody else can write, rename or delete the file
// while it is being written.
EntryWrite write_entry_file(HANDLE root, const wchar_t *name, uint64_t size, unsigned long *error) {
  size_t length = wide_length(name);
  size_t folder_length = length;
  while (folder_length > 0 && name[folder_length - 1] != L'\\') {
    folder_length--;
  }
  HANDLE folder = folder_length > 0 ? entry_folder(root, name, folder_length - 1, error) : root;
  if (folder == NULL) {
    return ENTRY_NOT_CREATED;
  }
  BelowRequest request = {folder, name + folder_length, length - folder_length, GENERIC_WRITE, 0, true, false};
  HANDLE file = open_below(request, error);
  if (file == NULL) {
    return ENTRY_NOT_CREATED;
  }
  bool written = write_entry_content(file, size, error);
  CloseHandle(file);
  return written ? ENTRY_WRITTEN : ENTRY_NOT_WRITTEN;
}

// The root this run makes: its parents by path, then the root itself, new, held from its making.
static void make_root(const UnpackRequest *request) {
  ensure_parent_directories(request->root);
  unsigned long error = 0;
  HANDLE root = create_protected_directory(request->root, *request->make_root_as, 0, &error);
  if (root == NULL) {
    fatal_open_error(request->root);
  }
  hold_directory(request->root_hold, root);
}

static bool record_names(const CacheRecord *record, const wchar_t *name) {
  for (uint32_t i = 0; i < record->name_units; i++) {
    if (name[i] != (wchar_t)cache_unit(record->name, i)) {
      return false;
    }
  }
  return name[record->name_units] == L'\0';
}

// A name or size that is not the table's next record marks an exe whose table and payload
// disagree.
static void check_entry_against_table(const CacheTable *table, uint32_t *offset, const wchar_t *name, uint64_t size) {
  CacheRecord record;
  if (!next_cache_record(table, offset, &record) || !record_names(&record, name) || size != record.size) {
    fatal_damaged_payload();
  }
}

// Names are taken as they are: no separator translation and no normalisation. The packer never
// writes a name that leads out of the root, so one that does marks a payload that is not the
// packer's. The root's handle is read after the entry's checks: a root this run makes is made
// and held at the first entry.
bool unpack_payload(const UnpackRequest *request, UnpackFailure *failure) {
  static wchar_t name[ENTRY_NAME_CAPACITY];
  static wchar_t path[PATH_CAPACITY];
  // A run that went per run after a failed unpack into the cache starts its count again (its
  // window thread, started before the cache's unpack, goes on: a second start does nothing).
  __atomic_store_n(&launcher_state.unpacked_bytes, 0, __ATOMIC_RELAXED);
  uint32_t table_offset = 0;
  for (bool first = true; read_entry_name(name); first = false) {
    stop_if_run_ending_here();
    if (!is_contained_entry_name(name)) {
      fatal_damaged_payload();
    }
    bounded_copy(path, PATH_CAPACITY, request->root);
    bounded_append(path, PATH_CAPACITY, L"\\");
    bounded_append(path, PATH_CAPACITY, name);
    uint64_t size = read_entry_size();
    // The name with its terminator, and the size that follows it.
    count_consumed((wide_length(name) + 1) * sizeof(wchar_t) + sizeof(uint64_t));
    if (request->table != NULL) {
      check_entry_against_table(request->table, &table_offset, name, size);
    }
    if (first && request->make_root_as != NULL) {
      make_root(request);
    }
    unsigned long error = 0;
    HANDLE root = request->root_hold->handle;
    EntryWrite outcome = root != NULL ? write_entry_file(root, name, size, &error) : ENTRY_NOT_CREATED;
    if (outcome != ENTRY_WRITTEN) {
      release_made_folders();
      failure->outcome = outcome;
      failure->path = path;
      failure->error = root != NULL ? error : ERROR_INVALID_HANDLE;
      return false;
    }
  }
  release_made_folders();
  finish_payload();
  CacheRecord left;
  if (request->table != NULL && next_cache_record(request->table, &table_offset, &left)) {
    fatal_damaged_payload();
  }
  return true;
}
