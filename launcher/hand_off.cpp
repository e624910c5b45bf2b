// The child's hand-off to the main library.
#include "launcher/hand_off.h"

#include "common/fatal.h"
#include "launcher/target_directory.h"
#include "launcher/tree_delete.h"
#include "paths/wide_buffer.h"

typedef int(__cdecl *RunCode)(int, wchar_t **, const wchar_t *);

// The main library's file, opened without following a link and without write or delete
// sharing, so it stays what was checked while it loads; null, with the reason in *error, when it
// cannot be opened or is a link.
static HANDLE hold_main_library_file(DWORD *error) {
  HANDLE file = CreateFileW(launcher_state.main_library_path, GENERIC_READ, FILE_SHARE_READ, NULL,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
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

// From here on the held directory is named by its own final path (held_target_final_path), and
// the main library below it: the directory added to the search, the library's path and the
// library_path the application gets run through no link, so one on the way that is pointed
// elsewhere while the application runs redirects none of its later loads or reads.
static void name_held_directory_by_final_path(void) {
  static wchar_t final_directory[PATH_CAPACITY];
  static wchar_t library[PATH_CAPACITY];
  size_t directory_length = wide_length(launcher_state.target_directory);
  if (!held_target_final_path(final_directory, PATH_CAPACITY) ||
      wcsncmp(launcher_state.main_library_path, launcher_state.target_directory, directory_length) != 0 ||
      launcher_state.main_library_path[directory_length] != L'\\') {
    fatal_system_error("Error, load DLL.", ERROR_FILE_INVALID);
  }
  bounded_copy(library, PATH_CAPACITY, final_directory);
  bounded_append(library, PATH_CAPACITY, launcher_state.main_library_path + directory_length);
  bounded_copy(launcher_state.target_directory, PATH_CAPACITY, final_directory);
  bounded_copy(launcher_state.main_library_path, PATH_CAPACITY, library);
}

// Dependencies of the main library come from places this run made or the system's own, never
// the current directory, the exe's folder or PATH. The hold comes first: a directory swapped
// for a link after the check would move the load elsewhere, and nothing can be loaded from a
// link or a file. Then every step checks the directory by identity, not by name: the one held
// must be the parent's, and still be where its name leads when the library is opened and once
// it is loaded (a folder above it can be renamed and replaced under a live run, as Wine allows);
// the library loaded must be the file held.
int hand_off_to_main_library(void) {
  unsigned long refused = hold_existing_target_directory();
  if (refused != 0) {
    fatal_system_error("Error, load DLL.", refused);
  }
  if (!held_target_directory_is_the_parents()) {
    fatal_system_error("Error, load DLL.", ERROR_FILE_INVALID);
  }
  name_held_directory_by_final_path();
  AddDllDirectory(launcher_state.target_directory);
  DWORD error = 0;
  HANDLE file = hold_main_library_file(&error);
  if (file == NULL) {
    fatal_system_error("Error, load DLL.", error);
  }
  if (!held_target_directory_is_at_its_path()) {
    fatal_system_error("Error, load DLL.", ERROR_FILE_INVALID);
  }
  HMODULE library = LoadLibraryExW(launcher_state.main_library_path, NULL,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == NULL) {
    // A policy refusal names the file: the system's text alone does not say which one.
    DWORD load_error = GetLastError();
    if (is_policy_refusal(load_error)) {
      fatal_policy_refusal("Error, load DLL.", load_error, launcher_state.main_library_path);
    }
    fatal_system_error("Error, load DLL.", load_error);
  }
  if (!loaded_from_held_file(library, file) || !held_target_directory_is_at_its_path()) {
    fatal_system_error("Error, load DLL.", ERROR_FILE_INVALID);
  }
  RunCode run_code = (RunCode)(void *)GetProcAddress(library, "run_code");
  if (run_code == NULL) {
    fatal_message("Error, DLL entry point not found.");
  }
  return run_code(launcher_state.argument_count, launcher_state.argument_vector,
                  launcher_state.main_library_path);
}
