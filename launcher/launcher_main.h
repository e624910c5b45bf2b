#pragma once
// The launcher: the process entry routine behind the images' wWinMain / wmain. It may use every
// folder below it; launcher/README.md lists them, each with its job and what it may use. Each
// folder is a CMake library, and the build links each alone with only what it may use
// (cmake/OmbrixLayers.cmake): a call against the layers fails the build and names the call.
#include "launcher/shared/parent_windows_hooks.h"

// Restricts the library search, decides the role, then runs one of the three runs: the child,
// the cache's, the per-run mode. Returns the exit status. windows: the image's parent windows
// (shared/parent_windows_hooks.h), NULL for none.
int launcher_main(int argument_count, wchar_t **argument_vector, const ParentWindows *windows);
