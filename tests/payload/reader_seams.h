#pragma once
// Link-time seams around the reader's calls into zstd and malloc (see CMakeLists.txt: the
// linker sends every call of these functions through the wrappers in reader_seams.cpp).
#include <stddef.h>

struct ReaderSeams {
  // Decode calls made since the last reset.
  long decode_calls;
  // Decode calls whose output buffer was not (decode buffer, 131072, 0) on entry.
  long decode_calls_not_from_start;
  // When set, the first malloc after it fails (returns NULL) and clears the flag.
  bool fail_next_malloc;
  // When set, ZSTD_createDCtx returns NULL.
  bool fail_create_context;
  // While set, malloc and ZSTD_createDCtx calls are counted in allocations_seen.
  bool watch_allocation;
  long allocations_seen;
};

extern ReaderSeams reader_seams;

void reset_reader_seams();
