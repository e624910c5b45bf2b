#pragma once
// Parent role: this exe started again as the child, and the wait for it.
#include <windows.h>

// The launcher's own command line, as the system holds it, with argument 0 replaced by the
// module path (the child's image); everything after argument 0 is passed on unchanged, never
// split and joined again, so the child's runtime splits it exactly as this process's runtime
// did. Argument 0 ends where the runtime ends it: at the closing quote of a quoted start, else
// at the first blank or tab. Returns a static buffer, rewritten by each call. Aborts when the
// module path could not be read. A line longer than the system starts a process with (32,766
// units) ends the run with "Error, couldn't launch child" and ERROR_FILENAME_EXCED_RANGE: the
// per-run mode builds it before anything is written, so such a run leaves nothing behind.
const wchar_t *build_child_command_line(void);

// Starts the module path with command_line in a kill-on-close job (outside one when none can be
// made or assigned), suspended until it is registered as the run's child (run_end.h); it shares
// this process's console, standard handles, environment and current directory. Does not
// return once a handler has begun the run's end (the child, if made, is terminated before it
// ran). A launch that fails ends with "Error, couldn't launch child" (fatal_launch_error): a
// child that was made but cannot be resumed is terminated (INTERRUPTED_EXIT_CODE) and waited
// for first.
// Returns the child's process handle (the registration's reference).
HANDLE start_child(const wchar_t *command_line);

// Waits for the registered child without a time limit, records its status and retires it.
// Returns its exit status in all 32 bits: 1 when it cannot be read; INTERRUPTED_EXIT_CODE when
// a console handler retired it first (it waited for or terminated it).
DWORD wait_for_child(void);
