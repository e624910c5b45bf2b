#pragma once
// The extraction run: walks the payload entries and, in the parent role, writes each one below
// target_directory.
#include "launcher/launcher_state.h"

// Parent role: returns after the end marker with every entry written. Child role: returns the
// result of run_code from the first entry's library (never reaches the end marker).
// The caller has opened the payload.
int run_extraction(LauncherRole role);

// True when the directory exists afterwards or counts as existing.
bool ensure_directory(const wchar_t *directory);

// Creates the missing directories above file_path; true on success.
bool ensure_parent_directories(const wchar_t *file_path);

// Rewrites target_directory in place to its absolute form; aborts when there is none.
void make_target_directory_absolute(void);
