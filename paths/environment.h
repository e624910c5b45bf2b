#pragma once
// Environment accessors. Names are ASCII, at most 39 characters; a longer name aborts.

// An owned copy of the variable's value, or null when it is unset, empty, or longer than
// 32767 units. The copy is never freed by the launcher. Aborts when the copy cannot be made.
wchar_t *env_get(const char *name);

// Sets the variable in the process environment block and in the C runtime's copies of it
// (msvcrt.dll's, which getenv and _wgetenv read in this process); processes started later
// inherit it. An empty value is set in the block and removes the variable from the runtime's
// copies. The platform results are ignored.
void env_set(const char *name, const wchar_t *value);

// Removes the variable from the block and from the C runtime's copies. The platform results are
// ignored.
void env_unset(const char *name);
