#pragma once
// Exes with payloads the packer would never write: entries in any order and with any names,
// damaged headers and frames. They go through the packer's own exe writer, so everything but
// the payload is what a user gets.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::e2e {

struct RawEntry {
  std::u16string name;  // as it goes on the wire: backslash-separated, not checked
  std::string content;
};

// tests/support/payload_builder.h for the end-to-end tests' byte strings.
// The entry stream for entries, with the end marker unless end_marker is false.
std::string entry_stream(const std::vector<RawEntry> &entries, bool end_marker = true);

// A payload block (payload/payload_format.h) with one zstd frame of stream (content checksum
// and size on, window log 27).
std::string payload_block(const std::string &stream, int level = 3);

// Writes block into a launcher exe at output, as ombrix-pack writes its own blocks.
void link_crafted_exe(const std::string &block, const std::filesystem::path &output,
                      bool console = false);

// Offset of the payload block inside an exe's bytes (found by its header and trailer), or
// std::string::npos.
std::size_t find_payload_block(const std::string &exe);

// The payload block's size at that offset (from its trailer).
std::uint64_t payload_block_size(const std::string &exe, std::size_t offset);

}  // namespace ombrix::e2e
