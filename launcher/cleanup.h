#pragma once
// Clean-up of the target directory, at the normal end and on console events, and the rule by
// which the main thread and a console handler's thread share the child's process handle.
#include "launcher/launcher_state.h"

// Exit code of a child that this process terminated, and of a run ended before its child ran
// (STATUS_CONTROL_C_EXIT, what Windows' default handler ends a process with on an interrupt).
static const DWORD INTERRUPTED_EXIT_CODE = 0xC000013A;

// Waits up to 5 s for a still-registered child, terminates it (INTERRUPTED_EXIT_CODE) if it is
// still running, then, once extraction has started, deletes the directory this run holds with
// the contained delete of tree_delete.h (up to 21 attempts, 100 ms apart, while it remains),
// found by its identity: at target_directory while that name leads to it, else where the system
// reports the held handle to be (locate_held_target_directory); a directory that cannot be found
// so is not deleted, and nothing at the name is. A failed delete is silent.
void cleanup_target(void);

// What the system ending this process (console close, log-off, shutdown) calls for: the child
// gets its 5 s, is terminated if still running, and the directory is deleted (cleanup_target).
// Returns the status the run ends with: the child's own when it ended within the grace (or
// before), INTERRUPTED_EXIT_CODE when it was terminated or never ran.
DWORD end_run_for_system_shutdown(void);

enum ConsoleEventOutcome {
  EVENT_PASSED_ON,            // not one of ours: the next handler's
  EVENT_LEFT_TO_APPLICATION,  // the child got it too and decides; the parent goes on waiting
  EVENT_ENDS_RUN,             // the run is over: exit with *status
};

// What the parent does for a console event, short of ending the process. Interrupt and break
// once a child is registered (running, or ended and its status being passed on): nothing
// (EVENT_LEFT_TO_APPLICATION). Interrupt and break before a child runs: the main thread stopped
// (see above), cleanup_target, status INTERRUPTED_EXIT_CODE. Close, log-off and shutdown:
// end_run_for_system_shutdown and its status (the main thread stopped first when no child is
// registered). Other events: EVENT_PASSED_ON.
ConsoleEventOutcome respond_to_console_event(DWORD event, DWORD *status);

// The console control handler of the parent role: respond_to_console_event, then TRUE for an
// event left to the application, ExitProcess with the status for one that ends the run, FALSE
// otherwise.
BOOL WINAPI on_console_event(DWORD event);

// The end of a run that a console handler (or the session window) takes on before a child is
// registered: the main thread must neither write on into the directory being deleted nor start
// a child on it. The handler marks the run as ending and waits (at most RUN_END_WAIT_MS) until
// the main thread has stopped at one of its stopping points (stop_if_run_ending: between two
// entries, between two pieces of an entry's content, and just before the child is started),
// where the main thread, once the run is ending, stops for good: the handler ends the process
// (or, after a session's end, the system does). A child being started meanwhile is terminated
// before it runs (register_child_process).
enum { RUN_END_WAIT_MS = 10000 };

// Main thread: returns at once unless a handler has begun ending the run; then never returns.
// A stopping point holds no file open: the handler's delete must find every file closed.
void stop_if_run_ending(void);

// The same in two steps, for a stopping point that must first close what it holds: whether a
// handler has begun ending the run, and the stop itself (never returns).
bool run_end_requested(void);
[[noreturn]] void stop_for_run_end(void);

// The child's process handle. Every use goes through a reference; the handle is closed once,
// by whoever drops the last reference. register_child_process publishes it in child_process
// (holding the reference of that field) and returns false when a handler began ending the run
// while the child was being started: the caller then terminates it (INTERRUPTED_EXIT_CODE),
// retires it and calls stop_if_run_ending. acquire_child_process returns it with a reference of
// the caller's, or null when no child is registered; retire_child_process clears child_process
// and drops the field's reference if it still holds h; release_child_process drops the caller's.
bool register_child_process(HANDLE process);
HANDLE acquire_child_process(void);
void retire_child_process(HANDLE process);
void release_child_process(HANDLE process);

// The main thread's record of the ended child's exit status, made before it retires the
// handle: a handler that comes later ends the run with the same status.
void record_ended_child_status(DWORD status);
