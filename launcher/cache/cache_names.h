#pragma once
// The names of the cache's folders, built and recognised here only:
//
//   <32 hex digits>                    a cache entry: the first 128 bits of the content digest
//                                      in lower-case hexadecimal, one folder per payload content
//   <32 hex>_<PID>_<RANDOM>            a cache staging folder (an unpack in progress, or one
//                                      that died) or a claimed entry on its way out: the
//                                      entry's name, "_", the making process's ID, "_", a fresh
//                                      token
//
// The per-run target directory's name is in per_run/run_names.h.
#include <stddef.h>
#include <stdint.h>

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
// ID and a fresh token, into name (capacity units); false when it does not fit. The token is
// drawn as a fresh {RANDOM} is (make_fresh_random_token, cryptographically seeded), each call
// its own, and the environment is neither read nor changed; aborts when none can be drawn.
bool compose_cache_staging_name(const wchar_t *entry_name, wchar_t *name, size_t capacity);

// The staging name form exactly; the process ID it carries into *process_id.
bool is_cache_staging_name(const wchar_t *name, uint64_t *process_id);
