#pragma once
// The per-run mode: the parent unpacks into a fresh target directory, starts this exe again as
// the child, waits, deletes the directory and passes the child's status on; the child loads the
// main library from that directory.
#include "launcher/shared/parent_windows_hooks.h"

// Parent role, after the cache (if any) was not used. In order: the parent's environment
// (role.h), the child's command line (a line the child cannot be started with ends the run here,
// before anything is written), the target directory's path, the console handler (cleanup.h;
// "Error, failed to register signal handler." without it), the payload, the unpack with the window
// thread (unpack_into_target_directory), the child (start_child) with the sweep of earlier runs'
// directories overlapping its start, the wait and the clean-up. Returns the child's status in all
// 32 bits. A start whose unpack fails ends fatally, leaving its own directory (a fatal path
// cleans nothing up), but still sweeps what earlier starts left: the next one removes this one's.
// windows: the image's parent windows, NULL for none.
int run_per_run(int argument_count, wchar_t **argument_vector, const ParentWindows *windows);

// The parent's unpack of the open payload: the unpack makes the target directory (its parents,
// then the directory, new and protected with this process's token facts, held) at the first
// entry, so a payload without entries makes nothing, and writes every entry below it; the held
// directory's identity is then exported for the child. A file that cannot be created ends with the
// open-error form naming it, one that cannot be written with "Error, couldn't unpack file to
// target path.". windows (NULL for none) are started right before it, the session window asked
// for with end_run_for_system_shutdown as its session-end routine.
void unpack_into_target_directory(const ParentWindows *windows);

// The per-run parent's end, the unpack done: closes the payload, exports the application's
// variables (argument0 as OMBRIX_ORIGINAL_ARGV0), starts the child with command_line
// (start_child), tells windows (NULL for none), sweeps earlier runs' directories while the child
// starts, waits for it and runs cleanup_target. Returns the child's exit status in all 32 bits
// (wait_for_child). A launch that fails ends with "Error, couldn't launch child" and leaves the
// target directory in place.
DWORD launch_child_and_wait(const wchar_t *command_line, const wchar_t *argument0, const ParentWindows *windows);

// Child role: the target directory's path from the inherited spec values, then
// hand_off_from_target_directory.
int run_child(int argument_count, wchar_t **argument_vector);

// Child role, the target directory's path computed and the payload open: reads the first entry's
// name (the main library; no size or content: the parent verified the whole frame before it
// started the child) and hands off with it (hand_off_from_held_target). A name that would lead
// out of the directory, or a payload without entries, ends with "Error, couldn't decode attached
// data."
int hand_off_from_target_directory(int argument_count, wchar_t **argument_vector);

// Child role: holds target_directory without following a link and checks it is the one the
// parent exported (a link there, or anything but a directory, ends with "Error, load DLL." and
// the reason; another directory with ERROR_FILE_INVALID), then hands off to library_name below
// it (process/hand_off.h).
int hand_off_from_held_target(const wchar_t *library_name, int argument_count, wchar_t **argument_vector);
