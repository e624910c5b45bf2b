#pragma once
// The launcher: the process entry routine behind the images' wWinMain / wmain. It may use every
// folder below it:
//   shared/   what threads share: the record, the run's end and the child's handle, the
//             windows' hooks
//   held/     the held file system: long paths, identities, the walk of a held directory,
//             protection and owner, the contained delete, the claim-and-delete sweep, and the
//             name forms of the directories the launcher makes
//   process/  this process: its module path, its role, the command line, the child, the hand-off
//   unpack/   the one unpack loop, for both modes
//   per_run/  the per-run mode: target directory, stale sweep, clean-up and console handler,
//             the parent's and the child's runs
//   cache/    the verified cache: the check, rounds, publish, sweep, the run from it
//   windows/  the parent's windows (the GUI image only)
// Layers run one way: shared and held build on common/, paths/ and payload/; process and unpack
// on those; per_run and cache on all of them. Each folder is a CMake library, and the build
// links each alone with only what it may use (cmake/OmbrixLayers.cmake): a call against the
// layers fails the build and names the call.
#include "launcher/shared/parent_windows_hooks.h"

// Restricts the library search, decides the role, then runs one of the three runs: the child,
// the cache's, the per-run mode. Returns the exit status. windows: the image's parent windows
// (shared/parent_windows_hooks.h), NULL for none.
int launcher_main(int argument_count, wchar_t **argument_vector, const ParentWindows *windows);
