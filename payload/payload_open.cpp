// open_payload lives apart from the reader so that programs which never call it (the tests,
// which build their own blocks) need not supply the packer-placed payload_data/payload_size.
#include "payload/payload_reader.h"

// The payload's address and length are fixed when the packer links the executable.
void open_payload(void) { open_payload_block(payload_data, payload_size); }
