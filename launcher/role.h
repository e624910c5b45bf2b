#pragma once
// Parent marker, role decision and hand-off to the main library.
#include "launcher/launcher_state.h"

// Child role only when OMBRIX_ONEFILE_PARENT names a live process running this very exe.
LauncherRole decide_role(void);

// Parent role: removes the spec-value variables and sets the marker to the own process ID.
void prepare_parent_environment(void);

// Child role: loads main_library_path and returns the result of its run_code.
int hand_off_to_main_library(void);
