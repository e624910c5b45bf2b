/*
 * Builds a payload block in chained steps: entry_stream lays names and contents out as bytes,
 * compress_frame packs bytes into one zstd frame, and payload_block puts the header before a frame
 * and the trailer after it. Each step returns plain bytes, so a caller can damage or replace one
 * result before passing it on.
 */
#include "tests/support/payload_builder.h"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

static void append_u64(Bytes &out, uint64_t value) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

static void append_unit(Bytes &out, char16_t unit) {
  out.push_back(static_cast<unsigned char>(unit & 0xFF));
  out.push_back(static_cast<unsigned char>(unit >> 8));
}

Bytes entry_stream(const std::vector<PayloadEntry> &entries, bool end_marker) {
  Bytes out;
  for (const PayloadEntry &entry : entries) {
    for (char16_t unit : entry.name) append_unit(out, unit);
    append_unit(out, 0);
    append_u64(out, entry.content.size());
    out.insert(out.end(), entry.content.begin(), entry.content.end());
  }
  // The marker is an empty name, the same two zero bytes an entry without a name would start with.
  if (end_marker) append_unit(out, 0);
  return out;
}

static void check(size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(ZSTD_getErrorName(result));
}

Bytes compress_frame(const Bytes &content, const FrameOptions &options) {
  ZSTD_CCtx *context = ZSTD_createCCtx();
  if (context == nullptr) throw std::runtime_error("ZSTD_createCCtx");
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0));
  if (options.window_log != 0) {
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log));
  }
  // The flush loop never enlarges this buffer; the extra 1024 bytes leave room for the block
  // headers that flushing adds.
  Bytes frame(ZSTD_compressBound(content.size()) + 1024);
  if (options.flush_every == 0) {
    size_t written =
        ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    // Freed first, because check throws on an error code.
    ZSTD_freeCCtx(context);
    check(written);
    frame.resize(written);
    return frame;
  }
  // Streaming calls cannot see the total size, which the frame header and the window choice depend
  // on.
  check(ZSTD_CCtx_setPledgedSrcSize(context, content.size()));
  ZSTD_outBuffer output = {frame.data(), frame.size(), 0};
  size_t fed = 0;
  for (;;) {
    // Ten bytes fed by fours go as 4, 4 and 2; empty content still makes one pass, which ends the
    // frame.
    size_t piece = std::min(options.flush_every, content.size() - fed);
    bool last = fed + piece == content.size();
    ZSTD_inBuffer input = {content.data() + fed, piece, 0};
    size_t left;
    do {
      left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_flush);
      check(left);
    } while (left != 0);
    fed += piece;
    if (last) break;
  }
  ZSTD_freeCCtx(context);
  frame.resize(output.pos);
  return frame;
}

Bytes payload_block(const Bytes &frame, bool with_trailer) {
  Bytes block(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_HEADER_SIZE);
  block.insert(block.end(), frame.begin(), frame.end());
  if (with_trailer) {
    block.insert(block.end(), PAYLOAD_TRAILER_ZERO_BYTES, 0);
    // The stored number leaves out its own eight bytes: it counts header, frame and zero bytes.
    uint64_t block_size = block.size() + 8;
    append_u64(block, block_size - 8);
  }
  return block;
}
