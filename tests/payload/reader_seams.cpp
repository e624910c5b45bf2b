// The wrappers behind ReaderSeams. Unarmed, each one only counts and passes the call on.
#include "tests/payload/reader_seams.h"

#include <stdlib.h>
#include <zstd.h>

// The wrappers share this one object, and nothing here locks it.
ReaderSeams reader_seams;

// Assigning a fresh ReaderSeams puts the counters back to 0 and the flags to false, so nothing
// armed earlier carries over.
void reset_reader_seams() { reader_seams = ReaderSeams(); }

extern "C" {

size_t __real_ZSTD_decompressStream(ZSTD_DCtx *context, ZSTD_outBuffer *output,
                                    ZSTD_inBuffer *input);
ZSTD_DCtx *__real_ZSTD_createDCtx(void);
void *__real_malloc(size_t size);

size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx *context, ZSTD_outBuffer *output,
                                    ZSTD_inBuffer *input) {
  reader_seams.decode_calls++;
  // Checked before the real call, because zstd moves output->pos forward as it writes.
  if (output->pos != 0 || output->size != 131072) reader_seams.decode_calls_not_from_start++;
  return __real_ZSTD_decompressStream(context, output, input);
}

ZSTD_DCtx *__wrap_ZSTD_createDCtx(void) {
  if (reader_seams.watch_allocation) reader_seams.allocations_seen++;
  // Stays set until cleared or reset, and a refused call has already been counted above.
  if (reader_seams.fail_create_context) return NULL;
  return __real_ZSTD_createDCtx();
}

void *__wrap_malloc(size_t size) {
  if (reader_seams.watch_allocation) reader_seams.allocations_seen++;
  if (reader_seams.fail_next_malloc) {
    // Cleared before returning, so exactly one malloc fails.
    reader_seams.fail_next_malloc = false;
    return NULL;
  }
  return __real_malloc(size);
}

}  // extern "C"
