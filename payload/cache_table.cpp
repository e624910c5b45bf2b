// Reading the cache table: every length is checked against the bytes before it is used.
#include "payload/cache_table.h"

#include <string.h>

#include "common/sha256.h"

// Checks a cache table held in memory, then hands out its records one at a time without copying
// them. parse_cache_table must succeed first: next_cache_record decodes through the same
// read_record but repeats none of the length checks. The pointers in CacheTable and CacheRecord
// lead into the caller's bytes, which must stay in place while either is in use.
static uint32_t load32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t load64(const unsigned char *p) {
  return (uint64_t)load32(p) | (uint64_t)load32(p + 4) << 32;
}

static void read_record(const unsigned char *at, CacheRecord *record) {
  record->size = load64(at);
  record->digest = at + 8;
  record->flags = load32(at + 40);
  record->name_units = load32(at + 44);
  record->name = at + CACHE_RECORD_FIXED_SIZE;
}

bool parse_cache_table(const unsigned char *bytes, uint64_t size, CacheTable *table) {
  static const unsigned char magic[8] = OMBRIX_CACHE_TABLE_MAGIC;
  if (bytes == NULL || size < CACHE_TABLE_HEADER_SIZE || memcmp(bytes, magic, sizeof magic) != 0) {
    return false;
  }
  uint32_t check = load32(bytes + 8);
  uint32_t entry_count = load32(bytes + 12);
  uint32_t spec_units = load32(bytes + 16);
  uint32_t record_bytes = load32(bytes + 20);
  if ((check != CACHE_CHECK_FULL && check != CACHE_CHECK_LIGHT) || entry_count == 0 ||
      entry_count > CACHE_ENTRY_COUNT_LIMIT || spec_units < 2 || spec_units > CACHE_SPEC_UNIT_LIMIT) {
    return false;
  }
  const unsigned char *spec = bytes + CACHE_TABLE_HEADER_SIZE;
  uint64_t spec_end = CACHE_TABLE_HEADER_SIZE + 2 * (uint64_t)spec_units;
  // With 2 spec units and one record whose name has 1 unit, spec_end is 56 + 4 = 60 and
  // record_bytes is 48 + 2 = 50, so size must be 110.
  if (spec_end + record_bytes != size) {
    return false;
  }
  for (uint32_t i = 0; i < spec_units; i++) {
    // The two sides differ for a zero before the last unit and for a last unit that is not zero.
    if ((cache_unit(spec, i) == 0) != (i == spec_units - 1)) {
      return false;
    }
  }
  const unsigned char *records = bytes + spec_end;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < entry_count; i++) {
    // The name check below bounds each advance, so offset never passes record_bytes and this
    // unsigned subtraction cannot wrap. It must precede read_record, which loads the fixed fields
    // unchecked.
    if (record_bytes - offset < CACHE_RECORD_FIXED_SIZE) {
      return false;
    }
    CacheRecord record;
    read_record(records + offset, &record);
    if (record.name_units == 0 || record.name_units > CACHE_NAME_UNIT_LIMIT ||
        record_bytes - offset - CACHE_RECORD_FIXED_SIZE < 2 * (uint64_t)record.name_units) {
      return false;
    }
    for (uint32_t u = 0; u < record.name_units; u++) {
      if (cache_unit(record.name, u) == 0) {
        return false;
      }
    }
    offset += CACHE_RECORD_FIXED_SIZE + 2 * (uint64_t)record.name_units;
  }
  // Bytes left after entry_count records mean that the count and the length disagree.
  if (offset != record_bytes) {
    return false;
  }
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(records, record_bytes, digest);
  if (memcmp(digest, bytes + 24, SHA256_DIGEST_SIZE) != 0) {
    return false;
  }
  // Written only after every check has passed, so a false result leaves table untouched.
  table->check = check;
  table->entry_count = entry_count;
  table->digest = bytes + 24;
  table->spec = spec;
  table->spec_units = spec_units;
  table->records = records;
  table->record_bytes = record_bytes;
  return true;
}

// A walk starts with *offset at 0.
bool next_cache_record(const CacheTable *table, uint32_t *offset, CacheRecord *record) {
  if (*offset >= table->record_bytes) {
    return false;
  }
  read_record(table->records + *offset, record);
  *offset += CACHE_RECORD_FIXED_SIZE + 2 * record->name_units;
  return true;
}
