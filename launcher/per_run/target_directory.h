#pragma once
// The per-run target directory: its path, the parent's creation of it as a new protected
// directory (held/protection.h), the handle that parent and child hold on it while they live,
// and the identity through which the child knows it is its parent's.
//
// While a launcher process of this run lives, it holds the target directory open without
// delete sharing: the directory cannot be renamed, deleted or replaced (by a link, say) under
// it. The parent holds it from creation until clean-up calls release_target_directory; the child
// from before it loads the main library until it ends.
#include <stddef.h>

#include "common/capacities.h"
#include "launcher/held/held_path.h"
#include "launcher/held/protection.h"

// Expands the target directory's spec (per_run/run_names.h) into target_directory, absolute: the
// parent draws and exports fresh values, the child reads them back from the environment it
// inherited, so both arrive at the same directory. A spec that does not expand ends the run
// (fatal_spec_error); a result without an absolute form within PATH_CAPACITY - 1 units aborts.
void compute_target_directory(void);

// Creates target_directory, which must not exist yet, with the descriptor for facts, and holds
// it open. Anything else (it exists, it cannot be made, what was made is not a plain directory)
// ends the run with the open-error form naming it, status 2.
void create_target_directory_as(const TargetSecurityFacts &facts);

// create_target_directory_as with the facts of this process's token.
void create_target_directory(void);

// Child role: opens target_directory without following a reparse point and holds it. Returns 0,
// or the system error code that tells why it cannot be used (ERROR_CANT_ACCESS_FILE for a
// reparse point, ERROR_DIRECTORY for something that is not a directory).
unsigned long hold_existing_target_directory(void);

// The held handle, or null when none is held.
HANDLE held_target_directory(void);

// Closes the held handle, once, whichever thread comes first; later calls do nothing. Clean-up
// calls it right before the delete.
void release_target_directory(void);

// The identity (tree_delete.h) of the directory this process holds or held; false when it never
// held one.
bool held_target_identity(FileIdentity *identity);

// The held directory's own final path (read_final_path, held/held_path.h) into path (capacity
// units), when it leads to the held directory; false when nothing is held or it does not.
bool held_target_final_path(wchar_t *path, size_t capacity);

// Where the held directory is, into path (capacity units): target_directory while that leads to
// it; otherwise the final path the system reports for the held handle, when that leads to it
// (not under Wine, which reports the name the handle was opened by). False when neither does, or
// when nothing is held: then the directory cannot be found, and nothing is to be deleted.
bool locate_held_target_directory(wchar_t *path, size_t capacity);

// Parent role: exports the held directory's identity (OMBRIX_ONEFILE_TARGET_IDENTITY), so that the
// child can tell the directory it opens by name from one put in its place. Aborts when nothing
// is held.
void export_target_identity(void);

// Child role: true when the directory this process holds is the one the parent exported.
bool held_target_directory_is_the_parents(void);
