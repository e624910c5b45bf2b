#pragma once
// The verified cache, packer side: the cache folder spec an exe may carry, and the cache table
// (payload/cache_table.h) written after the payload block.
#include <cstdint>
#include <string>
#include <vector>

#include "packer/tree/app_tree.h"
#include "packer/payload/payload_writer.h"

namespace ombrix {

enum class CacheCheck { full, light };

// The folder below which the launcher keeps one entry per payload content:
// {CACHE_DIR}\Ombrix\APP_NAME (the user's local application data folder).
std::string default_cache_spec(const std::string &app_name);

// Why spec cannot be a cache folder spec, or an empty string when it can. The spec must start
// with {CACHE_DIR}, {HOME} or {TEMP} and a backslash, then names Windows can hold separated
// by single backslashes ("." and ".." are no names), at most 512 UTF-16 units in all. Refused
// with their own reasons: {PROGRAM}, {PROGRAM_BASE} and {PROGRAM_DIR} (taken from argument 0,
// which whoever starts the exe chooses: an elevated exe would trust a folder of theirs), {PID},
// {TIME}, {TIME_US} and {RANDOM} (a new value every run: no later start would find the entry),
// any other key, and braces that do not pair. Key names compare without regard to ASCII case,
// as the launcher's expansion does.
std::string cache_spec_problem(const std::string &spec);

// The name of the cache entry, below the cache folder, that the launcher unpacks a payload to:
// the first 16 bytes of the table's content digest (CACHE_DIGEST_SIZE bytes) in lower-case
// hexadecimal, as launcher/cache/cache_names.h has it.
std::string cache_entry_name(const unsigned char *content_digest);

// The table's bytes for files (payload order) with the checks write_payload found for them.
// spec must be one that cache_spec_problem accepts.
std::string cache_table_bytes(const std::vector<AppFile> &files, const std::vector<FileCheck> &checks,
                              CacheCheck check, const std::string &spec);

}  // namespace ombrix
