#pragma once
// The parent's windows, on a thread of their own: the GUI image's (the console image has none,
// see parent_windows_hooks.h). Uses the launcher's core, USER32 and GDI32; nothing below uses it.
//
// The session window (per-run mode): hidden and top-level, from the child's start (from the
// progress window's appearance when that comes first) to the end of the process. Made once the
// child runs, its cost (under Wine a process's first window is 0.1 s and more) overlaps the
// application's start, not the unpack. A process that owns a top-level window is told of a
// log-off or shutdown through WM_QUERYENDSESSION and WM_ENDSESSION; one that loads USER32 gets
// no console event for them. On WM_ENDSESSION it runs the session-end routine the mode
// registered (per run: end_run_for_system_shutdown, cleanup.h) and returns once it is done. A run from the cache deletes nothing at its end
// and keeps none.
//
// The progress window: shown when an unpack (per run, or the cache's first) still runs
// PROGRESS_DELAY_MS after it began: the application's name (the exe's file name without
// ".exe"), its icon when the exe has one (icon group resource 1), and a bar of the entry
// stream's bytes unpacked out of its total. It asks nothing and ignores attempts to close it.
// It closes when the application shows a visible top-level window, waits for input (a child),
// or ends, and at the latest CHILD_READY_LIMIT_MS after the application started.
//
// Neither window takes input that changes what runs. The progress window draws its icon, text
// and bar itself, with USER32 and GDI32 (imported), so no library is loaded for it; it answers
// PBM_GETPOS with the bar's position (0 to 1000) as a progress bar control would.
#include <stdint.h>

#include "launcher/shared/launcher_state.h"
#include "launcher/shared/parent_windows_hooks.h"

#define SESSION_WINDOW_CLASS L"OmbrixOnefileSession"
#define PROGRESS_WINDOW_CLASS L"OmbrixOnefileProgress"

enum {
  // Unpacks of small applications end within it under Wine (measured: bench/results), so they
  // never flash a window.
  PROGRESS_DELAY_MS = 350,
  CHILD_READY_LIMIT_MS = 5000,
  // Five updates a second: each tick costs the Wine server, which the unpack keeps busy, work.
  PROGRESS_TICK_MS = 200,
  // Making a process's first window takes Wine 0.1 to 0.15 s during an unpack; a bound for the
  // unexpected, waited only while a window is being made.
  WINDOWS_END_LIMIT_MS = 3000,
  // The child's 5 s grace and the delete's retries, with room: how long the run's end waits for
  // a session's end that is being handled.
  SESSION_END_LIMIT_MS = 10000,
};

// True in the GUI-subsystem exe (its own PE header says so) packed without
// OMBRIX_OPTION_NO_PROGRESS_WINDOW.
bool progress_window_wanted(void);

// The GUI image's windows for launcher_main: start is start_parent_windows with
// progress_window_wanted(), the others the functions below.
extern const ParentWindows gui_parent_windows;

// Parent role, before the unpack: starts the window thread, once per process (later calls do
// nothing). When show_progress and PROGRESS_DELAY_MS pass without note_unpack_finished, it
// makes the progress window, and with on_session_end the session window too; otherwise it
// makes the session window (when on_session_end is not null) once watch_child_readiness reports
// the child. total_bytes is the entry stream's size (launcher_state.unpacked_bytes counts
// against it); 0 gives a bar without a known end. A thread, an event, a window or a control
// that cannot be made is done without: the run goes on.
void start_parent_windows(bool show_progress, uint64_t total_bytes, SessionEndRoutine on_session_end);

// Main thread, at the end of the unpack, before the child starts: a progress window that has not
// appeared yet never will.
void note_unpack_finished(void);

// Main thread, once the child runs; process stays the caller's. The session window is made from
// here on; a shown progress window watches the child through a handle of its own.
void watch_child_readiness(HANDLE process);

// Main thread, at the end of the run, before the process exits. A window thread that has not
// begun making its windows never will; one in the middle of making them is waited for (at most
// WINDOWS_END_LIMIT_MS): under Wine a process that exits while a thread is still making its
// first window can be killed (SIGKILL) rather than exit with its status. A session's end that
// the session window is handling (WM_ENDSESSION) is waited for too, at most
// SESSION_END_LIMIT_MS. Windows that exist are left to the process's exit: no teardown (under X
// without a window manager, destroying a shown window waits 2 s for the server) sits between
// the application's end and the exit.
void end_parent_windows(void);

// Main thread, just before the application runs in this process (a run from the cache): a shown
// progress window watches for the application's first window from here on.
void watch_own_readiness(void);
