#pragma once
// Parent marker, role decision and hand-off to the main library.
#include "launcher/launcher_state.h"

// Child role only when OMBRIX_ONEFILE_PARENT names a live process running this very exe file
// (module_path and the marked process's image compare equal once both are resolved to their
// final path with the directory part in short form) that created this process, or created its
// creator, and so on (at most 64 levels; each link older than the process below it). Anything
// else gives the parent role: no marker, a marker that is not one whole decimal number as
// wcstol reads it, an ended process, another program, another copy of this program, a process
// that did not start this one, a module path that cannot be read. Nothing here fails.
LauncherRole decide_role(void);

// Parent role: removes the spec-value variables and sets the marker to the own process ID.
void prepare_parent_environment(void);

// Child role: opens target_directory without following a link and holds it
// (hold_existing_target_directory; a link there, or anything but a directory, ends with
// "Error, load DLL."), adds it to the library search, loads main_library_path with the search
// limited to its own directory, the added directories and the system directory, and returns
// the result of its run_code (argument count and vector unchanged, and main_library_path).
// "Error, load DLL." when it cannot be loaded, "Error, DLL entry point not found." without
// run_code. Nothing is released: the library stays loaded and the payload open while run_code
// runs.
int hand_off_to_main_library(void);
