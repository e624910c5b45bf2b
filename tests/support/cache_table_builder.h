#pragma once
// Builds cache tables (payload/cache_table.h) for the launcher tests, over entries of
// tests/support/payload_builder.h. The end-to-end tests use the packer's own tables.
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/payload_builder.h"

// Each entry's size and SHA-256, flagged as code where code says so for its index (none by
// default), with check and spec (UTF-16, without its terminator) as given.
Bytes cache_table(const std::vector<PayloadEntry> &entries, uint32_t check, const std::u16string &spec,
                  const std::vector<bool> &code = {});
