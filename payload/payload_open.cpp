// open_payload lives apart from the reader so that programs which never call it (the tests,
// which build their own blocks) carry no placement record.
#include "build/payload_placement.h"
#include "payload/payload_reader.h"

// The linker's symbol for the first byte of the image (the DOS header).
extern "C" const unsigned char __ImageBase[];

// Filled in by ombrix-pack. volatile: the compiler must read the patched values from the
// image instead of folding the zeros it sees here into the code.
extern "C" const volatile PayloadPlacement ombrix_payload_placement = {OMBRIX_PLACEMENT_SIGNATURE, 0, 0, 0};

// An image the packer never patched has RVA 0: the "payload" is then the DOS header, which
// fails the header check like any other foreign block.
void open_payload(void) {
  const unsigned char *block = __ImageBase + ombrix_payload_placement.payload_rva;
  open_payload_block(block, ombrix_payload_placement.payload_size);
}
