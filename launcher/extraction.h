#pragma once
// The extraction run: walks the payload entries and, in the parent role, writes each one below
// target_directory.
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

// Parent role: returns after the end marker with every entry written. Child role: returns the
// result of run_code from the first entry's library (never reaches the end marker).
// The caller has opened the payload.
int run_extraction(LauncherRole role);

// True when the directory exists afterwards or counts as existing.
bool ensure_directory(const wchar_t *directory);

// Creates the missing directories above file_path; true on success.
bool ensure_parent_directories(const wchar_t *file_path);

// Rewrites target_directory in place to its absolute form; aborts when there is none.
void make_target_directory_absolute(void);
