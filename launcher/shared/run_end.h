#pragma once
// The rules by which the main thread and a console handler's thread (or the session window's)
// share the run's end and the child's process handle.
#include <windows.h>

// Exit code of a child that this process terminated, and of a run ended before its child ran
// (STATUS_CONTROL_C_EXIT, what Windows' default handler ends a process with on an interrupt).
static const DWORD INTERRUPTED_EXIT_CODE = 0xC000013A;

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

// A handler's side of the run's end: true when the run had no registered child and is now
// ending (run_ending set; a child being started meanwhile is terminated by the main thread
// before it runs). Once the extraction has begun, returns only when the main thread has stopped
// at a stopping point, or RUN_END_WAIT_MS have passed (a main thread that never reaches one,
// say one blocked in a write, must not keep the process from ending). False when a child is
// registered: the child's end decides.
bool take_on_run_end(void);
