// open_payload lives apart from the reader so that programs which never call it (the tests,
// which build their own blocks) carry no placement record; the page release lives here too, as
// it is the only part of the reader that speaks to Windows.
#include <windows.h>

#include "payload/payload_placement.h"
#include "payload/cache_table.h"
#include "payload/payload_reader.h"

// The linker's symbol for the first byte of the image (the DOS header).
extern "C" const unsigned char __ImageBase[];

// Filled in by ombrix-pack. volatile: the compiler must read the patched values from the
// image instead of folding the zeros it sees here into the code.
extern "C" const volatile PayloadPlacement ombrix_payload_placement = {OMBRIX_PLACEMENT_SIGNATURE, 0, 0, 0, 0, 0};

static const uintptr_t PAGE_BYTES = 4096;
static const uintptr_t RELEASE_STEP = 1 << 20;

// The first byte of the block's first whole page not yet released.
static uintptr_t release_position;

// Every whole page from release_position up to a step behind consumed_end goes, once a step has
// gathered there. The step behind is for the system's fault-around: a fault maps the pages
// around it that are still in the file cache, including ones just below, which would then stay
// in the working set for good (under Wine, Linux maps 64 KiB around a fault; releasing right
// up to the read position left 20 MiB of a 236 MiB payload resident). Two calls, as each system
// honours one: Windows drops unlocked pages from the working set on VirtualUnlock (which then
// fails with ERROR_NOT_LOCKED, as they were never locked), Wine lets a mapped file's pages go
// on MEM_RESET. Neither changes what the pages hold for a later read of the image, and neither
// result tells the launcher anything it could act on.
static void release_consumed_pages(const unsigned char *consumed_end) {
  uintptr_t read_page = reinterpret_cast<uintptr_t>(consumed_end) & ~(PAGE_BYTES - 1);
  if (read_page < release_position || read_page - release_position < 2 * RELEASE_STEP) return;
  uintptr_t end = read_page - RELEASE_STEP;
  void *start = reinterpret_cast<void *>(release_position);
  SIZE_T length = end - release_position;
  VirtualUnlock(start, length);
  VirtualAlloc(start, length, MEM_RESET, PAGE_READONLY);
  release_position = end;
}

void open_image_payload_block(const unsigned char *block, unsigned long long block_size) {
  open_payload_block(block, block_size);
  release_position = (reinterpret_cast<uintptr_t>(block) + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
  payload_reader.after_decode = release_consumed_pages;
}

uint32_t payload_option_flags(void) {
  return ombrix_payload_placement.options;
}

// An image the packer never patched has RVA 0: the "payload" is then the DOS header, which
// fails the header check like any other foreign block.
void open_payload(void) {
  const unsigned char *block = __ImageBase + ombrix_payload_placement.payload_rva;
  open_image_payload_block(block, ombrix_payload_placement.payload_size);
}

// The table lies in the image like the payload; an RVA or size of 0 means there is none.
const unsigned char *placed_cache_table(uint32_t *size) {
  *size = 0;
  if ((ombrix_payload_placement.options & OMBRIX_OPTION_CACHE) == 0 ||
      ombrix_payload_placement.cache_table_rva == 0 || ombrix_payload_placement.cache_table_size == 0) {
    return NULL;
  }
  *size = ombrix_payload_placement.cache_table_size;
  return __ImageBase + ombrix_payload_placement.cache_table_rva;
}
