#pragma once
// The one claim-and-delete sweep: recovery of directories that ended runs left in a folder the
// launcher makes its directories in (per-run target directories below the temporary folder,
// entries and staging folders below the cache folder).
#include <stddef.h>
#include <stdint.h>

#include "launcher/held/protection.h"

struct SweepRequest {
  const wchar_t *folder;   // absolute, the folder listed; no trailing separator
  const wchar_t *pattern;  // what the listing asks for ("*" or a name prefix with "*")
  // Whether name (a listed directory's) is one of this sweep's, and the process ID it carries
  // (0 for none); a name whose process lives is left alone.
  bool (*is_candidate)(const wchar_t *name, uint64_t *process_id);
  // Never swept: the caller's own directory's name.
  const wchar_t *own_name;
  // The name a candidate is claimed to (renamed to before it is deleted), into claimed
  // (capacity units); false when there is none. It must be a name of the claimer's own that no
  // live run but this one can bear.
  bool (*compose_claimed)(const wchar_t *name, wchar_t *claimed, size_t capacity);
  // Unless the platform keeps no descriptors on files (DESCRIPTORS_NOT_KEPT: Wine), a candidate
  // is touched only when its descriptor reads back protected with owner (OWNER_SID_CAPACITY
  // bytes), and a link never. Where it keeps none, the name form and the claim decide, and a
  // link is removed as a link at most.
  DescriptorState descriptors;
  const unsigned char *owner;
  int candidate_limit;       // at most this many candidates are tried ...
  unsigned long time_limit_ms;  // ... within about this long; the rest waits for the next start
};

// Lists folder and, for each directory of a candidate's name that is not own_name and whose
// process does not live, claims it and deletes it with the contained delete (claim_and_delete,
// tree_delete.h): judged and renamed through one handle opened without following a link, so a
// name swapped for a link after the listing is refused, not followed, and one that a live run
// holds (without delete sharing) is never renamed or removed. Silent; failures leave things as
// they are.
void sweep_folder(const SweepRequest *request);

// True while the process with this ID runs. An ID above 32 bits, or 0, names no process.
bool process_lives(uint64_t process_id);
