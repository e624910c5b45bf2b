#pragma once
// What the launcher's threads share: the main thread, a console handler's thread and the
// session window's. One instance in static storage, zero-filled at start; nothing in it is ever
// released. Everything else a phase needs it gets as arguments.
#include <windows.h>
#include <stdint.h>

#include "common/capacities.h"
#include "launcher/held/held_path.h"

struct LauncherState {
  // The per-run target directory (absolute): where the clean-up looks first.
  wchar_t target_directory[PATH_CAPACITY];
  // Set once by the main thread when the first write is near: from then on the clean-up has a
  // directory to delete.
  volatile LONG extraction_started;
  // The child's process handle; see shared/run_end.h for the rule.
  HANDLE volatile child_process;
  // The child's exit status once the main thread has read it (ended_child_status_known set),
  // before it retires the handle: a console handler that comes later ends with the same.
  volatile DWORD ended_child_status;
  volatile LONG ended_child_status_known;
  // A console handler (or the session window) took on the end of a run without a registered
  // child, and the main thread stopped for it; see shared/run_end.h.
  volatile LONG run_ending;
  volatile LONG main_thread_stopped;
  // Bytes of the entry stream the current unpack has consumed so far: written by the main
  // thread only, with relaxed stores; the window thread may read a value a chunk old.
  volatile uint64_t unpacked_bytes;
  // The target directory, held open without delete sharing (see per_run/target_directory.h),
  // and its identity, kept after the hold is let go: the clean-up finds the directory by it.
  HeldDirectory target_directory_hold;
};

extern LauncherState launcher_state;
