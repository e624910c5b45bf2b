#pragma once
// The child's hand-off to the application: the main library, loaded from the held target
// directory, and its run_code.
#include "launcher/launcher_state.h"

// Child role: opens target_directory without following a link and holds it
// (hold_existing_target_directory; a link there, or anything but a directory, ends with
// "Error, load DLL."), adds it to the library search, loads main_library_path with the search
// limited to its own directory, the added directories and the system directory, and returns
// the result of its run_code (argument count and vector unchanged, and main_library_path).
// "Error, load DLL." when it cannot be loaded, "Error, DLL entry point not found." without
// run_code. Nothing is released: the library stays loaded and the payload open while run_code
// runs.
int hand_off_to_main_library(void);
