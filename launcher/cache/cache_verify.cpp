// The check of a cache entry: a walk by handle over the entry, each name looked up in the table.
#include "launcher/cache/cache_verify.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "common/sha256.h"
#include "launcher/held/held_path.h"
#include "launcher/held/open_below.h"
#include "launcher/held/protection.h"

enum {
  DEPTH_LIMIT = 512,          // names of at most 1023 units cannot go deeper
  READ_BUFFER_BYTES = 1 << 18,
};

// One table name, or the folder part of one (units of its name up to a separator).
struct CacheItem {
  uint32_t record_offset;  // 0 in an empty slot; the record's offset + 1 otherwise
  uint16_t units;
  uint8_t is_folder;
  uint8_t seen;            // met in the current check
};

// The table's names and folders, found by hash; built once per table (a process has one), the
// marks cleared for every check.
static CacheItem *items;
static size_t item_slots;  // a power of two, at least twice the items
static size_t file_count;
static const CacheTable *items_table;

static HANDLE *held;
static size_t held_count;
static size_t held_capacity;

static wchar_t walk_path[LONG_PATH_CAPACITY];
static size_t relative_start;  // where the path below the entry begins in walk_path
static wchar_t entry_volume_path[LONG_PATH_CAPACITY];
static size_t entry_volume_length;
static HANDLE held_entry;
// An open of this check failed with ERROR_TOO_MANY_OPEN_FILES.
static bool out_of_handles;
// This check compares no digest (CacheCheckRequest::sizes_only).
static bool sizes_only;

static VolumePathBuffer name_info;

static unsigned char read_buffer[READ_BUFFER_BYTES];

static uint64_t hash_units(const wchar_t *units, size_t count) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < count; i++) {
    hash = (hash ^ (uint16_t)units[i]) * 0x100000001b3ULL;
  }
  return hash;
}

static uint64_t hash_record_units(const unsigned char *name, size_t count) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < count; i++) {
    hash = (hash ^ cache_unit(name, (uint32_t)i)) * 0x100000001b3ULL;
  }
  return hash;
}

static bool same_units(const unsigned char *name, const wchar_t *units, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (cache_unit(name, (uint32_t)i) != (uint16_t)units[i]) {
      return false;
    }
  }
  return true;
}

// The slot of units (count of them) as a file or folder: its item, or the empty slot where it
// would go.
static CacheItem *find_slot(const wchar_t *units, size_t count, bool is_folder) {
  size_t mask = item_slots - 1;
  for (size_t slot = (size_t)hash_units(units, count) & mask;; slot = (slot + 1) & mask) {
    CacheItem *item = &items[slot];
    if (item->record_offset == 0) {
      return item;
    }
    if (item->units == count && item->is_folder == (is_folder ? 1 : 0) &&
        same_units(items_table->records + item->record_offset - 1 + CACHE_RECORD_FIXED_SIZE, units, count)) {
      return item;
    }
  }
}

static void insert_item(uint32_t offset, const unsigned char *name, uint16_t units, bool is_folder) {
  size_t mask = item_slots - 1;
  for (size_t slot = (size_t)hash_record_units(name, units) & mask;; slot = (slot + 1) & mask) {
    CacheItem *item = &items[slot];
    if (item->record_offset == 0) {
      item->record_offset = offset + 1;
      item->units = units;
      item->is_folder = is_folder ? 1 : 0;
      return;
    }
    const unsigned char *other = items_table->records + item->record_offset - 1 + CACHE_RECORD_FIXED_SIZE;
    if (item->units == units && item->is_folder == (is_folder ? 1 : 0) &&
        memcmp(other, name, 2 * (size_t)units) == 0) {
      return;  // a folder already in
    }
  }
}

// Files and folders go into one open-addressed table; the number of folders is at most the
// number of separators, so the slots are counted from those.
static bool build_items(const CacheTable *table) {
  static const unsigned char *built_records;
  static unsigned char built_digest[CACHE_DIGEST_SIZE];
  if (items != NULL && built_records == table->records &&
      memcmp(built_digest, table->digest, CACHE_DIGEST_SIZE) == 0) {
    items_table = table;
    return true;
  }
  free(items);
  free(held);
  items = NULL;
  held = NULL;
  built_records = NULL;
  size_t upper_bound = 0;
  uint32_t offset = 0;
  CacheRecord record;
  while (next_cache_record(table, &offset, &record)) {
    upper_bound++;
    for (uint32_t i = 0; i < record.name_units; i++) {
      upper_bound += cache_unit(record.name, i) == L'\\' ? 1 : 0;
    }
  }
  size_t slots = 16;
  while (slots < 2 * upper_bound) {
    slots *= 2;
  }
  items = (CacheItem *)calloc(slots, sizeof(CacheItem));
  held = (HANDLE *)malloc((upper_bound + 2) * sizeof(HANDLE));
  if (items == NULL || held == NULL) {
    free(items);
    free(held);
    items = NULL;
    held = NULL;
    return false;
  }
  item_slots = slots;
  held_capacity = upper_bound + 2;
  items_table = table;
  built_records = table->records;
  memcpy(built_digest, table->digest, CACHE_DIGEST_SIZE);
  file_count = 0;
  offset = 0;
  uint32_t record_offset = 0;
  while (next_cache_record(table, &offset, &record)) {
    for (uint32_t i = 0; i < record.name_units; i++) {
      if (cache_unit(record.name, i) == L'\\') {
        insert_item(record_offset, record.name, (uint16_t)i, true);
      }
    }
    insert_item(record_offset, record.name, (uint16_t)record.name_units, false);
    file_count++;
    record_offset = offset;
  }
  return true;
}

static void hold_handle(HANDLE handle) {
  if (held_count < held_capacity) {
    held[held_count++] = handle;
  } else {
    CloseHandle(handle);  // cannot happen: the capacity counts every file and folder
  }
}

static void release_all(void) {
  for (size_t i = 0; i < held_count; i++) {
    CloseHandle(held[i]);
  }
  held_count = 0;
  held_entry = NULL;
}

// The check's own buffer (read_volume_path).
static bool volume_path(HANDLE handle, const wchar_t **name, size_t *length) {
  return read_volume_path(handle, &name_info, name, length);
}

// The handle is the entry's own item at relative path walk_path + relative_start (length
// units of walk_path in all), reached through no link.
static bool is_walk_item(HANDLE handle, size_t length) {
  const wchar_t *name = NULL;
  size_t name_length = 0;
  return volume_path(handle, &name, &name_length) &&
         is_path_below(name, name_length, entry_volume_path, entry_volume_length, walk_path + relative_start - 1,
                       length - relative_start + 1);
}

bool digest_open_file(HANDLE file, unsigned char *digest, unsigned long long *size) {
  Sha256 sha;
  sha256_begin(&sha);
  *size = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, read_buffer, READ_BUFFER_BYTES, &got, NULL)) {
      return false;
    }
    if (got == 0) {
      break;
    }
    sha256_add(&sha, read_buffer, got);
    *size += got;
  }
  sha256_end(&sha, digest);
  return true;
}

// Read sharing only, from the open until the process ends: nobody writes, renames or deletes
// the file meanwhile, and an open for writing that exists already makes this open fail.
// The file is opened from its held folder's handle by its name (name_length units of walk_path
// before length).
static bool check_file(const CacheItem *item, HANDLE folder, size_t length, size_t name_length, uint32_t check) {
  CacheRecord record;
  uint32_t offset = item->record_offset - 1;
  next_cache_record(items_table, &offset, &record);
  unsigned long error = 0;
  BelowRequest request = {folder, walk_path + length - name_length, name_length, GENERIC_READ, FILE_SHARE_READ,
                          false, false};
  HANDLE file = open_below(request, &error);
  if (file == NULL) {
    out_of_handles = error == ERROR_TOO_MANY_OPEN_FILES;
    return false;
  }
  hold_handle(file);
  // Attributes and size by the handle's own information classes: GetFileInformationByHandle
  // also asks for the volume's serial number, which costs Wine about as much as the rest of the
  // check of a file together.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      standard.Directory || (uint64_t)standard.EndOfFile.QuadPart != record.size || !is_walk_item(file, length)) {
    return false;
  }
  if (check == CACHE_CHECK_LIGHT && (record.flags & CACHE_ENTRY_CODE) == 0) {
    return true;
  }
  unsigned char digest[SHA256_DIGEST_SIZE];
  unsigned long long size = 0;
  return digest_open_file(file, digest, &size) && size == record.size &&
         memcmp(digest, record.digest, SHA256_DIGEST_SIZE) == 0;
}

// A folder of the listing, opened from its held parent's handle as open_directory_unfollowed
// opens by path: no delete sharing, list access, and refused when it is a link or no directory.
static HANDLE open_folder_below(HANDLE parent, const wchar_t *name, size_t length, unsigned long *error) {
  BelowRequest request = {parent, name, length, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, false, true};
  HANDLE folder = open_below(request, error);
  if (folder == NULL) {
    return NULL;
  }
  FILE_BASIC_INFO information;
  if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &information, sizeof information)) {
    *error = GetLastError();
  } else if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = ERROR_CANT_ACCESS_FILE;
  } else {
    return folder;
  }
  CloseHandle(folder);
  return NULL;
}

// A file as its held folder's listing shows it: of the table's size (the listing has already
// ruled out a reparse point).
static bool listed_size_matches(const CacheItem *item, const FILE_ID_BOTH_DIR_INFO *entry) {
  CacheRecord record;
  uint32_t offset = item->record_offset - 1;
  next_cache_record(items_table, &offset, &record);
  return (uint64_t)entry->EndOfFile.QuadPart == record.size;
}

// Every item of the listing must be the table's, of its kind, and met once; folders are held
// and walked, files checked. walk_path holds the folder's path (length units).
static bool check_folder(HANDLE folder, size_t length, int depth, uint32_t check, size_t *files_seen) {
  DirectoryListing listing;
  begin_directory_listing(&listing, folder);
  while (const FILE_ID_BOTH_DIR_INFO *entry = next_directory_entry(&listing)) {
    size_t name_length = entry->FileNameLength / sizeof(wchar_t);
    size_t entry_length = length + 1 + name_length;
    bool is_folder = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (name_length == 0 || entry_length >= LONG_PATH_CAPACITY ||
        (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    walk_path[length] = L'\\';
    wmemcpy(walk_path + length + 1, entry->FileName, name_length);
    walk_path[entry_length] = L'\0';
    CacheItem *item = find_slot(walk_path + relative_start, entry_length - relative_start, is_folder);
    if (item->record_offset == 0 || item->seen) {
      return false;
    }
    item->seen = 1;
    if (is_folder) {
      unsigned long error = 0;
      HANDLE below = depth < DEPTH_LIMIT ? open_folder_below(folder, entry->FileName, name_length, &error) : NULL;
      if (below == NULL) {
        out_of_handles = error == ERROR_TOO_MANY_OPEN_FILES;
        return false;
      }
      hold_handle(below);
      if (!is_walk_item(below, entry_length) || !check_folder(below, entry_length, depth + 1, check, files_seen)) {
        return false;
      }
    } else {
      if (sizes_only ? !listed_size_matches(item, entry) : !check_file(item, folder, entry_length, name_length, check)) {
        return false;
      }
      (*files_seen)++;
    }
    walk_path[length] = L'\0';
  }
  return listing.complete;
}

// Read from the entry's own handle (opened with READ_CONTROL), not from its path.
static CacheEntryState check_descriptor(const CacheCheckRequest *request, HANDLE entry) {
  if (request->descriptors == DESCRIPTORS_NOT_KEPT) {
    return CACHE_ENTRY_MATCHES;
  }
  static unsigned char owner[OWNER_SID_CAPACITY];
  DirectoryProtection protection = read_handle_protection(entry, owner);
  if (protection == PROTECTION_PROTECTED) {
    return same_owner(owner, request->owner) ? CACHE_ENTRY_MATCHES : CACHE_ENTRY_DIFFERS;
  }
  if (protection == PROTECTION_UNPROTECTED && request->descriptors == DESCRIPTORS_UNKNOWN) {
    return CACHE_ENTRY_UNPROTECTED;
  }
  return CACHE_ENTRY_DIFFERS;
}

// Where the entry's own name begins in walk_path (length units).
static size_t last_name_start(size_t length) {
  size_t start = length;
  while (start > 0 && walk_path[start - 1] != L'\\') {
    start--;
  }
  return start;
}

// The entry opened from the held folder's handle by its last name, as open_directory_unfollowed
// opens it by path.
static HANDLE open_entry_in_folder(HANDLE folder, size_t length, unsigned long *error) {
  size_t start = last_name_start(length);
  return open_folder_below(folder, walk_path + start, length - start, error);
}

// The entry's path on its volume is the held folder's followed by the entry's last name: it was
// reached through no link the system followed (Wine's view of a Unix symbolic link). Leaves it
// in entry_volume_path.
static bool is_named_in_folder(HANDLE entry, HANDLE folder, size_t length) {
  const wchar_t *name = NULL;
  size_t name_length = 0;
  size_t start = last_name_start(length);
  if (!volume_path(folder, &name, &name_length) || name_length + 1 + (length - start) >= LONG_PATH_CAPACITY) {
    return false;
  }
  wmemcpy(entry_volume_path, name, name_length);
  if (name_length == 0 || entry_volume_path[name_length - 1] != L'\\') {
    entry_volume_path[name_length++] = L'\\';
  }
  wmemcpy(entry_volume_path + name_length, walk_path + start, length - start);
  entry_volume_length = name_length + (length - start);
  return volume_path(entry, &name, &name_length) && same_name(name, name_length, entry_volume_path, entry_volume_length);
}

// The walk below the entry (its handle entry, its path walk_path of length units): every item
// the table's, every file of them met.
static CacheEntryState check_contents(HANDLE entry, size_t length, uint32_t check) {
  size_t files_seen = 0;
  relative_start = length + 1;
  if (!check_folder(entry, length, 1, check, &files_seen) || files_seen != file_count) {
    return out_of_handles ? CACHE_ENTRY_NOT_HELD : CACHE_ENTRY_DIFFERS;
  }
  return CACHE_ENTRY_MATCHES;
}

// A root the caller holds is what it made: its own path on its volume is what the items below
// it are compared with. It stays the caller's: it is not among the held handles.
static CacheEntryState check_held_root(const CacheCheckRequest *request, size_t length) {
  const wchar_t *name = NULL;
  size_t name_length = 0;
  if (!volume_path(request->held_root, &name, &name_length) || name_length >= LONG_PATH_CAPACITY) {
    return CACHE_ENTRY_DIFFERS;
  }
  wmemcpy(entry_volume_path, name, name_length);
  entry_volume_length = name_length;
  CacheEntryState state = check_contents(request->held_root, length, request->table->check);
  release_all();
  return state;
}

CacheEntryState check_cache_entry(const CacheCheckRequest *request) {
  release_all();
  out_of_handles = false;
  sizes_only = request->sizes_only;
  if (!build_items(request->table) ||
      !compose_long_path(walk_path, LONG_PATH_CAPACITY, request->entry)) {
    return CACHE_ENTRY_DIFFERS;
  }
  for (size_t i = 0; i < item_slots; i++) {
    items[i].seen = 0;
  }
  size_t length = wcslen(walk_path);
  if (request->held_root != NULL) {
    return check_held_root(request, length);
  }
  unsigned long error = 0;
  HANDLE entry = request->folder != NULL ? open_entry_in_folder(request->folder, length, &error)
                                         : open_directory_unfollowed_with(walk_path, READ_CONTROL, &error);
  if (entry == NULL) {
    if (error == ERROR_TOO_MANY_OPEN_FILES) {
      return CACHE_ENTRY_NOT_HELD;
    }
    if (error == ERROR_SHARING_VIOLATION) {
      return CACHE_ENTRY_BUSY;
    }
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CACHE_ENTRY_MISSING
                                                                          : CACHE_ENTRY_DIFFERS;
  }
  hold_handle(entry);
  CacheEntryState state = check_descriptor(request, entry);
  // The entry itself is no link (the folders above it may be, as a redirected profile is).
  bool named = request->folder != NULL ? is_named_in_folder(entry, request->folder, length)
                                       : is_named_by_path(entry, walk_path, length, entry_volume_path,
                                                          LONG_PATH_CAPACITY, &entry_volume_length, &name_info);
  if (state == CACHE_ENTRY_MATCHES && !named) {
    state = CACHE_ENTRY_DIFFERS;
  }
  if (state == CACHE_ENTRY_MATCHES) {
    state = check_contents(entry, length, request->table->check);
  }
  if (state != CACHE_ENTRY_MATCHES) {
    release_all();
    return state;
  }
  held_entry = entry;
  return state;
}

bool cache_entry_in_place(void) {
  const wchar_t *name = NULL;
  size_t name_length = 0;
  return held_entry != NULL && volume_path(held_entry, &name, &name_length) &&
         same_name(name, name_length, entry_volume_path, entry_volume_length);
}

HANDLE held_cache_entry(void) { return held_entry; }

void release_checked_entry(void) { release_all(); }
