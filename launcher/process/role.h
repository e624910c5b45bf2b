#pragma once
// The parent marker and the role decision.

enum LauncherRole { ROLE_PARENT, ROLE_CHILD };

// Child role only when OMBRIX_ONEFILE_PARENT names a live process running this very exe file
// (the own module path and the marked process's image compare equal once both are resolved to their
// final path with the directory part in short form) that created this process, or created its
// creator, and so on (at most 64 levels; each link older than the process below it). Anything
// else gives the parent role: no marker, a marker that is not one whole decimal number as
// wcstol reads it, an ended process, another program, another copy of this program, a process
// that did not start this one, a module path that cannot be read. Nothing here fails.
LauncherRole decide_role(void);

// Parent role: removes the spec-value variables and sets the marker to the own process ID.
void prepare_parent_environment(void);
