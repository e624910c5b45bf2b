// A helper process for the launcher tests. Each command runs one launcher phase (or plays a
// child) in a process of its own, so the tests can see exit codes in all 32 bits, standard
// output and error, and the process's own executable path.
//
//   sleep <ms> [code]           sleep, then exit with code (default 0)
//   exit <code>                 exit at once
//   role                        decide_role; exit 10 + role
//   spawn-role <exe> <depth>    marker = own ID, then relay <exe> <depth>
//   relay <exe> <depth>         depth 1: start <exe> role; more: start this program with relay
//                               <exe> <depth - 1>; exit with the started program's status
//   role-self <min_length>      marker = own ID, decide_role; exit 10 + role, or 30 when the own
//                               module path is shorter than min_length units
//   handoff <library> <dir> ... the child's hand-off (hand_off_from_held_target) of library, a
//                               path below dir, with target_directory = dir, argument vector =
//                               this one
//   load-plain <library>        LoadLibraryW(library) and its run_code, as a control
//   cmdline                     build_child_command_line; its text on stdout as UTF-16
//   cleanup <dir>               cleanup_target on dir with extraction started
//   launch <dir> <event_ms> [event]
//                               the parent's launch_child_and_wait with dir as target, and
//                               on_console_event(event, CTRL_C_EVENT unless given) from another
//                               thread event_ms after the start (-1: no event); the child it starts is this
//                               program again, which sleeps OMBRIX_TEST_CHILD_SLEEP_MS and
//                               exits with OMBRIX_TEST_CHILD_EXIT
// Holding a file open is tests/support/test_tool.exe's job ("hold").
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "launcher/per_run/cleanup.h"
#include "launcher/per_run/per_run.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/process/child_launch.h"
#include "launcher/process/own_module.h"
#include "launcher/process/role.h"
#include "launcher/shared/launcher_state.h"

static DWORD number(const wchar_t *text) { return (DWORD)wcstoul(text, NULL, 0); }

static DWORD variable_number(const wchar_t *name, DWORD fallback) {
  wchar_t value[64];
  if (GetEnvironmentVariableW(name, value, 64) == 0) return fallback;
  return number(value);
}

// Starts command_line, waits for it and returns its exit status (50 when it cannot start).
static int run_and_wait(wchar_t *command_line) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information = {};
  if (!CreateProcessW(NULL, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &information)) {
    return 50;
  }
  WaitForSingleObject(information.hProcess, INFINITE);
  DWORD status = 50;
  GetExitCodeProcess(information.hProcess, &status);
  CloseHandle(information.hThread);
  CloseHandle(information.hProcess);
  return (int)status;
}

static int relay(const wchar_t *executable, DWORD depth) {
  static wchar_t command_line[8192];
  if (depth <= 1) {
    swprintf(command_line, 8192, L"\"%ls\" role", executable);
  } else {
    wchar_t own[4096];
    GetModuleFileNameW(NULL, own, 4096);
    swprintf(command_line, 8192, L"\"%ls\" relay \"%ls\" %lu", own, executable, depth - 1);
  }
  return run_and_wait(command_line);
}

static int spawn_role(const wchar_t *executable, DWORD depth) {
  wchar_t marker[32];
  swprintf(marker, 32, L"%lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"OMBRIX_ONEFILE_PARENT", marker);
  return relay(executable, depth);
}

static int role_self(size_t min_length) {
  wchar_t own[32768];
  DWORD length = GetModuleFileNameW(NULL, own, 32768);
  if (length < min_length) return 30;
  wchar_t marker[32];
  swprintf(marker, 32, L"%lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"OMBRIX_ONEFILE_PARENT", marker);
  return 10 + decide_role();
}

static int load_plain(const wchar_t *library_path) {
  HMODULE library = LoadLibraryW(library_path);
  if (library == NULL) return 40;
  typedef int (*RunCode)(int, wchar_t **, const wchar_t *);
  RunCode run_code = (RunCode)(void *)GetProcAddress(library, "run_code");
  return run_code == NULL ? 41 : run_code(0, NULL, library_path);
}

static int print_command_line(void) {
  const wchar_t *line = build_child_command_line();
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)(wcslen(line) * sizeof(wchar_t)),
            &written, NULL);
  return 0;
}

static DWORD event_delay, event_type;

static DWORD WINAPI raise_console_event(void *) {
  Sleep(event_delay);
  on_console_event(event_type);
  return 0;
}

static int launch(const wchar_t *directory, int delay, DWORD event) {
  // The child started by launch_child_and_wait is this program with the same command line; it
  // knows itself by the variable that the parent exports just before the start.
  if (GetEnvironmentVariableW(L"OMBRIX_ONEFILE_DIRECTORY", NULL, 0) != 0) {
    Sleep(variable_number(L"OMBRIX_TEST_CHILD_SLEEP_MS", 0));
    ExitProcess(variable_number(L"OMBRIX_TEST_CHILD_EXIT", 0));
  }
  wcscpy(launcher_state.target_directory, directory);
  launcher_state.extraction_started = 1;
  HANDLE event_thread = NULL;
  if (delay >= 0) {
    event_delay = (DWORD)delay;
    event_type = event;
    event_thread = CreateThread(NULL, 0, raise_console_event, NULL, 0, NULL);
  }
  DWORD status = launch_child_and_wait(build_child_command_line(), NULL, NULL);
  if (event_thread != NULL) {
    WaitForSingleObject(event_thread, INFINITE);
  }
  fflush(stdout);
  ExitProcess(status);
}

int wmain(int argc, wchar_t **argv) {
  read_module_path();
  if (argc < 2) return 99;
  const wchar_t *command = argv[1];
  if (wcscmp(command, L"sleep") == 0 && argc >= 3) {
    Sleep(number(argv[2]));
    return argc >= 4 ? (int)number(argv[3]) : 0;
  }
  if (wcscmp(command, L"exit") == 0 && argc >= 3) ExitProcess(number(argv[2]));
  if (wcscmp(command, L"role") == 0) return 10 + decide_role();
  if (wcscmp(command, L"spawn-role") == 0 && argc >= 4) return spawn_role(argv[2], number(argv[3]));
  if (wcscmp(command, L"relay") == 0 && argc >= 4) return relay(argv[2], number(argv[3]));
  if (wcscmp(command, L"role-self") == 0 && argc >= 3) return role_self(number(argv[2]));
  if (wcscmp(command, L"handoff") == 0 && argc >= 4) {
    wcscpy(launcher_state.target_directory, argv[3]);
    size_t directory_length = wcslen(argv[3]);
    if (wcsncmp(argv[2], argv[3], directory_length) != 0 || argv[2][directory_length] != L'\\') return 98;
    // As the parent would: the directory's identity goes to the environment the hand-off reads.
    if (hold_existing_target_directory() == 0) {
      export_target_identity();
      release_target_directory();
    }
    int result = hand_off_from_held_target(argv[2] + directory_length + 1, argc, argv);
    fflush(stdout);
    ExitProcess((UINT)result);
  }
  if (wcscmp(command, L"load-plain") == 0 && argc >= 3) return load_plain(argv[2]);
  if (wcscmp(command, L"cmdline") == 0) return print_command_line();
  if (wcscmp(command, L"cleanup") == 0 && argc >= 3) {
    wcscpy(launcher_state.target_directory, argv[2]);
    launcher_state.extraction_started = 1;
    cleanup_target();
    return 0;
  }
  if (wcscmp(command, L"launch") == 0 && argc >= 4) {
    return launch(argv[2], _wtoi(argv[3]), argc >= 5 ? number(argv[4]) : CTRL_C_EVENT);
  }
  return 98;
}
