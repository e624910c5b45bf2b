#pragma once
// The payload's layout: every constant that the packer, which writes a payload, and the
// launcher, which reads it, must agree on. Portable (no Windows header): the packer includes it
// on Linux and on Windows, and so do the tests and the fuzz model.
//
// Block layout (F is the length of the zstd frame):
//
//   | offset | length | content                                                  |
//   | 0      | 3      | header: "JEV"                                            |
//   | 3      | F      | one zstd frame whose content is the entry stream         |
//   | 3 + F  | 5      | trailer: five zero bytes                                 |
//   | 8 + F  | 8      | trailer: u64 little-endian, block size - 8               |
//
// The header tells a payload from any other bytes before a decoder is set up. The trailer's
// last field holds its own offset from the block's start, so a tool that holds only the end
// of a block can find its start; the launcher never reads the trailer.
//
// Entry stream, the frame's content: for each file its name (1 to ENTRY_NAME_MAX_UNITS
// UTF-16LE units, none zero, then one zero unit), its size (u64 little-endian) and its bytes;
// then the end marker, a single zero unit. Names are relative paths with '\' between
// components; the first entry is the main library, a name without a separator.
//
// Where the block sits in an exe is recorded in the placement record (payload_placement.h); an
// exe packed with a cache carries the cache table after the block (cache_table.h).
#include <stddef.h>
#include <stdint.h>

static const unsigned char PAYLOAD_MAGIC[3] = {0x4A, 0x45, 0x56};  // "JEV"

enum {
  PAYLOAD_HEADER_SIZE = 3,
  PAYLOAD_TRAILER_ZERO_BYTES = 5,
  PAYLOAD_TRAILER_SIZE = PAYLOAD_TRAILER_ZERO_BYTES + 8,
  // Header and trailer: a block is the frame's length plus this.
  PAYLOAD_FRAME_OVERHEAD = PAYLOAD_HEADER_SIZE + PAYLOAD_TRAILER_SIZE,
  // A name's buffer in the launcher: the longest name and its zero unit.
  ENTRY_NAME_CAPACITY = 1024,
  ENTRY_NAME_MAX_UNITS = ENTRY_NAME_CAPACITY - 1,
  ENTRY_SIZE_FIELD_BYTES = 8,
  // The launcher's decoder keeps zstd's default window limit; the packer caps its frames there.
  PAYLOAD_WINDOW_LOG_MAX = 27,
};

// The end marker: a name of no units.
static const unsigned char ENTRY_END_MARKER[2] = {0, 0};

static_assert(sizeof PAYLOAD_MAGIC == PAYLOAD_HEADER_SIZE, "the header is the magic");
static_assert(PAYLOAD_FRAME_OVERHEAD == 16, "packed exes hold header, frame and a 13-byte trailer");
