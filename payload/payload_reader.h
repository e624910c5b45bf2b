#pragma once
// The reader of the embedded payload (its layout: payload_format.h): checks the header and
// hands out the decoded entry stream in exact byte counts.
#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include "payload/payload_format.h"

enum { DECODE_BUFFER_SIZE = 131072 };

// The only access to the payload; one record for the process, used by the main thread only.
// Between decode calls output.size is the fill level of the decode buffer and output.pos the
// read position.
struct PayloadReader {
  ZSTD_DCtx *context;
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;
  // The latest decode call ended the frame: all content delivered and its checksum verified.
  bool frame_complete;
  // When set, called after every decode call with the end of the input consumed so far
  // (open_image_payload_block sets it to let the image's pages behind it go).
  void (*after_decode)(const unsigned char *consumed_end);
};

extern PayloadReader payload_reader;

// Checks the header (before allocating anything), allocates the 131,072-byte decode buffer
// and the decompression context. Ends the process through fatal_message on failure.
void open_payload(void);

// The options the packer placed beside the payload (OMBRIX_OPTION_* of
// payload/payload_placement.h); 0 in an image the packer never patched.
uint32_t payload_option_flags(void);

// The same for a block given explicitly; open_payload passes the block the packer placed
// (payload_placement.h).
void open_payload_block(const unsigned char *block, unsigned long long block_size);

// open_payload_block, and then, as decoding moves on, the pages of block more than 1 MiB behind
// the decoder leave the process's working set, at least 1 MiB at a time: the memory a start
// takes stays flat however large the payload. Only for a block mapped from the exe's image and
// read once: an image page is read from the file again if touched, while a private page
// released this way may come back empty. open_payload uses it.
void open_image_payload_block(const unsigned char *block, unsigned long long block_size);

// The size of the decoded entry stream as the frame header states it (the packer always writes
// it), or 0 when the header does not say. Only for showing progress: nothing relies on the
// stream having that size. Call after opening, before the first read.
uint64_t payload_stream_size(void);

// Copies exactly count further bytes of the entry stream to destination, or ends the process
// through fatal_message ("Error, couldn't decode attached data.").
// C linkage: tests and benchmarks wrap it at link time (--wrap=read_payload), and a C name is
// the same on every host.
extern "C" void read_payload(void *destination, uint64_t count);

// Called once the end marker has been read: the entry stream must end there and the frame
// with it, so the decoder reaches the frame's end and verifies its content checksum. Ends the
// process through fatal_message ("Error, couldn't decode attached data.") when content follows
// the end marker or the frame does not end cleanly. Without this, a damaged frame whose bytes
// happen to decode to an end marker early would pass as a shorter, unchecked payload.
void finish_payload(void);

// Frees the context and the decode buffer; once, after the end marker has been read.
void close_payload(void);
