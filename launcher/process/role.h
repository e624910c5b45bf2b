#pragma once
// The parent marker and the role decision.

enum LauncherRole { ROLE_PARENT, ROLE_CHILD };

// Child role only when OMBRIX_ONEFILE_PARENT names a live process running this very exe file
// (the own module path and the marked process's image, as the system names it to a limited
// query, compare equal once both are resolved to their final path with the directory part in
// short form) that created this process, or created its creator, and so on (at most 64 levels;
// each link older than the process below it); the child mark (OMBRIX_ONEFILE_CHILD_MARK) is
// then removed. The parent role for no marker, a marker that is not one whole decimal number as
// wcstol reads it, an ended process, another program, another copy of this program, a process
// that did not start this one, a query that fails. But a start whose child mark equals its
// marker was started by a launcher as its child: when that check fails, it ends with "Error,
// couldn't verify parent process" (fatal_parent_unverified, with the failed query's system
// error) instead of becoming a parent that would start a child of its own.
LauncherRole decide_role(void);
