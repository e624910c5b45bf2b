// The environment handed on to the child and to the application.
#include "launcher/process/application_environment.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/variables.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "paths/environment.h"
#include "paths/path_normalize.h"
#include "common/wide_buffer.h"

void remove_spec_values(void) {
  env_unset(START_VARIABLE);
  env_unset(TIME_US_VARIABLE);
  env_unset(RANDOM_VARIABLE);
}

// The spec-value variables go so that this run draws fresh ones; the marker then names this
// process, which is how the child finds its parent and the {PID} of both roles agrees, and the
// child mark repeats it.
void prepare_parent_environment(void) {
  remove_spec_values();

  char formatted[128];
  snprintf(formatted, sizeof formatted, "%ld", (long)GetCurrentProcessId());
  wchar_t marker[128];
  size_t i = 0;
  for (; formatted[i] != '\0'; i++) {
    if (mbtowc(&marker[i], &formatted[i], 1) != 1) {
      abort_on_platform_failure();
    }
  }
  marker[i] = L'\0';
  env_set(PARENT_MARKER_VARIABLE, marker);
  env_set(CHILD_MARK_VARIABLE, marker);
}

// The value of OMBRIX_ONEFILE_DIRECTORY: the module path with its directory part in short form,
// cut at the last backslash, so it never holds the file name. Without a module path it is
// empty and the launch goes on.
static const wchar_t *exported_directory(void) {
  static wchar_t directory[MODULE_PATH_CAPACITY];
  bounded_copy(directory, MODULE_PATH_CAPACITY, own_module_path());
  shorten_directory_part(directory, MODULE_PATH_CAPACITY);
  wchar_t *last_separator = wcsrchr(directory, L'\\');
  if (last_separator != NULL) {
    *last_separator = L'\0';
  }
  return directory;
}

void export_application_variables(const wchar_t *argument0) {
  env_set(EXE_DIRECTORY_VARIABLE, exported_directory());
  env_set(ORIGINAL_ARGV0_VARIABLE, argument0 != NULL ? argument0 : L"");
}


void prepare_application_environment(const wchar_t *argument0) {
  export_application_variables(argument0);
  env_unset(PARENT_MARKER_VARIABLE);
  remove_spec_values();
}
