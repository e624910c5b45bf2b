#include "tests/fuzz/payload_walk.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "payload/entry_stream.h"
#include "payload/payload_reader.h"
#include "tests/fuzz/fuzz_trap.h"

// The program is linked with -Wl,--wrap=read_payload.
extern "C" void __real_read_payload(void *destination, uint64_t count);

namespace {

const char header_message[] = "Error, couldn't find attached data header.";
const char decode_message[] = "Error, couldn't decode attached data.";
const uint32_t content_chunk_max = 32768;
const uint32_t raw_read_max = 3 * DECODE_BUFFER_SIZE;  // reads that span several decode calls
const int raw_read_count = 2048;

// One decode call of the reference: the stream bytes produced up to and including it, whether
// it filled its output, and whether the input was used up after it.
struct DecodeCall {
  uint64_t end;
  bool full;
  bool dry;
};

struct Reference {
  Bytes bytes;
  std::vector<DecodeCall> calls;
  bool input_empty = false;  // nothing after the header
  bool capped = false;
  bool stalled = false;
  bool frame_ended = false;  // a decode call reported the frame complete, checksum verified
};

// The reader's decode calls, replayed with a context of its own (see the header). It goes on
// after a full call even with the input used up, as the reader does within one read; whether
// the reader may make a call is decided per read (predict_read).
Reference decode_reference(const unsigned char *block, size_t block_size, uint64_t cap) {
  Reference reference;
  ZSTD_DCtx *context = ZSTD_createDCtx();
  ZSTD_inBuffer input = {block + PAYLOAD_HEADER_SIZE, block_size - PAYLOAD_HEADER_SIZE, 0};
  reference.input_empty = input.size == 0;
  unsigned char *chunk = static_cast<unsigned char *>(malloc(DECODE_BUFFER_SIZE));
  bool full = false;
  int idle_calls = 0;
  while (input.pos < input.size || full) {
    if (reference.bytes.size() >= cap) {
      reference.capped = true;
      break;
    }
    ZSTD_outBuffer output = {chunk, DECODE_BUFFER_SIZE, 0};
    size_t consumed_before = input.pos;
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) break;
    if (result == 0) reference.frame_ended = true;
    full = output.pos == output.size;
    reference.bytes.insert(reference.bytes.end(), chunk, chunk + output.pos);
    reference.calls.push_back({reference.bytes.size(), full, input.pos == input.size});
    idle_calls = (output.pos == 0 && input.pos == consumed_before) ? idle_calls + 1 : 0;
    if (idle_calls > 64) {  // the reader would spin here
      reference.stalled = true;
      break;
    }
  }
  free(chunk);
  ZSTD_freeDCtx(context);
  return reference;
}

struct WalkState {
  const unsigned char *block;
  size_t block_size;
  WalkOptions options;
  bool header_ok;
  bool opened = false;
  uint32_t random;
  wchar_t *name = nullptr;              // exactly ENTRY_NAME_CAPACITY units
  unsigned char *chunk = nullptr;       // content and raw reads land here
  uint64_t name_offset = 0;
  bool in_name = false;
  bool finishing = false;               // inside finish_payload, after the end marker
  std::vector<WalkedEntry> entries;
};

// The wrapped read_payload's view of the run.
struct Watch {
  bool active = false;
  const Reference *reference = nullptr;
  uint64_t offset = 0;        // stream bytes handed out so far
  uint64_t pending_end = 0;   // end of the read in progress
  size_t calls_done = 0;      // decode calls the reader has made (by the model)
  bool fatal_predicted = false;  // the model's verdict on the read in progress
  unsigned char *scratch = nullptr;
};

Watch watch;
char violation_text[512];

[[noreturn]] void violation(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(violation_text, sizeof violation_text, format, arguments);
  va_end(arguments);
  trap_leave(TRAP_VIOLATION);
}

uint32_t next_random(WalkState *state) {
  uint32_t x = state->random;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state->random = x;
  return x;
}

uint32_t content_read_size(WalkState *state) {
  uint32_t r = next_random(state);
  switch (r % 8) {
    case 0: return 1 + (r >> 3) % 16;
    case 1: case 2: case 3: return content_chunk_max;
    default: return 1 + (r >> 3) % content_chunk_max;
  }
}

uint32_t raw_read_size(WalkState *state) {
  uint32_t r = next_random(state);
  switch (r % 16) {
    case 0: return 0;
    case 1: case 2: case 3: case 4: return 1 + (r >> 4) % 8;
    case 5: case 6: return DECODE_BUFFER_SIZE - 32 + (r >> 4) % 64;
    case 7: return DECODE_BUFFER_SIZE + 1 + (r >> 4) % (raw_read_max - DECODE_BUFFER_SIZE);
    default: return 1 + (r >> 4) % 40000;
  }
}

bool same_reader(const PayloadReader &a, const PayloadReader &b) {
  return a.context == b.context && a.input.src == b.input.src && a.input.size == b.input.size &&
         a.input.pos == b.input.pos && a.output.dst == b.output.dst &&
         a.output.size == b.output.size && a.output.pos == b.output.pos;
}

// The reader's rules applied to the reference's calls for one read of [offset, end): a decode
// call when the buffer is used up and more is wanted, allowed while input is left or the
// latest call of this read filled the buffer; the stream ends early when no call is allowed
// or the next call errs. Returns false when the read must fail; advances calls_done.
bool predict_read(uint64_t end) {
  const Reference &reference = *watch.reference;
  size_t k = watch.calls_done;
  bool full_in_this_read = false;
  for (;;) {
    uint64_t produced = k == 0 ? 0 : reference.calls[k - 1].end;
    if (end <= produced) break;
    bool dry = k == 0 ? reference.input_empty : reference.calls[k - 1].dry;
    if (dry && !full_in_this_read) return false;
    if (k == reference.calls.size()) return false;  // the next call errs
    k++;
    full_in_this_read = reference.calls[k - 1].full;
  }
  watch.calls_done = k;
  return true;
}

// finish_payload must succeed exactly when the frame ended cleanly and its content ended with
// the end marker.
bool frame_ends_at_marker(const WalkState *state) {
  return watch.reference->frame_ended && watch.offset == watch.reference->bytes.size() &&
         !state->in_name;
}

void walk_entries(WalkState *state) {
  const Bytes &stream = watch.reference->bytes;
  for (;;) {
    state->name_offset = watch.offset;
    state->in_name = true;
    bool more = read_entry_name(state->name);
    state->in_name = false;
    if (!more) {
      if (watch.offset != state->name_offset + 2) violation("end marker took %llu bytes",
          (unsigned long long)(watch.offset - state->name_offset));
      // As the launcher does: the frame must end right after the end marker.
      state->finishing = true;
      finish_payload();
      state->finishing = false;
      if (!frame_ends_at_marker(state)) violation("finish_payload accepted a stream that goes on or a frame that does not end");
      return;
    }
    size_t length = 0;
    while (length < ENTRY_NAME_CAPACITY && state->name[length] != L'\0') length++;
    if (length >= ENTRY_NAME_CAPACITY) violation("name not terminated inside its buffer");
    if (watch.offset != state->name_offset + 2 * (length + 1)) {
      violation("a name of %zu units took %llu bytes", length,
                (unsigned long long)(watch.offset - state->name_offset));
    }
    for (size_t i = 0; i < length; i++) {
      uint64_t at = state->name_offset + 2 * i;
      uint32_t expected = stream[at] | (stream[at + 1] << 8);
      if (static_cast<uint32_t>(state->name[i]) != expected) {
        violation("name unit %zu is 0x%x, the stream holds 0x%x", i,
                  static_cast<unsigned>(state->name[i]), expected);
      }
    }
    state->entries.emplace_back();
    state->entries.back().name.assign(state->name, state->name + length);

    uint64_t size_offset = watch.offset;
    uint64_t size = read_entry_size();
    uint64_t expected_size = 0;
    for (int i = 7; i >= 0; i--) expected_size = (expected_size << 8) | stream[size_offset + i];
    if (size != expected_size || watch.offset != size_offset + 8) {
      violation("size %llu, the stream holds %llu", (unsigned long long)size,
                (unsigned long long)expected_size);
    }
    state->entries.back().size = size;

    uint64_t delivered = 0;
    while (delivered < size) {
      uint64_t left = size - delivered;
      uint32_t n = content_read_size(state);
      if (n > left) n = static_cast<uint32_t>(left);
      read_payload(state->chunk, n);
      if (state->options.keep_content) {
        Bytes &content = state->entries.back().content;
        content.insert(content.end(), state->chunk, state->chunk + n);
      }
      delivered += n;
    }
  }
}

void read_raw(WalkState *state) {
  state->entries.emplace_back();
  for (int i = 0; i < raw_read_count; i++) {
    uint32_t n = raw_read_size(state);
    read_payload(state->chunk, n);
    if (state->options.keep_content) {
      Bytes &content = state->entries.back().content;
      content.insert(content.end(), state->chunk, state->chunk + n);
    }
  }
}

void walk_body(void *context) {
  WalkState *state = static_cast<WalkState *>(context);
  open_payload_block(state->block, state->block_size);
  state->opened = true;
  if (!state->header_ok) violation("a block without the header was opened");
  if (state->options.raw_reads) {
    read_raw(state);
  } else {
    walk_entries(state);
  }
}

}  // namespace

// Every read_payload call of the program comes here (see the linker options); while a walk
// runs, each read is checked against the reference.
extern "C" void __wrap_read_payload(void *destination, uint64_t count) {
  if (!watch.active) {
    __real_read_payload(destination, count);
    return;
  }
  const Bytes &stream = watch.reference->bytes;
  uint64_t end = watch.offset + count;
  if (watch.reference->capped && end > stream.size()) trap_leave(TRAP_HARNESS_STOP);
  watch.pending_end = end;
  watch.fatal_predicted = !predict_read(end);
  watch.scratch = static_cast<unsigned char *>(malloc(count));
  for (uint64_t i = 0; i < count; i++) {
    uint64_t at = watch.offset + i;
    watch.scratch[i] = at < stream.size() ? static_cast<unsigned char>(~stream[at]) : 0xA5;
  }
  PayloadReader before = payload_reader;
  __real_read_payload(watch.scratch, count);
  if (count == 0 && !same_reader(before, payload_reader)) violation("a read of 0 bytes moved the reader");
  if (watch.fatal_predicted || end > stream.size()) {
    violation("read [%llu, %llu) succeeded; the stream ends early there (%zu bytes decoded)",
              (unsigned long long)watch.offset, (unsigned long long)end, stream.size());
  }
  for (uint64_t i = 0; i < count; i++) {
    if (watch.scratch[i] != stream[watch.offset + i]) {
      violation("byte %llu of the stream is 0x%02x, handed out as 0x%02x",
                (unsigned long long)(watch.offset + i), stream[watch.offset + i], watch.scratch[i]);
    }
  }
  memcpy(destination, watch.scratch, count);
  free(watch.scratch);
  watch.scratch = nullptr;
  watch.offset = end;
}

WalkReport walk_payload(const unsigned char *block, size_t block_size, const WalkOptions &options) {
  WalkReport report;
  WalkState state;
  state.block = block;
  state.block_size = block_size;
  state.options = options;
  state.header_ok = block_size >= PAYLOAD_HEADER_SIZE &&
                    memcmp(block, PAYLOAD_MAGIC, PAYLOAD_HEADER_SIZE) == 0;
  state.random = options.split_seed != 0 ? options.split_seed : 0x9E3779B9u;
  Reference reference;
  if (state.header_ok) reference = decode_reference(block, block_size, options.stream_cap);
  if (reference.stalled) {
    report.violation = "the decoder stopped making progress with input left";
    return report;
  }
  state.name = static_cast<wchar_t *>(malloc(ENTRY_NAME_CAPACITY * sizeof(wchar_t)));
  state.chunk = static_cast<unsigned char *>(malloc(raw_read_max));
  memset(&payload_reader, 0, sizeof payload_reader);
  watch = Watch();
  watch.reference = &reference;
  watch.active = true;
  violation_text[0] = '\0';

  TrapKind kind = run_trapped(walk_body, &state);

  watch.active = false;
  free(watch.scratch);
  watch.scratch = nullptr;
  const char *message = trap_message();
  switch (kind) {
    case TRAP_NONE:
      report.outcome = WALK_END;
      break;
    case TRAP_HARNESS_STOP:
      report.outcome = WALK_CAPPED;
      break;
    case TRAP_FATAL_MESSAGE:
      if (strcmp(message, header_message) == 0) {
        report.outcome = WALK_HEADER_ERROR;
        if (state.header_ok || state.opened) report.violation = "header message for a block with the header";
      } else if (strcmp(message, decode_message) == 0) {
        report.outcome = WALK_DECODE_ERROR;
        uint64_t taken = watch.offset - state.name_offset;
        if (state.in_name && taken == 2 * ENTRY_NAME_CAPACITY) {
          // A name that does not end within its buffer: damaged, like any other stream error.
          report.outcome = WALK_OVERLONG_NAME;
        } else if (state.finishing) {
          if (frame_ends_at_marker(&state)) report.violation = "finish_payload refused a frame that ends at the end marker";
        } else if (!state.opened) {
          report.violation = "decode message from open_payload_block";
        } else if (!watch.fatal_predicted) {
          char text[200];
          snprintf(text, sizeof text, "decode message for the read [%llu, %llu); the stream holds it (%zu bytes decoded)",
                   (unsigned long long)watch.offset, (unsigned long long)watch.pending_end,
                   reference.bytes.size());
          report.violation = text;
        }
      } else {
        report.violation = std::string("unexpected fatal message: ") + message;
      }
      break;
    case TRAP_ABORT:
      report.violation = "abort() while walking the entry stream";
      break;
    case TRAP_VIOLATION:
      report.violation = violation_text;
      break;
    case TRAP_FATAL_OTHER:
      report.violation = std::string("unexpected ") + message;
      break;
  }
  if (!state.header_ok && report.outcome != WALK_HEADER_ERROR && report.violation.empty()) {
    report.violation = "a block without the header did not end with the header message";
  }
  if (state.opened) close_payload();
  if (!report.violation.empty()) report.outcome = WALK_VIOLATION;
  report.entries = std::move(state.entries);
  report.stream_bytes = watch.offset;
  report.input_ran_dry = !reference.calls.empty() && reference.calls.back().dry;
  free(state.name);
  free(state.chunk);
  return report;
}

const char *walk_outcome_name(WalkOutcome outcome) {
  switch (outcome) {
    case WALK_END: return "end";
    case WALK_HEADER_ERROR: return "header error";
    case WALK_DECODE_ERROR: return "decode error";
    case WALK_OVERLONG_NAME: return "overlong name";
    case WALK_CAPPED: return "capped";
    case WALK_VIOLATION: return "violation";
  }
  return "?";
}
