#pragma once
// The cache table: what an exe packed with a cache carries after its payload block
// (payload_format.h), in the same .payload section (so an Authenticode signature covers it),
// found through the placement record (payload_placement.h). It lists every payload entry in
// payload order with its size and SHA-256, so the launcher can check a cache entry without
// decoding the payload.
//
// Layout (little-endian, no padding; 8-byte aligned start):
//
//   | offset | length    | content                                                         |
//   | 0      | 8         | magic "OmbrCch1"                                                |
//   | 8      | 4         | check: 0 full (every file by digest), 1 light (code files only) |
//   | 12     | 4         | entry count (at least 1; the first is the main library)         |
//   | 16     | 4         | spec units: the cache folder spec's UTF-16 units, terminator in |
//   | 20     | 4         | entry bytes: the length of the entry records                    |
//   | 24     | 32        | content digest: SHA-256 of the entry records                    |
//   | 56     | 2 x units | the cache folder spec, UTF-16LE, zero-terminated                |
//   | ...    | entry     | the entry records, one after another:                           |
//   |        |   8       |   size                                                          |
//   |        |   32      |   SHA-256 of the content                                        |
//   |        |   4       |   flags: bit 0 a code file (checked by digest in light mode too) |
//   |        |   4       |   name units n (1 to 1023), no terminator                       |
//   |        |   2 x n   |   the payload name, UTF-16LE, as the entry stream has it        |
//
// Portable (no Windows header): the packer writes the layout, the launcher reads it, host tests
// check both against each other.
#include <stddef.h>
#include <stdint.h>

#include "payload/payload_format.h"

enum {
  CACHE_TABLE_HEADER_SIZE = 56,
  CACHE_DIGEST_SIZE = 32,
  CACHE_RECORD_FIXED_SIZE = 48,   // size, digest, flags, name units
  CACHE_NAME_UNIT_LIMIT = ENTRY_NAME_MAX_UNITS,
  CACHE_SPEC_UNIT_LIMIT = 1024,   // terminator included
  CACHE_ENTRY_COUNT_LIMIT = 4000000,
  CACHE_CHECK_FULL = 0,
  CACHE_CHECK_LIGHT = 1,
  CACHE_ENTRY_CODE = 1,
};

#define OMBRIX_CACHE_TABLE_MAGIC {'O', 'm', 'b', 'r', 'C', 'c', 'h', '1'}

struct CacheTable {
  uint32_t check;
  uint32_t entry_count;
  const unsigned char *digest;   // CACHE_DIGEST_SIZE bytes
  const unsigned char *spec;     // spec_units UTF-16LE units, the last one zero
  uint32_t spec_units;
  const unsigned char *records;  // record_bytes bytes
  uint32_t record_bytes;
};

struct CacheRecord {
  uint64_t size;
  const unsigned char *digest;   // CACHE_DIGEST_SIZE bytes
  uint32_t flags;
  uint32_t name_units;
  const unsigned char *name;     // name_units UTF-16LE units, no terminator
};

// True when bytes (size of them) hold a whole, well-formed table: the magic, a known check, a
// terminated spec within its limit, entry_count records that fill exactly record_bytes, each
// with a name of 1 to CACHE_NAME_UNIT_LIMIT units and no zero unit, and a content digest that
// matches the records. Fills table then; nothing is read outside bytes.
bool parse_cache_table(const unsigned char *bytes, uint64_t size, CacheTable *table);

// The record at *offset (from table->records) into record, *offset moved past it. Only for a
// table that parse_cache_table accepted, and offsets it gave; false after the last record.
bool next_cache_record(const CacheTable *table, uint32_t *offset, CacheRecord *record);

// UTF-16 unit i of a name or spec.
inline uint16_t cache_unit(const unsigned char *units, uint32_t i) {
  return (uint16_t)(units[2 * i] | (units[2 * i + 1] << 8));
}

// The table the packer placed in this exe (defined beside open_payload), with its size, or null
// when the exe was packed without a cache.
const unsigned char *placed_cache_table(uint32_t *size);
