// The folders above a root, made by path before the root is held.
#include "launcher/unpack/parent_folders.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "paths/path_spec.h"
#include "common/wide_buffer.h"

CreatedDirectoryList created_directory_list;

static const wchar_t HOME_SPEC[] = L"{HOME}";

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

bool ensure_directory(const wchar_t *directory) {
  if (created_directory_list.count == 0) {
    seed_created_directories();
  }
  if (is_known_directory(directory)) {
    return true;
  }
  if (directory[0] != L'\0' && directory[1] == L':' && directory[2] == L'\0') {
    return true;
  }
  bool exists = CreateDirectoryW(directory, NULL) != FALSE || GetLastError() == ERROR_ALREADY_EXISTS;
  if (exists) {
    remember_directory(directory);
  }
  return exists;
}

// The deepest directory is tried first; the walk goes up only when a level cannot be made, and
// the missing levels are created top-down as the recursion returns. Each level holds one
// 4096-unit buffer on the stack, which the exe's 9,863,168-byte stack reserve covers.
bool ensure_parent_directories(const wchar_t *file_path) {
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
  if (ensure_directory(directory)) {
    return true;
  }
  ensure_parent_directories(directory);
  return ensure_directory(directory);
}

