#pragma once
// The folders above a root, made by path before the root is held: the temporary folder above a
// per-run target directory, the cache folder above its entries. Both modes make their parents
// through ensure_parent_directories; the created-directory list is its memory.
#include <windows.h>

#include "common/capacities.h"

enum {
  CREATED_DIRECTORY_LIMIT = 1024,
};

// The created-directory list: directories above a root known to exist, seeded with the profile
// directory on first use. The strings are owned and never freed; a full list records nothing
// more. Only ensure_directory reads and adds to it (tests look at it and reset it).
struct CreatedDirectoryList {
  wchar_t *paths[CREATED_DIRECTORY_LIMIT];
  int count;
};
extern CreatedDirectoryList created_directory_list;

// By path, for the folders above a root before it is held (the temporary folder, the cache
// folder): true when the directory exists afterwards. Rules, in order: the first call seeds the
// list with the profile directory; a directory in the list (exact, case-sensitive) exists; a
// drive designator such as "C:" exists and is never passed to CreateDirectoryW;
// CreateDirectoryW succeeding, or failing with ERROR_ALREADY_EXISTS (a file of that name also
// counts: the open below it fails), means it exists, and it is recorded while the list has room.
bool ensure_directory(const wchar_t *directory);

// Creates the missing directories above file_path (ensure_directory); true on success.
bool ensure_parent_directories(const wchar_t *file_path);
