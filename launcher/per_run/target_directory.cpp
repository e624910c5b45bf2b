// The target directory: its path, its creation by the parent and the handle held on it.
#include "launcher/per_run/target_directory.h"

#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "common/variables.h"
#include "launcher/per_run/run_names.h"
#include "launcher/shared/launcher_state.h"
#include "paths/environment.h"
#include "paths/path_spec.h"
#include "common/wide_buffer.h"

enum { IDENTITY_TEXT_CAPACITY = 32 };

// Without the absolute form no path below could be trusted.
void compute_target_directory(void) {
  wchar_t expanded[PATH_CAPACITY];
  if (!expand_path_spec(expanded, TARGET_DIRECTORY_SPEC, PATH_CAPACITY)) {
    fatal_spec_error(TARGET_DIRECTORY_SPEC);
  }
  DWORD length = GetFullPathNameW(expanded, PATH_CAPACITY, launcher_state.target_directory, NULL);
  if (length == 0 || length >= PATH_CAPACITY) {
    abort_on_overflow();
  }
}

bool held_target_identity(FileIdentity *identity) {
  if (!launcher_state.target_directory_hold.identity_known) {
    return false;
  }
  *identity = launcher_state.target_directory_hold.identity;
  return true;
}

bool held_target_final_path(wchar_t *path, size_t capacity) {
  HANDLE directory = launcher_state.target_directory_hold.handle;
  if (directory == NULL || !launcher_state.target_directory_hold.identity_known) {
    return false;
  }
  return read_final_path(directory, launcher_state.target_directory, path, capacity) &&
         path_leads_to(path, launcher_state.target_directory_hold.identity);
}

// Wine reports the name a handle was opened by, even after a folder above it was renamed: there
// the final path leads elsewhere, and the identity check says so.
bool locate_held_target_directory(wchar_t *path, size_t capacity) {
  if (!launcher_state.target_directory_hold.identity_known) {
    return false;
  }
  if (path_leads_to(launcher_state.target_directory, launcher_state.target_directory_hold.identity)) {
    bounded_copy(path, capacity, launcher_state.target_directory);
    return true;
  }
  return held_target_final_path(path, capacity);
}

// Hexadecimal, volume then index: "%08lX-%016llX".
static void format_identity(const FileIdentity &identity, wchar_t *text, size_t capacity) {
  _snwprintf(text, capacity, L"%08lX-%016llX", identity.volume, identity.index);
  text[capacity - 1] = L'\0';
}

void export_target_identity(void) {
  if (!launcher_state.target_directory_hold.identity_known) {
    abort_on_platform_failure();
  }
  wchar_t text[IDENTITY_TEXT_CAPACITY];
  format_identity(launcher_state.target_directory_hold.identity, text, IDENTITY_TEXT_CAPACITY);
  env_set(TARGET_IDENTITY_VARIABLE, text);
}

bool held_target_directory_is_the_parents(void) {
  wchar_t expected[IDENTITY_TEXT_CAPACITY];
  wchar_t *exported = env_get(TARGET_IDENTITY_VARIABLE);
  if (exported == NULL || !launcher_state.target_directory_hold.identity_known) {
    return false;
  }
  format_identity(launcher_state.target_directory_hold.identity, expected, IDENTITY_TEXT_CAPACITY);
  return wcscmp(exported, expected) == 0;
}

void create_target_directory_as(const TargetSecurityFacts &facts) {
  unsigned long error = 0;
  HANDLE directory = create_protected_directory(launcher_state.target_directory, facts, 0, &error);
  if (directory == NULL) {
    fatal_open_error(launcher_state.target_directory);
  }
  hold_directory(&launcher_state.target_directory_hold, directory);
}

void create_target_directory(void) {
  TargetSecurityFacts facts;
  read_token_facts(&facts);
  create_target_directory_as(facts);
}

unsigned long hold_existing_target_directory(void) {
  unsigned long error = 0;
  HANDLE directory = open_directory_unfollowed(launcher_state.target_directory, &error);
  if (directory != NULL) {
    hold_directory(&launcher_state.target_directory_hold, directory);
  }
  return error;
}

HANDLE held_target_directory(void) {
  return launcher_state.target_directory_hold.handle;
}

// The main thread and a console handler's thread may both get here: the exchange lets exactly
// one of them close the handle.
void release_target_directory(void) {
  HANDLE directory = InterlockedExchangePointer((PVOID volatile *)&launcher_state.target_directory_hold.handle, NULL);
  if (directory != NULL) {
    CloseHandle(directory);
  }
}
