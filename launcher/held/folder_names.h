#pragma once
// The names of the directories the launcher makes, built and recognised here only:
//
//   onefile_<PID>_<TIME_US>_<RANDOM>   a per-run target directory, below the temporary folder:
//                                      "onefile_", the parent's process ID in decimal, "_", the
//                                      six digits of {TIME_US}, "_", the 11-character random
//                                      token of {RANDOM} (paths/path_spec.h)
//   <32 hex digits>                    a cache entry: the first 128 bits of the content digest
//                                      in lower-case hexadecimal, one folder per payload content
//   <32 hex>_<PID>_<RANDOM>            a cache staging folder (an unpack in progress, or one
//                                      that died) or a claimed entry on its way out: the
//                                      entry's name, "_", the making process's ID, "_", a fresh
//                                      token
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

enum {
  CACHE_ENTRY_NAME_LENGTH = 32,    // hex digits of the content digest's first 16 bytes
  CACHE_STAGING_NAME_LENGTH = 55,  // 32 hex, "_", at most 10 digits, "_", 11-character token
};

// The entry name of a content digest (its first 16 bytes) into name (CACHE_ENTRY_NAME_LENGTH + 1
// units).
void compose_cache_entry_name(const unsigned char *digest, wchar_t *name);

// The entry name form exactly.
bool is_cache_entry_name(const wchar_t *name);

// A staging name for the entry name's first CACHE_ENTRY_NAME_LENGTH units, with this process's
// ID and a fresh token, into name (capacity units); false when it does not fit. The token comes
// from the {RANDOM} key (cryptographically seeded), whose exported value is removed again so the
// next call draws a new one; aborts when none can be drawn.
bool compose_cache_staging_name(const wchar_t *entry_name, wchar_t *name, size_t capacity);

// The staging name form exactly; the process ID it carries into *process_id.
bool is_cache_staging_name(const wchar_t *name, uint64_t *process_id);
