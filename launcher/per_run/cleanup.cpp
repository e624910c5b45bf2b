// Clean-up of the target directory and the console control handler.
#include "launcher/per_run/cleanup.h"

#include "launcher/held/tree_delete.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/shared/run_end.h"
#include "common/wide_buffer.h"

static const DWORD CHILD_GRACE_MS = 5000;
static const int FURTHER_DELETE_ATTEMPTS = 20;
static const DWORD DELETE_PAUSE_MS = 100;

// A child still registered gets 5 s to end on its own before it is terminated. Returns its
// exit status: its own when it ended, INTERRUPTED_EXIT_CODE when it was terminated here, and
// NO_CHILD_STATUS when none was ever registered.
static const DWORD NO_CHILD_STATUS = 0xFFFFFFFF;

// A child the main thread has already waited for is no longer registered: its status is the one
// the main thread recorded.
static DWORD stop_registered_child(void) {
  HANDLE process = acquire_child_process();
  if (process == NULL) {
    return launcher_state.ended_child_status_known ? launcher_state.ended_child_status : NO_CHILD_STATUS;
  }
  DWORD status = INTERRUPTED_EXIT_CODE;
  if (WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0) {
    TerminateProcess(process, INTERRUPTED_EXIT_CODE);
  } else if (!GetExitCodeProcess(process, &status)) {
    status = INTERRUPTED_EXIT_CODE;
  }
  retire_child_process(process);
  release_child_process(process);
  return status;
}

// Exists and, when known, is the directory this run held.
static bool directory_remains(const wchar_t *directory, const FileIdentity *identity) {
  if (identity != NULL) {
    return path_leads_to(directory, *identity);
  }
  wchar_t long_path[PATH_CAPACITY + 8];
  if (!compose_long_path(long_path, PATH_CAPACITY + 8, directory)) {
    return false;
  }
  DWORD attributes = GetFileAttributesW(long_path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

static void delete_once(const wchar_t *directory, const FileIdentity *identity) {
  if (identity != NULL) {
    delete_directory_tree_of(directory, *identity);
  } else {
    delete_directory_tree(directory);
  }
}

// The retries are for a file that a virus scanner or the ending child holds open for a moment.
// The delete is the launcher's own contained walk, never the shell's: that one follows links
// out of the directory and, under Wine, can turn on the current directory. The directory is
// found by what the run holds, not by its name: once a folder above it has been renamed and
// replaced, the name leads to someone else's directory, which is left alone, and the run's own
// is deleted where the system says it is, if it says. Both threads may run this at once; a walk
// skips what the other holds, and the retries finish the job.
void cleanup_target(void) {
  stop_registered_child();
  if (!launcher_state.extraction_started) {
    return;
  }
  wchar_t directory[PATH_CAPACITY];
  FileIdentity identity;
  const FileIdentity *expected = NULL;
  if (held_target_identity(&identity)) {
    expected = &identity;
    if (!locate_held_target_directory(directory, PATH_CAPACITY)) {
      release_target_directory();
      return;
    }
  } else {
    // Nothing was ever held, so nothing of this run's making can be told by identity: the
    // contained delete of the name alone.
    bounded_copy(directory, PATH_CAPACITY, launcher_state.target_directory);
  }
  // The run's own hold on the directory is let go here, once, before the first delete.
  release_target_directory();
  delete_once(directory, expected);
  for (int attempt = 0; attempt < FURTHER_DELETE_ATTEMPTS; attempt++) {
    if (!directory_remains(directory, expected)) {
      return;
    }
    Sleep(DELETE_PAUSE_MS);
    delete_once(directory, expected);
  }
}

DWORD end_run_for_system_shutdown(void) {
  if (!launcher_state.ended_child_status_known) {
    take_on_run_end();
  }
  DWORD status = stop_registered_child();
  cleanup_target();
  return status == NO_CHILD_STATUS ? INTERRUPTED_EXIT_CODE : status;
}

// Interrupt and break reach the child as well (it shares this console): the application
// decides what they mean, and this process waits for it as long as it runs, then cleans up and
// passes its status on. Before a child runs there is no application to decide: the run ends as
// a program ended by the default handler would, but with its directory deleted. Close, log-off
// and shutdown end this process whatever a handler returns: the child gets its grace, the
// directory goes, and the status is the child's own or INTERRUPTED_EXIT_CODE, never one the
// system picks.
ConsoleEventOutcome respond_to_console_event(DWORD event, DWORD *status) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      // A child that ended on this very interrupt may already be retired by the main thread,
      // which is passing its status on: that run is the application's too.
      if (launcher_state.ended_child_status_known || !take_on_run_end()) {
        return EVENT_LEFT_TO_APPLICATION;
      }
      cleanup_target();
      *status = INTERRUPTED_EXIT_CODE;
      return EVENT_ENDS_RUN;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      *status = end_run_for_system_shutdown();
      return EVENT_ENDS_RUN;
    default:
      return EVENT_PASSED_ON;
  }
}

// TRUE keeps the system's default handler from ending this process while the application
// decides; a run that ends here ends with its own status.
BOOL WINAPI on_console_event(DWORD event) {
  DWORD status = 0;
  switch (respond_to_console_event(event, &status)) {
    case EVENT_LEFT_TO_APPLICATION:
      return TRUE;
    case EVENT_ENDS_RUN:
      ExitProcess(status);
    default:
      return FALSE;
  }
}
