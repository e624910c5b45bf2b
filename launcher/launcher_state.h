#pragma once
// The launcher's process-wide record. One instance in static storage, zero-filled at start;
// nothing in it is ever released.
#include <windows.h>

#include "launcher/tree_delete.h"
#include "payload/payload_format.h"

enum {
  PATH_CAPACITY = 4096,               // directory and file paths, the child's image path
  MODULE_PATH_CAPACITY = 4097,        // module_path and the forms derived from it
  COMMAND_LINE_CAPACITY = 32768,
};

struct LauncherState {
  wchar_t target_directory[PATH_CAPACITY];
  wchar_t entry_name[ENTRY_NAME_CAPACITY];
  wchar_t entry_path[PATH_CAPACITY];
  wchar_t main_library_path[PATH_CAPACITY];
  // Set once by the main thread, read by the console handler's thread.
  volatile LONG extraction_started;
  // The exe's own module file name as the system reports it, read once at the start
  // (read_module_path); empty when it cannot be read. Each phase derives the form it needs.
  wchar_t module_path[MODULE_PATH_CAPACITY];
  wchar_t child_command_line[COMMAND_LINE_CAPACITY];
  // Shared with the console handler's thread; see cleanup.h for the rule.
  HANDLE volatile child_process;
  // The child's exit status once the main thread has read it (ended_child_status_known set),
  // before it retires the handle: a console handler that comes later ends with the same.
  volatile DWORD ended_child_status;
  volatile LONG ended_child_status_known;
  // A console handler (or the session window) took on the end of a run without a registered
  // child, and the main thread stopped for it; see cleanup.h.
  volatile LONG run_ending;
  volatile LONG main_thread_stopped;
  // The target directory, held open without delete sharing; see target_directory.h.
  HANDLE volatile target_directory_handle;
  // Its identity, read when the hold is taken and kept after it is let go: the clean-up finds
  // the directory by it. Valid once target_directory_identity_known is set.
  FileIdentity target_directory_identity;
  volatile LONG target_directory_identity_known;
  // The runtime's argument count and wide vector, from the start; a run from the cache puts
  // module_path in argument 0 before the hand-off (as a per-run child's command line has it).
  int argument_count;
  wchar_t **argument_vector;
};

extern LauncherState launcher_state;

enum LauncherRole { ROLE_PARENT, ROLE_CHILD };

// Fills module_path with GetModuleFileNameW for the own module. A failed call, or a name of
// PATH_CAPACITY units or more, leaves it empty: a name is never used cut. Nothing here fails:
// each use decides what an empty path means (no child role, no child to start).
void read_module_path(void);

struct ParentWindows;

// The process entry routine behind wWinMain / wmain: the exit status. windows: the image's
// parent windows (parent_windows_hooks.h), NULL for none.
int launcher_main(int argument_count, wchar_t **argument_vector, const ParentWindows *windows);
