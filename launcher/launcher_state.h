#pragma once
// The launcher's process-wide record. One instance in static storage, zero-filled at start;
// nothing in it is ever released.
#include <windows.h>

enum {
  PATH_CAPACITY = 4096,               // directory and file paths, child_image_path
  MODULE_PATH_CAPACITY = 4097,        // launcher_identity_path, launcher_module_path, launcher_directory
  ENTRY_NAME_CAPACITY = 1024,
  COMMAND_LINE_CAPACITY = 32768,
};

struct LauncherState {
  wchar_t target_directory[PATH_CAPACITY];
  wchar_t entry_name[ENTRY_NAME_CAPACITY];
  wchar_t entry_path[PATH_CAPACITY];
  wchar_t main_library_path[PATH_CAPACITY];
  // Set once by the main thread, read by the console handler's thread.
  volatile LONG extraction_started;
  wchar_t launcher_identity_path[MODULE_PATH_CAPACITY];
  wchar_t child_image_path[PATH_CAPACITY];
  wchar_t launcher_module_path[MODULE_PATH_CAPACITY];
  wchar_t launcher_directory[MODULE_PATH_CAPACITY];
  wchar_t child_command_line[COMMAND_LINE_CAPACITY];
  // Shared with the console handler's thread; see cleanup.cpp for the rule.
  HANDLE volatile child_process;
  // The target directory, held open without delete sharing; see target_directory.h.
  HANDLE volatile target_directory_handle;
  // The runtime's argument count and wide vector, kept unchanged from the start.
  int argument_count;
  wchar_t **argument_vector;
};

extern LauncherState launcher_state;

enum LauncherRole { ROLE_PARENT, ROLE_CHILD };

// The process entry routine behind wWinMain / wmain: the exit status.
int launcher_main(int argument_count, wchar_t **argument_vector);
