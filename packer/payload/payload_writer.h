#pragma once
// Writes the payload block that the launcher reads from its read-only data, in the layout of
// payload/payload_format.h.
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "packer/tree/app_tree.h"

namespace ombrix {

// Chosen from measurements on a tree of Windows DLLs and Python sources (bench/LEVELS.md).
inline constexpr int default_level = 19;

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

// What the cache table says of a file, found while the file is packed.
struct FileCheck {
  std::array<unsigned char, 32> sha256{};
  bool code = false;  // a program file: "MZ" at its start, or a code file's extension
};

struct PayloadStats {
  std::uint64_t stream_size = 0;  // decoded entry stream
  std::uint64_t block_size = 0;   // header + frame + trailer
  std::vector<FileCheck> checks;  // one per file, in payload order: the bytes as packed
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
