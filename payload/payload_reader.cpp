// The payload reader: checks the header and hands out exact byte counts of the decoded entry
// stream, decoding one call at a time into a fixed decode buffer.
#include "payload/payload_reader.h"

#include <stdlib.h>
#include <string.h>

#include "common/fatal.h"

PayloadReader payload_reader;


// A block that is not a payload costs nothing but the message; one shorter than the header
// cannot begin with it. The context gets default parameters and no dictionary, which keeps the decoder's window limit at 2^27
// bytes; a fresh context needs no reset before its first decode call. Input covers the frame
// and the trailer: the decoder stops at the end of the frame and never reads the trailer of a
// well-formed payload. Both fill level and read position start at 0, so the first read decodes.
void open_payload_block(const unsigned char *block, unsigned long long block_size) {
  if (block_size < PAYLOAD_HEADER_SIZE || memcmp(block, PAYLOAD_MAGIC, PAYLOAD_HEADER_SIZE) != 0) {
    fatal_payload_missing();
  }
  void *decode_buffer = malloc(DECODE_BUFFER_SIZE);
  if (decode_buffer == NULL) fatal_out_of_memory();
  ZSTD_DCtx *context = ZSTD_createDCtx();
  if (context == NULL) fatal_out_of_memory();

  payload_reader.context = context;
  payload_reader.input.src = block + PAYLOAD_HEADER_SIZE;
  payload_reader.input.size = block_size - PAYLOAD_HEADER_SIZE;
  payload_reader.input.pos = 0;
  payload_reader.output.dst = decode_buffer;
  payload_reader.output.size = 0;
  payload_reader.output.pos = 0;
  payload_reader.frame_complete = false;
  payload_reader.after_decode = NULL;
}

// The frame header is parsed here without decoding anything; a damaged one says nothing.
uint64_t payload_stream_size(void) {
  unsigned long long size = ZSTD_getFrameContentSize(payload_reader.input.src, payload_reader.input.size);
  return size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ? 0 : size;
}

// Rules, in the order they are tried on each turn of the loop:
//   unread bytes in the decode buffer          -> copy min(count, unread) straight out
//   buffer empty, input left or last call full -> one decode call from the buffer's start
//   buffer empty, input used up, room left     -> the stream ended early: fatal
// A decode call happens only when the buffer is empty, so bytes leave in stream order and each
// byte is copied once. The buffer-full flag belongs to this call: a decode call that filled
// the buffer may have more output pending inside the decoder even with no input left, while one
// that left room has flushed everything it can. A decode call that produces nothing just leaves
// the buffer empty; the decoder either consumes input, errs, or leaves the input used up, so the
// loop always ends. A count of 0 returns before anything is touched.
void read_payload(void *destination, uint64_t count) {
  if (count == 0) return;
  PayloadReader &reader = payload_reader;
  unsigned char *target = static_cast<unsigned char *>(destination);
  bool buffer_full = false;
  while (count > 0) {
    size_t unread = reader.output.size - reader.output.pos;
    if (unread > 0) {
      size_t n = count < unread ? static_cast<size_t>(count) : unread;
      memcpy(target, static_cast<unsigned char *>(reader.output.dst) + reader.output.pos, n);
      reader.output.pos += n;
      target += n;
      count -= n;
    } else if (reader.input.pos < reader.input.size || buffer_full) {
      reader.output.pos = 0;
      reader.output.size = DECODE_BUFFER_SIZE;
      size_t result = ZSTD_decompressStream(reader.context, &reader.output, &reader.input);
      buffer_full = reader.output.pos == DECODE_BUFFER_SIZE;
      if (ZSTD_isError(result)) fatal_damaged_payload();
      reader.frame_complete = result == 0;
      reader.output.size = reader.output.pos;
      reader.output.pos = 0;
      if (reader.after_decode != NULL) {
        reader.after_decode(static_cast<const unsigned char *>(reader.input.src) + reader.input.pos);
      }
    } else {
      fatal_damaged_payload();
    }
  }
}

// Rules, after the end marker:
//   unread bytes in the decode buffer         -> content after the end marker: fatal
//   the latest decode call ended the frame    -> done
//   input used up before the frame ended      -> cut frame: fatal
//   a decode call errs or produces content    -> damaged frame, or content after the marker: fatal
//   a decode call that neither consumes nor ends the frame -> it never will: fatal
// The decoder stops at the frame's end, so the trailer stays unread.
void finish_payload(void) {
  PayloadReader &reader = payload_reader;
  if (reader.output.pos < reader.output.size) fatal_damaged_payload();
  while (!reader.frame_complete) {
    size_t consumed_before = reader.input.pos;
    if (consumed_before >= reader.input.size) fatal_damaged_payload();
    reader.output.pos = 0;
    reader.output.size = DECODE_BUFFER_SIZE;
    size_t result = ZSTD_decompressStream(reader.context, &reader.output, &reader.input);
    if (ZSTD_isError(result) || reader.output.pos != 0) fatal_damaged_payload();
    reader.frame_complete = result == 0;
    reader.output.size = 0;
    if (!reader.frame_complete && reader.input.pos == consumed_before) fatal_damaged_payload();
  }
}

// The result of ZSTD_freeDCtx tells nothing the launcher could act on.
void close_payload(void) {
  ZSTD_freeDCtx(payload_reader.context);
  free(payload_reader.output.dst);
}
