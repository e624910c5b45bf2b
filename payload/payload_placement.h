#pragma once
// Where the payload block (payload_format.h) sits in a packed exe. The launcher image holds one
// PayloadPlacement in its read-only data, all zero but for its signature; ombrix-pack finds it by the
// signature (exactly one occurrence in the image) and fills in the payload section's
// relative virtual address, the payload block's length, the options chosen at pack time and,
// with a cache, where the cache table (payload/cache_table.h) lies. The launcher adds the RVAs
// to its own image base, so the record needs no base relocation.
//
// Layout (40 bytes, little-endian): signature[16], payload_rva u32, options u32,
// payload_size u64, cache_table_rva u32, cache_table_size u32.
#include <stdint.h>

struct PayloadPlacement {
  unsigned char signature[16];
  uint32_t payload_rva;
  uint32_t options;
  uint64_t payload_size;
  uint32_t cache_table_rva;
  uint32_t cache_table_size;
};

// options: the exe runs from the verified cache (the cache table is then present).
#define OMBRIX_OPTION_CACHE 0x1u
// options: the GUI exe shows no progress window while it unpacks (ombrix-pack --no-progress-window).
#define OMBRIX_OPTION_NO_PROGRESS_WINDOW 0x2u
// options, bits 8 to 12: the zstd level the payload was packed at (1 to 22), for inspection
// only (ombrix-pack --list); 0 in an exe packed before it was recorded. The launcher ignores it.
#define OMBRIX_OPTION_LEVEL_SHIFT 8
#define OMBRIX_OPTION_LEVEL_MASK 0x1F00u

#define OMBRIX_PLACEMENT_SIGNATURE \
  {'O', 'm', 'b', 'r', 'i', 'x', 'P', 'a', 'y', 'l', 'o', 'a', 'd', 'A', 't', 0x1A}

static_assert(sizeof(PayloadPlacement) == 40, "the packer patches a 40-byte record");
