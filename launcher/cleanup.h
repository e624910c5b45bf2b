#pragma once
// Clean-up of the target directory, at the normal end and on console events, and the rule by
// which the main thread and a console handler's thread share the child's process handle.
#include "launcher/launcher_state.h"

// Exit code of a child that a console event cut short (STATUS_CONTROL_C_EXIT). Not 0: an
// interrupted run must never look like a success to the script that started it.
static const DWORD INTERRUPTED_EXIT_CODE = 0xC000013A;

// Waits up to 5 s for a still-registered child, terminates it (STATUS_CONTROL_C_EXIT) if it is
// still running, then deletes target_directory with the contained delete of tree_delete.h (up
// to 21 attempts, 100 ms apart, while it exists) once extraction has started. A failed delete
// is silent.
void cleanup_target(void);

// The console control handler of the parent role: interrupt, break, close, logoff and shutdown
// mark the run as cut short (console_event_handled) and run cleanup_target; other events are
// ignored. Returns FALSE for every event.
BOOL WINAPI on_console_event(DWORD event);

// True once on_console_event has handled one of its five events: the run was cut short.
bool console_event_handled(void);

// The child's process handle. Every use goes through a reference; the handle is closed once,
// by whoever drops the last reference. register_child_process publishes it in child_process
// (holding the reference of that field); acquire_child_process returns it with a reference of
// the caller's, or null when no child is registered; retire_child_process clears child_process
// and drops the field's reference if it still holds h; release_child_process drops the caller's.
void register_child_process(HANDLE process);
HANDLE acquire_child_process(void);
void retire_child_process(HANDLE process);
void release_child_process(HANDLE process);
