// libFuzzer target: the payload reader and the entry walk on arbitrary blocks.
//
// Input: [flags][split seed: 4 bytes LE][data]
//   flags & 3: 0  data is the whole block (the header check sees fuzzed bytes)
//              1  header + data (data is a frame, damaged or not, and whatever follows)
//              2  header + a zstd frame over data (data is an entry stream) + trailer
//              3  as 2, with the frame cut short at a point taken from the seed
//   flags & 0x10  read the stream in random counts (0 to 300,000) instead of walking it
//   flags & 0x20  modes 2 and 3: leave out the trailer
//   flags & 0x40  modes 2 and 3: content checksum
//   flags & 0x80  modes 2 and 3: frame content size
// The seed drives the sizes of the reads. Every check lives in walk_payload; a broken one
// is reported here as a crash.
//
// The reader and the walk are small, so their edges alone tell the fuzzer little. Extra
// counters add how a run ended (outcome by mode, read style and whether the input ran dry)
// and how far it got (stream bytes and entries, in powers of two), so inputs that reach a new
// ending or go deeper are kept.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <zstd.h>

#include "tests/fuzz/payload_walk.h"
#include "tests/support/payload_builder.h"

extern "C" [[noreturn]] void __real_abort(void);

__attribute__((used, section("__libfuzzer_extra_counters"))) static uint8_t ending_counters[6 * 4 * 2 * 2];
__attribute__((used, section("__libfuzzer_extra_counters"))) static uint8_t depth_counters[6 * 2 * 64];

static unsigned log2_bucket(uint64_t value) {
  unsigned bucket = 0;
  while (value > 0 && bucket < 63) {
    value >>= 1;
    bucket++;
  }
  return bucket;
}

static Bytes frame_over(const uint8_t *data, size_t size, uint8_t flags) {
  static ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, (flags & 0x40) != 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, (flags & 0x80) != 0);
  Bytes frame(ZSTD_compressBound(size));
  size_t written = ZSTD_compress2(context, frame.data(), frame.size(), data, size);
  if (ZSTD_isError(written)) __real_abort();
  frame.resize(written);
  return frame;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  uint8_t flags = data[0];
  uint32_t seed = data[1] | (data[2] << 8) | (data[3] << 16) | (uint32_t(data[4]) << 24);
  data += 5;
  size -= 5;

  Bytes block;
  switch (flags & 3) {
    case 0:
      block.assign(data, data + size);
      break;
    case 1:
      block.assign(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_HEADER_SIZE);
      block.insert(block.end(), data, data + size);
      break;
    default: {
      Bytes frame = frame_over(data, size, flags);
      if ((flags & 3) == 3) frame.resize(uint64_t(frame.size()) * (seed % 1000) / 1000);
      block = payload_block(frame, (flags & 0x20) == 0);
      break;
    }
  }

  WalkOptions options;
  options.split_seed = seed;
  options.raw_reads = (flags & 0x10) != 0;
  options.stream_cap = 1u << 20;
  WalkReport report = walk_payload(block.data(), block.size(), options);
  if (!report.violation.empty()) {
    fprintf(stderr, "payload walk: %s (mode %d, %s reads, %zu-byte block)\n",
            report.violation.c_str(), flags & 3, options.raw_reads ? "raw" : "walk", block.size());
    __real_abort();
  }
  unsigned ending = ((report.outcome * 4 + (flags & 3)) * 2 + options.raw_reads) * 2 + report.input_ran_dry;
  ending_counters[ending]++;
  unsigned depth = report.outcome * 2 * 64;
  depth_counters[depth + log2_bucket(report.stream_bytes)]++;
  depth_counters[depth + 64 + log2_bucket(options.raw_reads ? 0 : report.entries.size())]++;
  return 0;
}
