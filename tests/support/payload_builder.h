#pragma once
// Builds payload blocks the way the packer lays them out: "JEV", one zstd frame over the entry
// stream, five zero bytes, then the block size - 8 as a 64-bit little-endian value.
// Portable: the payload and launcher tests build it for Windows, the fuzz checks and the
// end-to-end tests' crafted exes for the host.
#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

struct PayloadEntry {
  std::u16string name;  // relative path, backslash separated, no zero unit
  Bytes content;
};

struct FrameOptions {
  bool checksum = true;
  bool content_size = false;  // without it the frame header carries a Window_Descriptor
  int level = 3;
  int window_log = 0;  // 0: the level's default, capped by the input's size
  // When above 0, the content is fed in pieces of this size, each ending its block, so block
  // boundaries fall where the decoder's 131,072-byte fills do not.
  size_t flush_every = 0;
};

// name units + zero unit, u64 LE size, content for each entry; then the end marker if asked.
Bytes entry_stream(const std::vector<PayloadEntry> &entries, bool end_marker = true);

// One zstd frame holding content.
Bytes compress_frame(const Bytes &content, const FrameOptions &options = FrameOptions());

// "JEV" + frame + trailer (five zero bytes, then block size - 8 as u64 LE); without the
// trailer when with_trailer is false.
Bytes payload_block(const Bytes &frame, bool with_trailer = true);

// Offset of the Window_Descriptor within a frame written without content size.
enum { WINDOW_DESCRIPTOR_OFFSET = 5 };
