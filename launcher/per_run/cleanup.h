#pragma once
// Clean-up of the target directory, at the normal end and on console events.
#include <windows.h>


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

