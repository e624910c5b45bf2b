// exit_probe.exe: starts one command line, waits for it and reports its exit code in all 32
// bits. Linux sees only the low byte of a Windows exit code under Wine, so tests that check
// codes such as 0xC0000005 or 0xFFFFFFFF read them from here.
//
//   exit_probe [options] [--] PROGRAM [ARGS...]
//   --out FILE           report to FILE (a Windows path) instead of standard error: "started"
//                        once this program runs, before it starts PROGRAM, then
//                        "exit=0xXXXXXXXX" (or "error=CODE" when the start failed). Each is
//                        written to FILE.tmp and renamed over FILE, so FILE always holds one
//                        whole line: no FILE means this program never ran.
//   --cwd DIR            the child's current directory (default: ours)
//   --image PATH         the program to start (CreateProcessW's application name), so that
//                        the command line's argument 0 can be any text (default: found from it)
//   --env NAME=VALUE     set a variable for the child (repeatable); Wine replaces TMP and TEMP
//                        from its registry, so this is how a test gives the child its own
//   --unset NAME         remove a variable for the child (repeatable)
//   --raw CMDLINE        use CMDLINE verbatim as the child's command line (no PROGRAM then)
//   --cmdline-file FILE  the same, read from a UTF-8 file (exact for any text)
// Without --raw/--cmdline-file, PROGRAM and ARGS are quoted by the usual rules of the
// runtime's command-line parser. The child inherits our standard handles and environment.
// Status: 0 once the child's code is reported; 124 on bad usage; 125 if the start failed.
// Interrupt and break do not end it (the program decides for itself).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/support/quoting.h"

extern "C" {
int _dowildcard = 0;  // arguments exactly as written: no wildcard expansion
}

namespace {

bool read_utf8_file(const wchar_t *path, std::wstring &text) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  text.assign(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0)
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), units);
  return true;
}

void report(const wchar_t *out_path, const char *line) {
  if (out_path == nullptr) {
    std::fprintf(stderr, "exit_probe: %s\n", line);
    std::fflush(stderr);
    return;
  }
  // A reader sees the old line or the new one, never an empty or half-written file.
  std::wstring temporary = std::wstring(out_path) + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "exit_probe: cannot write %ls (error %lu); %s\n", temporary.c_str(), GetLastError(), line);
    return;
  }
  std::string text = std::string(line) + "\n";
  DWORD written = 0;
  BOOL complete = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(file);
  if (!complete || !MoveFileExW(temporary.c_str(), out_path, MOVEFILE_REPLACE_EXISTING)) {
    std::fprintf(stderr, "exit_probe: cannot write %ls (error %lu); %s\n", out_path, GetLastError(), line);
  }
}

int usage(const char *why) {
  std::fprintf(stderr, "exit_probe: %s\nusage: exit_probe [--out FILE] [--cwd DIR] [--env N=V]... "
                       "[--unset N]... [--image PATH] (--raw CMDLINE | --cmdline-file FILE | [--] PROGRAM [ARGS...])\n",
               why);
  return 124;
}

}  // namespace

// An interrupt at the terminal reaches every process on it: this one outlives it to report the
// program's code. A handler, not SetConsoleCtrlHandler(NULL, TRUE), whose ignoring the program
// would inherit.
static BOOL WINAPI outlive_interrupts(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

int wmain(int argc, wchar_t **argv) {
  SetConsoleCtrlHandler(outlive_interrupts, TRUE);
  const wchar_t *out_path = nullptr;
  const wchar_t *cwd = nullptr;
  const wchar_t *image = nullptr;
  std::wstring command_line;
  bool have_command_line = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::wstring option = argv[i];
    if (option == L"--") {
      ++i;
      break;
    }
    if (option.rfind(L"--", 0) != 0) break;
    if (i + 1 >= argc) return usage("option without value");
    const wchar_t *value = argv[++i];
    if (option == L"--out") {
      out_path = value;
    } else if (option == L"--cwd") {
      cwd = value;
    } else if (option == L"--image") {
      image = value;
    } else if (option == L"--env") {
      const wchar_t *equals = std::wcschr(value, L'=');
      if (equals == nullptr || equals == value) return usage("--env needs NAME=VALUE");
      SetEnvironmentVariableW(std::wstring(value, equals).c_str(), equals + 1);
    } else if (option == L"--unset") {
      SetEnvironmentVariableW(value, nullptr);
    } else if (option == L"--raw") {
      command_line = value;
      have_command_line = true;
    } else if (option == L"--cmdline-file") {
      if (!read_utf8_file(value, command_line)) return usage("cannot read the command-line file");
      have_command_line = true;
    } else {
      return usage("unknown option");
    }
  }
  if (!have_command_line) {
    if (i >= argc) return usage("no program given");
    for (int first = i; i < argc; ++i) {
      if (i > first) command_line += L' ';
      command_line += quote_argument(argv[i]);
    }
  } else if (i < argc) {
    return usage("arguments after --raw/--cmdline-file");
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  char line[64];
  // From here on the harness knows that this program ran: what fails later is the program's
  // start or the program, not the start of this probe.
  if (out_path != nullptr) report(out_path, "started");
  if (!CreateProcessW(image, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd, &startup, &info)) {
    std::snprintf(line, sizeof line, "error=%lu", GetLastError());
    report(out_path, line);
    return 125;
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(info.hProcess, &code)) {
    std::snprintf(line, sizeof line, "exit=0x%08lX", code);
  } else {
    std::snprintf(line, sizeof line, "error=%lu", GetLastError());
  }
  CloseHandle(info.hProcess);
  report(out_path, line);
  return 0;
}
