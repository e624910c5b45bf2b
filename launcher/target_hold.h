#pragma once
// The run's hold on its target directory: while a run lives, its parent and its child keep the
// directory open without delete sharing, so nobody can rename, replace or delete it; a stale
// directory sweep tells a live run's directory from a left one by exactly this.
#include "launcher/launcher_state.h"

// Parent: creates target_directory if it is not there yet, then holds it. Child: holds the
// directory the parent made. Without a directory to hold, nothing is held and the run goes on.
// Called once extraction_started is set, before the extraction run.
void take_target_directory(LauncherRole role);

// Lets the hold go (at most once, from either thread): the clean-up's delete needs the
// directory to itself.
void release_target_directory(void);
