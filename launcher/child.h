#pragma once
// Parent role: start this exe again as the child, wait for it, clean up.
#include "launcher/launcher_state.h"

// Returns the child's exit status in all 32 bits (1 when it cannot be read).
DWORD launch_child_and_wait(void);

// The launcher's own command line with argument 0 replaced by the module path (the child's
// image), each element quoted so that CommandLineToArgvW gives it back. Returns
// child_command_line. Aborts when the module path could not be read.
const wchar_t *build_child_command_line(void);
