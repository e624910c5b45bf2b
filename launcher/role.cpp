// The role decision, the parent's environment, and the child's hand-off to the main library.
#include "launcher/role.h"

#include <psapi.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "launcher/fatal.h"
#include "paths/environment.h"
#include "paths/path_normalize.h"

static const char PARENT_MARKER[] = "OMBRIX_ONEFILE_PARENT";

typedef int(__cdecl *RunCode)(int, wchar_t **, const wchar_t *);

// The marker must be a whole decimal number that fits a signed 32-bit long (wcstol's rules:
// leading white space and one sign are accepted). Anything else is no marker.
static bool parse_marker(const wchar_t *value, DWORD *process_id) {
  wchar_t *end = NULL;
  errno = 0;
  long number = wcstol(value, &end, 10);
  if (errno == ERANGE || end == value || *end != L'\0') {
    return false;
  }
  *process_id = (DWORD)number;
  return true;
}

// Both sides of the comparison go through the same normalisation: final path, then the short
// form of the directory part, so another letter case or an 8.3 directory still compares equal.
static void normalise_image_path(wchar_t *path, size_t capacity) {
  resolve_final_path(path, capacity);
  shorten_directory_part(path, capacity);
}

static void fill_launcher_identity_path(void) {
  if (launcher_state.launcher_identity_path[0] != L'\0') {
    return;
  }
  GetModuleFileNameW(NULL, launcher_state.launcher_identity_path, MODULE_PATH_CAPACITY);
  normalise_image_path(launcher_state.launcher_identity_path, MODULE_PATH_CAPACITY);
}

// Child role only when the marker names a live process running this very exe file. A stale or
// foreign marker (an ended process, another program, another copy of this program) gives the
// parent role; nothing here fails.
//
// The marked process's image path gets the same capacity as launcher_identity_path: with a
// smaller buffer a launcher at a long path could never recognise its parent, and every child
// would unpack and start a child again, without end.
LauncherRole decide_role(void) {
  wchar_t *marker = env_get(PARENT_MARKER);
  DWORD process_id = 0;
  if (marker == NULL || !parse_marker(marker, &process_id)) {
    return ROLE_PARENT;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (process == NULL) {
    return ROLE_PARENT;
  }
  static wchar_t parent_image_path[MODULE_PATH_CAPACITY];
  bool same_image = false;
  DWORD length = K32GetModuleFileNameExW(process, NULL, parent_image_path, MODULE_PATH_CAPACITY);
  if (length != 0) {
    normalise_image_path(parent_image_path, MODULE_PATH_CAPACITY);
  }
  fill_launcher_identity_path();
  if (length != 0) {
    same_image = wcscmp(parent_image_path, launcher_state.launcher_identity_path) == 0;
  }
  CloseHandle(process);
  return same_image ? ROLE_CHILD : ROLE_PARENT;
}

// The spec-value variables go so that this run draws fresh ones; the marker then names this
// process, which is how the child finds its parent and the {PID} of both roles agrees.
void prepare_parent_environment(void) {
  env_unset("OMBRIX_ONEFILE_START");
  env_unset("OMBRIX_ONEFILE_TIME_US");
  env_unset("OMBRIX_ONEFILE_RANDOM");

  char formatted[128];
  snprintf(formatted, sizeof formatted, "%ld", (long)GetCurrentProcessId());
  wchar_t marker[128];
  size_t i = 0;
  for (; formatted[i] != '\0'; i++) {
    if (mbtowc(&marker[i], &formatted[i], 1) != 1) {
      abort();
    }
  }
  marker[i] = L'\0';
  env_set(PARENT_MARKER, marker);
}

// Dependencies of the main library are found in its own directory, in the target directory and
// in the system directory, and nowhere else (in particular not in the current directory).
// Nothing is released: the library stays loaded and the reader open while run_code runs.
int hand_off_to_main_library(void) {
  AddDllDirectory(launcher_state.target_directory);
  HMODULE library = LoadLibraryExW(launcher_state.main_library_path, NULL,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == NULL) {
    fatal_system_error("Error, load DLL.", GetLastError());
  }
  RunCode run_code = (RunCode)(void *)GetProcAddress(library, "run_code");
  if (run_code == NULL) {
    fatal_message("Error, DLL entry point not found.");
  }
  return run_code(launcher_state.argument_count, launcher_state.argument_vector,
                  launcher_state.main_library_path);
}
