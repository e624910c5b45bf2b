#pragma once
// Environment accessors. Names are ASCII, at most 39 characters; a longer name aborts.

// An owned copy of the variable's value, or null when it is unset, empty, or longer than
// 32767 units. The copy is never freed by the launcher. Aborts when the copy cannot be made.
wchar_t *env_get(const char *name);

// Sets the variable; processes started later inherit it. The platform result is ignored.
void env_set(const char *name, const wchar_t *value);

// Removes the variable. The platform result is ignored.
void env_unset(const char *name);
