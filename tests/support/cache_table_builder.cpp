/*
 * Serialises a cache table in memory. The records come first, because the header carries their
 * byte count and SHA-256; then magic, header, spec and records are joined in that order, with
 * integers little-endian.
 */
#include "tests/support/cache_table_builder.h"

#include "common/sha256.h"
#include "payload/cache_table.h"

// Lowest byte first, dropping what does not fit: 0x0102 in 2 bytes gives 02 01.
static void put_le(Bytes &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

Bytes cache_table(const std::vector<PayloadEntry> &entries, uint32_t check, const std::u16string &spec,
                  const std::vector<bool> &code) {
  Bytes records;
  for (size_t i = 0; i < entries.size(); i++) {
    put_le(records, entries[i].content.size(), 8);
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(entries[i].content.data(), entries[i].content.size(), digest);
    records.insert(records.end(), digest, digest + SHA256_DIGEST_SIZE);
    // An index past the end of code means not code, so the default empty vector flags nothing.
    put_le(records, i < code.size() && code[i] ? CACHE_ENTRY_CODE : 0, 4);
    put_le(records, entries[i].name.size(), 4);
    for (char16_t unit : entries[i].name) put_le(records, unit, 2);
  }
  static const unsigned char magic[8] = OMBRIX_CACHE_TABLE_MAGIC;
  Bytes table(magic, magic + sizeof magic);
  put_le(table, check, 4);
  put_le(table, entries.size(), 4);
  // Counts the terminator appended below: a spec of 3 units stores 4.
  put_le(table, spec.size() + 1, 4);
  put_le(table, records.size(), 4);
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(records.data(), records.size(), digest);
  table.insert(table.end(), digest, digest + SHA256_DIGEST_SIZE);
  for (char16_t unit : spec) put_le(table, unit, 2);
  put_le(table, 0, 2);
  table.insert(table.end(), records.begin(), records.end());
  return table;
}
