// Parent role: start this exe again as the child, wait for it, clean up, pass its status on.
#include "launcher/process/child_launch.h"

#include <stdlib.h>
#include <wchar.h>

#include "common/abort.h"
#include "common/fatal.h"
#include "common/variables.h"
#include "common/command_line.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "launcher/shared/run_end.h"
#include "paths/environment.h"
#include "paths/path_normalize.h"
#include "common/wide_buffer.h"

// What CreateProcessW starts and the child's argument 0: the module path as the system reports
// it. Without one (it could not be read, or did not fit) the process aborts: a cut name could
// start another file.
static const wchar_t *child_image_path(void) {
  const wchar_t *path = own_module_path();
  size_t length = wide_length(path);
  if (length == 0 || length >= PATH_CAPACITY) {
    abort_on_platform_failure();
  }
  return path;
}

// The runtime's rule for argument 0, which differs from the other arguments' (no backslash
// escapes): a quoted start runs to the next quote, an unquoted one to the first blank or tab.
static const wchar_t *after_program_name(const wchar_t *line) {
  if (*line == L'"') {
    line++;
    while (*line != L'\0' && *line != L'"') {
      line++;
    }
    return *line == L'"' ? line + 1 : line;
  }
  while (*line != L'\0' && *line != L' ' && *line != L'\t') {
    line++;
  }
  return line;
}

// CreateProcessW takes at most 32,767 units, its terminator included.
static const size_t SYSTEM_COMMAND_LINE_UNITS = 32766;

// Argument 0 is the full module path, not what was typed: a launcher started by a bare name
// still starts the right child. One blank separates it from the rest, which the runtime skips
// as it skips any blank between arguments: "app.exe"x stays two arguments.
const wchar_t *build_child_command_line(void) {
  static wchar_t line[COMMAND_LINE_CAPACITY];
  line[0] = L'\0';
  append_command_line_element(line, COMMAND_LINE_CAPACITY, child_image_path());
  const wchar_t *rest = after_program_name(GetCommandLineW());
  size_t length = wide_length(line);
  size_t rest_length = wide_length(rest);
  if (rest_length > 0) {
    if (length + 1 + rest_length > SYSTEM_COMMAND_LINE_UNITS) {
      fatal_launch_error(ERROR_FILENAME_EXCED_RANGE);
    }
    bounded_append_units(line, COMMAND_LINE_CAPACITY, L" ", 1);
    bounded_append_units(line, COMMAND_LINE_CAPACITY, rest, rest_length);
  }
  return line;
}

// The child's job: its only handle stays open in this process until the process ends,
// however it ends, and its closing ends the child (KILL_ON_JOB_CLOSE). Processes the
// application starts leave the job silently, so they outlive it. Null when no such job can be
// made: the child then starts outside a job.
static HANDLE create_child_job(void) {
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (job == NULL) {
    return NULL;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return NULL;
  }
  return job;
}

// Waits without a time limit. The exit code is read through the launcher's own reference, so a
// console handler that retires the handle meanwhile cannot close it under this thread.
DWORD wait_for_child(void) {
  HANDLE held = acquire_child_process();
  DWORD status = 1;
  if (held != NULL) {
    WaitForSingleObject(held, INFINITE);
    if (!GetExitCodeProcess(held, &status)) {
      status = 1;
    }
    record_ended_child_status(status);
    retire_child_process(held);
    release_child_process(held);
  } else {
    // A console handler retired the child between its start and this wait; it was waited for
    // or terminated there.
    status = INTERRUPTED_EXIT_CODE;
  }
  return status;
}

HANDLE start_child(const wchar_t *command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  static wchar_t line[COMMAND_LINE_CAPACITY];
  bounded_copy(line, COMMAND_LINE_CAPACITY, command_line);

  HANDLE job = create_child_job();
  PROCESS_INFORMATION process = {};
  // A console handler that took on the run's end (an interrupt during the unpack) deletes the
  // directory: no child may start on it. One that comes while the child is being made finds it
  // at its registration, before its first instruction ran (it starts suspended).
  stop_if_run_ending();
  if (!CreateProcessW(child_image_path(), line, NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, NULL,
                      NULL, &startup, &process)) {
    fatal_launch_error(GetLastError());
  }
  if (job != NULL) {
    // A job this launcher already runs in may forbid a nested one: the child then runs
    // outside it.
    AssignProcessToJobObject(job, process.hProcess);
  }
  if (!register_child_process(process.hProcess)) {
    TerminateProcess(process.hProcess, INTERRUPTED_EXIT_CODE);
    retire_child_process(process.hProcess);
    stop_if_run_ending();
  }
  // A child left suspended would be waited for without end: it goes, and so does the run.
  if (ResumeThread(process.hThread) == (DWORD)-1) {
    DWORD error = GetLastError();
    if (TerminateProcess(process.hProcess, INTERRUPTED_EXIT_CODE)) {
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    fatal_launch_error(error);
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}
