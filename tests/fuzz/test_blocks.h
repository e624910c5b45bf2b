#pragma once
// Payload blocks for the fuzz seeds and the sanitizer tests, laid out as the launcher reads
// them: "JEV", one zstd frame over the entry stream, five zero bytes, then block size - 8 as a
// 64-bit little-endian value. Host zstd does the compression.
#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

struct TestEntry {
  std::u16string name;  // relative path, backslash separated, no zero unit
  Bytes content;
};

struct TestFrameOptions {
  int level = 3;
  bool checksum = true;
  bool content_size = true;  // without it the frame header carries a Window_Descriptor
  int window_log = 0;        // 0: the level's own
};

// For each entry: name units and a zero unit (UTF-16LE), u64 LE size, content; then the end
// marker when asked for.
Bytes entry_stream(const std::vector<TestEntry> &entries, bool end_marker = true);

// One zstd frame over content. Returns an empty vector when zstd refuses the options.
Bytes compress_frame(const Bytes &content, const TestFrameOptions &options);

// "JEV" + frame, then the trailer unless with_trailer is false.
Bytes payload_block(const Bytes &frame, bool with_trailer = true);

// Offset of the Window_Descriptor in a frame written without content size and dictionary.
enum { TEST_WINDOW_DESCRIPTOR_OFFSET = 5 };
