// The payload's fatal texts: portable, as the payload reader builds on the host too (with a
// fatal_message of the packer's, or of the fuzz harness's).
#include "common/fatal.h"

void fatal_payload_missing(void) { fatal_message("Error, couldn't find attached data header."); }

void fatal_out_of_memory(void) { fatal_message("Error, couldn't allocate memory."); }

void fatal_damaged_payload(void) { fatal_message("Error, couldn't decode attached data."); }

