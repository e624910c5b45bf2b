#pragma once
// Where the payload block (payload_format.h) sits in a packed exe. The launcher image holds one PayloadPlacement in
// its read-only data, all zero but for its signature; ombrix-pack finds it by the
// signature (exactly one occurrence in the image) and fills in the payload section's
// relative virtual address and the payload block's length. The launcher adds the RVA to its
// own image base, so the record needs no base relocation.
//
// Layout (32 bytes, little-endian): signature[16], payload_rva u32, reserved u32 (zero),
// payload_size u64.
#include <stdint.h>

struct PayloadPlacement {
  unsigned char signature[16];
  uint32_t payload_rva;
  uint32_t reserved;
  uint64_t payload_size;
};

#define OMBRIX_PLACEMENT_SIGNATURE \
  {'O', 'm', 'b', 'r', 'i', 'x', 'P', 'a', 'y', 'l', 'o', 'a', 'd', 'A', 't', 0x1A}

static_assert(sizeof(PayloadPlacement) == 32, "the packer patches a 32-byte record");
