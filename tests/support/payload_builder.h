#pragma once
// Builds payload blocks in the layout of payload/payload_format.h, from frames that need not be
// ones the packer would write (other settings, damage, no trailer).
// Portable: the payload and launcher tests build it for Windows, the fuzz checks and the
// end-to-end tests' crafted exes for the host.
#include <stdint.h>

#include <string>
#include <vector>

#include "payload/payload_format.h"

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

// Header + frame + trailer; without the trailer when with_trailer is false.
Bytes payload_block(const Bytes &frame, bool with_trailer = true);

// Offset of the Window_Descriptor within a frame written without content size.
enum { WINDOW_DESCRIPTOR_OFFSET = 5 };
