// The child's hand-off to the main library.
#include "launcher/hand_off.h"

#include "common/fatal.h"
#include "launcher/target_directory.h"

typedef int(__cdecl *RunCode)(int, wchar_t **, const wchar_t *);

// Dependencies of the main library come from places this run made or the system's own, never
// the current directory, the exe's folder or PATH. The hold comes first: a directory swapped
// for a link after the check would move the load elsewhere, and nothing can be loaded from a
// link or a file.
int hand_off_to_main_library(void) {
  unsigned long refused = hold_existing_target_directory();
  if (refused != 0) {
    fatal_system_error("Error, load DLL.", refused);
  }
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
