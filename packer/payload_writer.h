#pragma once
// Writes the payload block that the launcher reads from its read-only data:
//
//   | offset | length | content                                               |
//   | 0      | 3      | "JEV"                                                 |
//   | 3      | F      | one zstd frame holding the entry stream               |
//   | 3 + F  | 5      | zero bytes                                            |
//   | 8 + F  | 8      | u64 little-endian: block size - 8 (= F + 8)           |
//
// Entry stream: for each file its name (UTF-16LE units, then one zero unit), its size (u64
// little-endian) and its bytes; then a single zero unit as the end marker.
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "packer/app_tree.h"

namespace ombrix {

// Chosen from measurements on a tree of Windows DLLs and Python sources (build/LEVELS.md).
inline constexpr int default_level = 19;
// The launcher's decoder accepts windows up to 2^27 bytes.
inline constexpr int max_window_log = 27;

// Counted in bytes of the entry stream that the compressor has consumed; a file counts as
// done once the compressor has consumed all of its content.
struct PackProgress {
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::size_t files_done = 0, files_total = 0;
};

struct PayloadOptions {
  int level = default_level;
  // The compressor stops with a PackError as soon as the block passes this many bytes.
  std::uint64_t max_block_size = UINT64_MAX;
  int workers = 2;  // zstd worker threads; 0 compresses on the calling thread
  std::function<void(const PackProgress &)> progress;  // called after each compressor call
};

struct PayloadStats {
  std::uint64_t stream_size = 0;  // decoded entry stream
  std::uint64_t block_size = 0;   // header + frame + trailer
};

// Size of the entry stream for these files: the frame's pledged content size.
std::uint64_t entry_stream_size(const std::vector<AppFile> &files);

// Streams the files through the compressor into out, in the given order; no file is held
// in memory whole. The frame carries its content size and a content checksum; its window
// is capped at 2^27 bytes. With workers >= 1 the output does not depend on the number of
// workers. Each file is read through an InputFile whose identity (device, inode, size)
// must equal the one collected, so a file swapped for another or for a link after
// collection is refused, never read. Throws PackError when a file cannot be opened or is
// not the file collected, when its length changes while it is read, when the block passes
// options.max_block_size, when zstd fails or when out fails.
PayloadStats write_payload(const std::vector<AppFile> &files, std::ostream &out,
                           const PayloadOptions &options);

}  // namespace ombrix
