#pragma once
// The child's hand-off to the application: the main library, loaded from the held target
// directory, and its run_code.
#include "launcher/launcher_state.h"

// Child role: opens target_directory without following a link and holds it
// (hold_existing_target_directory; a link there, or anything but a directory, ends with
// "Error, load DLL."); the held directory must be the one the parent exported
// (held_target_directory_is_the_parents). Adds it to the library search, holds the main
// library's file (no link, no write or delete sharing), loads main_library_path with the search
// limited to its own directory, the added directories and the system directory, and returns
// the result of its run_code (argument count and vector unchanged, and main_library_path).
// "Error, load DLL." when it cannot be loaded, and with ERROR_FILE_INVALID when the held
// directory is not the parent's or not where its name leads, before or after the load, or the
// module loaded is not the file held; "Error, DLL entry point not found." without
// run_code. Nothing is released: the library stays loaded and the payload open while run_code
// runs.
int hand_off_to_main_library(void);
