#pragma once
// Recovery of target directories that runs left behind (a killed parent, a crash, a fatal
// error after the extraction began, a power cut).
#include <stdint.h>

// Looks in the folder that holds target_directory for directories named exactly like a target
// directory (target_directory_name.h) that no live run holds, and deletes them with the
// contained delete. A live run's parent and child hold their directory open without delete
// sharing (target_directory.h), so a directory that can be claimed, renamed atomically to a name of
// this sweep's own, belongs to no live run; one that cannot is left alone. Where the platform
// keeps security descriptors on files (this run's own directory reads back with its protected
// DACL), a candidate is touched only when its descriptor reads back the same: a protected DACL
// and the owner of this run's own directory; where it keeps none (Wine), the name form and the
// claim decide. A candidate that is a reparse point is never renamed or entered: the contained
// delete removes it as a link at most. Nothing is swept when the own directory's descriptor
// cannot be read. Bounded: at most 256 candidates and about one second, then the rest waits
// for the next start. Silent; failures leave things as they are.
void sweep_stale_directories(void);

// True while the process with this ID runs. An ID above 32 bits names no process.
bool process_lives(uint64_t process_id);
