#pragma once
// The exe's own module path, read once at the start.
#include <stddef.h>

// Reads the own module's file name (GetModuleFileNameW) into static storage. A failed call, or
// a name of PATH_CAPACITY units or more, leaves it empty: a name is never used cut. Nothing
// here fails: each use decides what an empty path means (no child role, no child to start).
void read_module_path(void);

// The path read_module_path read; empty before it ran or when it could not be read.
const wchar_t *own_module_path(void);
