// The per-run mode's parent: unpack, child, wait, clean-up.
#include "launcher/per_run/per_run.h"

#include <windows.h>

#include "common/fatal.h"
#include "launcher/per_run/cleanup.h"
#include "launcher/per_run/stale_sweep.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/process/application_environment.h"
#include "launcher/process/child_launch.h"
#include "launcher/process/role.h"
#include "launcher/shared/launcher_state.h"
#include "launcher/unpack/unpack.h"
#include "payload/payload_reader.h"

// The first entry is the main library: the unpack makes the directory just before it is
// written, with this process's facts.
void unpack_into_target_directory(const ParentWindows *windows) {
  TargetSecurityFacts facts;
  read_token_facts(&facts);
  UnpackRequest request = {launcher_state.target_directory, &launcher_state.target_directory_hold, &facts, NULL};
  if (windows != NULL) {
    windows->start(payload_stream_size(), end_run_for_system_shutdown);
  }
  UnpackFailure failure;
  if (!unpack_payload(&request, &failure)) {
    if (failure.outcome == ENTRY_NOT_CREATED) {
      fatal_open_error(failure.path);
    }
    fatal_unpack_error(failure.error);
  }
  if (held_target_directory() != NULL) {
    export_target_identity();
  }
}

DWORD launch_child_and_wait(const wchar_t *command_line, const wchar_t *argument0, const ParentWindows *windows) {
  close_payload();
  export_application_variables(argument0);
  HANDLE child = start_child(command_line);
  if (windows != NULL) {
    windows->child_started(child);
  }
  // The sweep runs here, overlapping the child's start, and not again on a fatal path.
  set_fatal_epilogue(NULL);
  sweep_stale_directories();
  DWORD status = wait_for_child();
  cleanup_target();
  return status;
}

// Order matters: the parent's environment is prepared before the spec is expanded, and the
// console handler is in place before anything is written to disk. Nothing is written before
// extraction_started is set. The window thread (GUI image) starts with the unpack.
int run_per_run(int argument_count, wchar_t **argument_vector, const ParentWindows *windows) {
  prepare_parent_environment();
  const wchar_t *command_line = build_child_command_line();
  compute_target_directory();
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    fatal_handler_not_registered();
  }
  open_payload();
  InterlockedExchange(&launcher_state.extraction_started, 1);
  set_fatal_epilogue(sweep_stale_directories);
  unpack_into_target_directory(windows);
  if (windows != NULL) {
    windows->unpack_finished();
  }

  DWORD status = launch_child_and_wait(command_line, argument_count > 0 ? argument_vector[0] : NULL, windows);
  if (windows != NULL) {
    windows->end();
  }
  return (int)status;
}
