// The hand-off to the main library.
#include "launcher/process/hand_off.h"

#include "common/fatal.h"
#include "launcher/held/held_path.h"
#include "common/capacities.h"
#include "common/wide_buffer.h"

typedef int(__cdecl *RunCode)(int, wchar_t **, const wchar_t *);

// The main library's file, opened without following a link and without write or delete
// sharing, so it stays what was checked while it loads; null, with the reason in *error, when it
// cannot be opened or is a link.
static HANDLE hold_main_library_file(const wchar_t *path, DWORD *error) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            NULL);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return NULL;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    *error = ERROR_CANT_ACCESS_FILE;
    CloseHandle(file);
    return NULL;
  }
  return file;
}

// True when the module the system loaded is the file this process holds.
static bool loaded_from_held_file(HMODULE library, HANDLE file) {
  static wchar_t loaded_path[PATH_CAPACITY];
  FileIdentity held;
  DWORD length = GetModuleFileNameW(library, loaded_path, PATH_CAPACITY);
  return length != 0 && length < PATH_CAPACITY && read_file_identity(file, &held) &&
         path_leads_to(loaded_path, held);
}

// Dependencies of the main library come from places this run made or the system's own, never
// the current directory, the exe's folder or PATH. Every step checks the directory by
// identity, not by name: its final path must lead to it when the library is opened and once it
// is loaded (a folder above it can be renamed and replaced under a live run, as Wine allows);
// the library loaded must be the file held.
int hand_off_to_main_library(const HandOff *hand_off) {
  static wchar_t directory[PATH_CAPACITY];
  static wchar_t library[PATH_CAPACITY];
  FileIdentity identity;
  if (!read_file_identity(hand_off->directory, &identity) ||
      !read_final_path(hand_off->directory, hand_off->opened_as, directory, PATH_CAPACITY) ||
      !path_leads_to(directory, identity)) {
    fatal_load_error(ERROR_FILE_INVALID);
  }
  bounded_copy(library, PATH_CAPACITY, directory);
  bounded_append(library, PATH_CAPACITY, L"\\");
  bounded_append(library, PATH_CAPACITY, hand_off->library_name);
  AddDllDirectory(directory);
  DWORD error = 0;
  HANDLE file = hold_main_library_file(library, &error);
  if (file == NULL) {
    fatal_load_error(error);
  }
  if (!path_leads_to(directory, identity)) {
    fatal_load_error(ERROR_FILE_INVALID);
  }
  HMODULE loaded = LoadLibraryExW(library, NULL,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loaded == NULL) {
    // A policy refusal names the file: the system's text alone does not say which one.
    DWORD load_error = GetLastError();
    if (is_policy_refusal(load_error)) {
      fatal_load_refused(load_error, library);
    }
    fatal_load_error(load_error);
  }
  if (!loaded_from_held_file(loaded, file) || !path_leads_to(directory, identity)) {
    fatal_load_error(ERROR_FILE_INVALID);
  }
  RunCode run_code = (RunCode)(void *)GetProcAddress(loaded, "run_code");
  if (run_code == NULL) {
    fatal_entry_point_missing();
  }
  return run_code(hand_off->argument_count, hand_off->argument_vector, library);
}
