// launcher_main: the run in its fixed order.
#include "launcher/launcher_main.h"

#include <windows.h>

#include "common/abort.h"
#include "launcher/cache/cache.h"
#include "launcher/per_run/per_run.h"
#include "launcher/process/own_module.h"
#include "launcher/process/role.h"

// The search order of every later load, the application's included: the system directory and
// the directories added with AddDllDirectory (the hand-off adds the directory it loads from),
// never the exe's own folder, the current directory or PATH, which code with lower rights may
// write. Without it no load could be trusted, so a failure aborts.
static void restrict_library_search(void) {
  SetDllDirectoryW(L"");
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS)) {
    abort_on_platform_failure();
  }
}

// The library search is restricted before anything is loaded. An exe packed with a cache runs
// from it in this process when it can, per run otherwise.
int launcher_main(int argument_count, wchar_t **argument_vector, const ParentWindows *windows) {
  read_module_path();
  restrict_library_search();
  if (decide_role() == ROLE_CHILD) {
    return run_child(argument_count, argument_vector);
  }
  int status = 0;
  if (run_from_cache(argument_count, argument_vector, windows, &status)) {
    return status;
  }
  return run_per_run(argument_count, argument_vector, windows);
}
