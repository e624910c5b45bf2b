#pragma once
// Parent role: start this exe again as the child, wait for it, clean up.
#include "launcher/launcher_state.h"

// Closes the payload, exports OMBRIX_ONEFILE_DIRECTORY and OMBRIX_ORIGINAL_ARGV0 and starts the
// child in a kill-on-close job (outside one when none can be made or assigned); the child
// shares this process's console, standard handles, environment and current directory. Then
// sweeps left-behind directories (stale_sweep.h), waits for the child without a time limit and
// runs cleanup_target. Returns the child's exit status in all 32 bits: 1 when it cannot be
// read; INTERRUPTED_EXIT_CODE when this process terminated it. A launch that fails ends with
// "Error, couldn't launch child" (fatal_system_error) and leaves the target directory in place.
// windows (NULL for none) hears of the child's start.
DWORD launch_child_and_wait(const ParentWindows *windows);

// Sets the two variables the application reads: OMBRIX_ONEFILE_DIRECTORY, the exe's directory
// (the module path's directory part in short form; empty without a module path), and
// OMBRIX_ORIGINAL_ARGV0, argument 0 as this process got it (empty without one).
void export_application_variables(void);

// The launcher's own command line, as the system holds it, with argument 0 replaced by the
// module path (the child's image); everything after argument 0 is passed on unchanged, never
// split and joined again, so the child's runtime splits it exactly as this process's runtime
// did. Argument 0 ends where the runtime ends it: at the closing quote of a quoted start, else
// at the first blank or tab. Returns child_command_line. Aborts when the module path could not
// be read. A line longer than the system starts a process with (32,766 units) ends the run with
// "Error, couldn't launch child" and ERROR_FILENAME_EXCED_RANGE: launcher_main builds it before
// anything is written, so such a run leaves nothing behind.
const wchar_t *build_child_command_line(void);
