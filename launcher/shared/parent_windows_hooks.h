#pragma once
// The parent's windows as the run sees them: what an exe image gives launcher_main.
//
// The GUI image passes the window thread of launcher/windows (gui_parent_windows); the console
// image passes none (NULL). A console parent so makes no window and loads no windowing library
// (the console image imports neither USER32 nor GDI32): the system then tells it of a console's
// close, a log-off and a shutdown through its console handler (cleanup.h), which a process that
// loads USER32 would not hear of.
#include <windows.h>
#include <stdint.h>

// What ends the run for a log-off or shutdown the session window is told of (WM_ENDSESSION),
// on the window thread; its result is the status the run ends with. The per-run mode registers
// end_run_for_system_shutdown (per_run/cleanup.h).
typedef DWORD (*SessionEndRoutine)(void);

struct ParentWindows {
  // Right before an unpack (per run, or the cache's first), by the mode: starts the window
  // thread, once per process. total_bytes is the entry stream's size, which the unpack's
  // counter (launcher_state.unpacked_bytes) counts against; on_session_end, when not null, asks
  // for the session window once the child runs (per-run mode) and is what it runs at a session's
  // end.
  void (*start)(uint64_t total_bytes, SessionEndRoutine on_session_end);
  // At the unpack's end, before the child starts.
  void (*unpack_finished)(void);
  // Once the child runs; process stays the caller's.
  void (*child_started)(HANDLE process);
  // Just before the application runs in this process (a run from the cache).
  void (*application_starting)(void);
  // At the run's end, before the process exits.
  void (*end)(void);
};
