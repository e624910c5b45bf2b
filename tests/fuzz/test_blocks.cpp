/*
 * Builds payload blocks in memory, inside out: entry_stream serialises the entries, compress_frame
 * packs that stream into one zstd frame, and payload_block wraps the frame. Integers are written
 * byte by byte, so the layout doesn't depend on the host's byte order.
 */
#include "tests/fuzz/test_blocks.h"

#include <zstd.h>

static void put_u64_le(Bytes &out, uint64_t value) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

static void put_unit(Bytes &out, char16_t unit) {
  out.push_back(static_cast<unsigned char>(unit & 0xFF));
  out.push_back(static_cast<unsigned char>(unit >> 8));
}

Bytes entry_stream(const std::vector<TestEntry> &entries, bool end_marker) {
  Bytes out;
  for (const TestEntry &entry : entries) {
    for (char16_t unit : entry.name) put_unit(out, unit);
    put_unit(out, 0);
    put_u64_le(out, entry.content.size());
    out.insert(out.end(), entry.content.begin(), entry.content.end());
  }
  // The marker is a bare zero unit, which reads as an empty name, so an entry with an empty name
  // would look like the end.
  if (end_marker) put_unit(out, 0);
  return out;
}

Bytes compress_frame(const Bytes &content, const TestFrameOptions &options) {
  ZSTD_CCtx *context = ZSTD_createCCtx();
  Bytes frame(ZSTD_compressBound(content.size()));
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size));
  if (ok && options.window_log != 0) {
    ok = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log));
  }
  size_t size = 0;
  if (ok) {
    size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ok = !ZSTD_isError(size);
  }
  ZSTD_freeCCtx(context);
  // Even empty content compresses to a non-empty frame, so an empty result can only mean failure.
  if (!ok) return Bytes();
  frame.resize(size);
  return frame;
}

Bytes payload_block(const Bytes &frame, bool with_trailer) {
  Bytes block = {0x4A, 0x45, 0x56};
  block.insert(block.end(), frame.begin(), frame.end());
  if (with_trailer) {
    block.insert(block.end(), 5, 0);
    // The size is taken before the field is appended: a 20-byte frame gives 3 + 20 + 5 = 28, in a
    // 36-byte block.
    put_u64_le(block, block.size());  // the offset of this field: block size - 8
  }
  return block;
}
