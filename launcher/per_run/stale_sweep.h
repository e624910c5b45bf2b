#pragma once
// Recovery of target directories that runs left behind (a killed parent, a crash, a fatal
// error after the extraction began, a power cut).

// Sweeps the folder that holds target_directory (held/sweep.h) of directories named exactly
// like a target directory (per_run/run_names.h) that no live run holds. A live run's parent and
// child hold their directory open without delete sharing, so a directory that can be claimed,
// renamed atomically to a name of this sweep's own (the name form kept, with this process's ID:
// a sweep that dies half-way leaves a directory the next one finds), belongs to no live run; one
// that cannot is left alone. Where the platform keeps security descriptors on files (this run's
// own directory reads back with its protected DACL), a candidate is touched only when its
// descriptor reads back the same: a protected DACL and the owner of this run's own directory;
// where it keeps none (Wine), the name form and the claim decide. Nothing is swept when the own
// directory's descriptor cannot be read. Bounded: at most 256 candidates and about one second.
// Silent; failures leave things as they are.
void sweep_stale_directories(void);
