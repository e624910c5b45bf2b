#pragma once
// The per-run target directory's name, built and recognised here only:
//
//   onefile_<PID>_<TIME_US>_<RANDOM>   below the temporary folder: "onefile_", the parent's
//                                      process ID in decimal, "_", the six digits of {TIME_US},
//                                      "_", the 11-character random token of {RANDOM}
//                                      (paths/path_spec.h)
//
// The cache's names are in cache/cache_names.h.
#include <stddef.h>
#include <stdint.h>

// What every run expands to its target directory: the parent draws and exports fresh values,
// the child reads them back, so both arrive at the same directory.
extern const wchar_t TARGET_DIRECTORY_SPEC[];

// Matches every name of the form, and more, in a directory listing ("onefile_*").
extern const wchar_t TARGET_DIRECTORY_SEARCH_PATTERN[];

// The name form exactly: "onefile_", 1 to 10 digits, "_", 6 digits, "_", 11 characters of the
// random token's alphabet, nothing more.
bool is_target_directory_name(const wchar_t *name);

// The process ID that a name of the form carries. 64 bits: ten digits may exceed any 32-bit ID,
// and such a name names no process.
uint64_t target_directory_process_id(const wchar_t *name);

// The name with process_id in place of the ID it carries, into claimed (capacity units); false
// when name is not of the form or the result does not fit.
bool compose_claimed_name(const wchar_t *name, uint32_t process_id, wchar_t *claimed, size_t capacity);
