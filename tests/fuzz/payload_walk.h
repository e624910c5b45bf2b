#pragma once
// Runs the real payload reader and the real entry walk over one block, the way the extraction
// run does (names, sizes, content in reads of at most 32,768 bytes), into memory instead of
// files, and checks every read against a reference decode of the same block.
//
// The reference decodes the block with its own context, making the decode calls the reader
// makes (a fresh 131,072-byte output per call, from the same input), and notes for each call
// the stream bytes produced so far, whether it filled its output and whether the input was
// used up after it. The reader's rules applied to that list say for each read whether it must
// succeed or fail. Checked on every read_payload call of [o, o + n):
//   - success exactly when the rules say so, and then the n bytes handed out are the stream's
//     bytes [o, o + n), written into exactly n bytes (ASan guards the end; the destination is
//     pre-filled with the complement of the expected bytes);
//   - otherwise "Error, couldn't decode attached data.";
//   - a read of 0 bytes leaves the reader untouched.
// (A block without its trailer can run the input dry while the decoder still holds output.
// The reader's buffer-full flag lives for one read, so a later read then stops early; the
// rules include that. Packed blocks keep the trailer unread, so it never arises for them.)
// And at the walk's level: the header message exactly when the block does not begin with
// the payload header; names terminated inside the 1,024-unit buffer (an exactly sized heap buffer), each
// unit 16 bits wide and equal to the stream's; sizes equal to the stream's little-endian u64;
// abort only after 1,024 non-zero units of one name; no other fatal form at all.
// The reader's resources are freed on every way out, so leak checking stays meaningful.
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/payload_builder.h"

struct WalkOptions {
  uint32_t split_seed = 1;     // drives the sizes of content reads (and of raw reads)
  bool raw_reads = false;      // read the stream in random counts instead of walking entries
  uint64_t stream_cap = 1u << 24;  // the harness stops before reading past this many bytes
  bool keep_content = false;   // return each entry's content (or the raw bytes)
};

enum WalkOutcome {
  WALK_END,            // end marker read (raw reads: all reads done); reader closed
  WALK_HEADER_ERROR,   // "Error, couldn't find attached data header."
  WALK_DECODE_ERROR,   // "Error, couldn't decode attached data."
  WALK_OVERLONG_NAME,  // abort from the entry walk
  WALK_CAPPED,         // stopped by the harness at stream_cap
  WALK_VIOLATION,      // an invariant broke; see violation
};

struct WalkedEntry {
  std::u16string name;
  uint64_t size = 0;
  Bytes content;
};

struct WalkReport {
  WalkOutcome outcome = WALK_VIOLATION;
  std::vector<WalkedEntry> entries;  // raw reads: one entry holding the bytes read
  uint64_t stream_bytes = 0;         // bytes handed out by read_payload
  bool input_ran_dry = false;        // the reference used up the input (see above)
  std::string violation;             // the broken invariant; empty when all held
};

WalkReport walk_payload(const unsigned char *block, size_t block_size, const WalkOptions &options);

const char *walk_outcome_name(WalkOutcome outcome);
