// launcher_main: the run in its fixed order, in both roles.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "launcher/cache.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/extraction.h"
#include "launcher/launcher_state.h"
#include "launcher/parent_windows_hooks.h"
#include "launcher/role.h"
#include "launcher/stale_sweep.h"
#include "launcher/target_directory_name.h"
#include "paths/path_spec.h"
#include "payload/payload_reader.h"

// Both roles expand the same spec to the same directory: the parent draws and exports fresh
// values, the child reads them back from the environment it inherited.
static void compute_target_directory(void) {
  if (!expand_path_spec(launcher_state.target_directory, TARGET_DIRECTORY_SPEC, PATH_CAPACITY)) {
    fatal_spec_error(TARGET_DIRECTORY_SPEC);
  }
  make_target_directory_absolute();
}

// The search order of every later load, the application's included: the system directory and
// the directories added with AddDllDirectory (the child adds the target directory), never the
// exe's own folder, the current directory or PATH, which code with lower rights may write.
// Without it no load could be trusted, so a failure aborts.
static void restrict_library_search(void) {
  SetDllDirectoryW(L"");
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS)) {
    abort_on_platform_failure();
  }
}

// Order matters: the library search is restricted before anything is loaded, the role is
// decided (and the cache tried) and the parent's environment prepared before the spec is expanded, and the console
// handler is in place before anything is written to disk. Nothing is written before
// extraction_started is set. The parent's window thread (GUI image) starts just before the
// unpack, whose progress window's delay counts from there.
int launcher_main(int argument_count, wchar_t **argument_vector, const ParentWindows *windows) {
  launcher_state.argument_count = argument_count;
  launcher_state.argument_vector = argument_vector;
  read_module_path();
  restrict_library_search();

  LauncherRole role = decide_role();
  if (role == ROLE_PARENT) {
    // An exe packed with a cache runs from it in this process when it can, per run otherwise.
    int status = 0;
    if (run_from_cache(windows, &status)) {
      if (windows != NULL) {
        windows->end();
      }
      return status;
    }
    prepare_parent_environment();
    // A line the child cannot be started with ends the run here, before anything is written.
    build_child_command_line();
  }
  compute_target_directory();
  if (role == ROLE_PARENT && !SetConsoleCtrlHandler(on_console_event, TRUE)) {
    fatal_message("Error, failed to register signal handler.");
  }
  open_payload();
  if (role == ROLE_PARENT && windows != NULL) {
    windows->start(payload_stream_size(), true);
  }
  InterlockedExchange(&launcher_state.extraction_started, 1);
  if (role == ROLE_PARENT) {
    // A start whose unpack fails leaves its own directory (a fatal path cleans nothing up) but
    // still recovers what earlier starts left: the next one removes this one's.
    set_fatal_epilogue(sweep_stale_directories);
  }

  int result = run_extraction(role);
  if (role == ROLE_CHILD) {
    return result;
  }
  if (windows != NULL) {
    windows->unpack_finished();
  }
  DWORD status = launch_child_and_wait(windows);
  if (windows != NULL) {
    windows->end();
  }
  return (int)status;
}
