// probe.dll: the packed test application. Its run_code reports what it received and does what
// its environment asks, so that end-to-end tests can see the launcher from the application's
// side. The arguments are only reported, never interpreted: any vector can be tested.
//
// Environment (all optional):
//   OMBRIX_PROBE_REPORT       Windows path: the report goes to this file (written to "<path>.tmp"
//                             and renamed, so a reader never sees half a report); unset: stdout.
//   OMBRIX_PROBE_STDIN        "1": read standard input to its end and report it.
//   OMBRIX_PROBE_STDOUT       text written to standard output as UTF-8 (before the report).
//   OMBRIX_PROBE_STDERR       text written to standard error as UTF-8.
//   OMBRIX_PROBE_LOAD         a library name, loaded with LoadLibraryExW searching only the
//                             directories added with AddDllDirectory and System32 ...
//   OMBRIX_PROBE_LOAD_FLAGS   ... or with these LoadLibraryExW flags (0x-hex or decimal; 0 is
//                             the plain LoadLibraryW search order).
//   OMBRIX_PROBE_SPAWN        a command line started without a console and without inherited
//                             handles; "{LIBDIR}" in it becomes the library's directory.
//   OMBRIX_PROBE_SPAWN_READY  Windows path of a file the spawned program creates when ready;
//                             the probe waits for it (at most 20 s).
//   OMBRIX_PROBE_ENV          comma-separated names of further variables to report.
//   OMBRIX_PROBE_TREE         "1": report every file below the library's directory, with its
//                             size and FNV-1a 64 hash, so a test can compare what the launcher
//                             unpacked while it is still there.
//   OMBRIX_PROBE_WINDOW       a title: before the report, show a top-level window with it (class
//                             "OmbrixProbeWindow", 480x240, a white client area) and keep its
//                             messages flowing while waiting for OMBRIX_PROBE_WAIT_FOR.
//   OMBRIX_PROBE_WAIT_FOR     Windows path: after the report, wait until this file exists (at
//                             most 60 s), so a test decides when the application ends.
//   OMBRIX_PROBE_LATER        Windows path: after the wait, a second report goes there (as the
//                             first is written) of what the application loads and reads then:
//                             OMBRIX_PROBE_LATER_LOAD, a library name loaded as OMBRIX_PROBE_LOAD
//                             is (later_load=ok|error:CODE, later_load_path, later_load_text),
//                             and OMBRIX_PROBE_LATER_READ, a path relative to the library's
//                             directory (later_read=SIZE:HASH, or "missing").
//   OMBRIX_PROBE_SLEEP_MS     sleep this long after the report (and after the wait).
//   OMBRIX_PROBE_CRASH        "1": an access violation after the sleep.
//   OMBRIX_PROBE_STATUS       run_code's result: decimal, 0x-hex, negative allowed; taken
//                             modulo 2^32 (so 0xFFFFFFFF and -1 are the same). Default 0.
//   OMBRIX_PROBE_ATTACH_MARK  Windows path of a file created when the library is loaded (in
//                             DllMain, before run_code): shows that a copy was loaded at all.
//   OMBRIX_PROBE_ON_INTERRUPT what Ctrl-C and Ctrl-Break do, from the start of run_code:
//                             "continue": nothing, the probe goes on (as a REPL does);
//                             "exit:N": the process exits with N at once. Unset: the default.
//   OMBRIX_PROBE_IDENTITY     "1": report what the exe's manifest made of the process: its
//                             active code page (GetACP).
//
// Report: UTF-8 lines "key=value"; every text value is the lower-case hex of its UTF-8 bytes
// (empty for an empty text), "~" for an unset variable. First line "probe=1", last "end".
//   probe=1 | pid=N | ppid=N (the process that started this one) | argc=N | argv.I=HEX... | command_line=HEX | module=HEX | library_path=HEX
//   cwd=HEX | env.NAME=HEX or ~ | wgetenv.NAME=HEX or ~ | getenv.NAME=HEX or ~ (the C runtime's
//   copies of OMBRIX_ONEFILE_DIRECTORY and OMBRIX_ORIGINAL_ARGV0; getenv's bytes as they are) | stdin=HEX | stdout=HEX ... | load=ok|error:CODE
//   load_path=HEX | load_text=HEX | spawn=ok:PID|error:CODE | spawn_ready=yes|no | window=ok|error:CODE
//   tree.HEX(relative path, '/'-separated)=SIZE:HASH (16 hex digits) | acp=N | end
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string to_utf8(const std::wstring &text) {
  if (text.empty()) return {};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
  return out;
}

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string whex(const std::wstring &text) { return hex(to_utf8(text)); }

// Distinguishes an unset variable from an empty one: the report must tell them apart.
bool get_env(const wchar_t *name, std::wstring &value) {
  SetLastError(0);
  DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) {
    value.clear();
    return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  }
  value.assign(needed, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
  value.resize(got);
  return true;
}

std::wstring env_or_empty(const wchar_t *name) {
  std::wstring value;
  get_env(name, value);
  return value;
}

void write_all(HANDLE handle, const std::string &bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
        written == 0)
      return;
    done += written;
  }
  FlushFileBuffers(handle);
}

std::string read_all(HANDLE handle) {
  std::string bytes;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

std::wstring current_directory() {
  DWORD needed = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(needed, L'\0');
  DWORD got = GetCurrentDirectoryW(needed, dir.data());
  dir.resize(got);
  return dir;
}

std::wstring module_path(HMODULE module) {
  std::wstring path(32768, L'\0');
  DWORD got = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  path.resize(got);
  return path;
}

std::wstring directory_of(const std::wstring &path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void report_env(std::string &report, const std::wstring &name) {
  std::wstring value;
  report += "env." + to_utf8(name) + "=" + (get_env(name.c_str(), value) ? whex(value) : "~") + "\n";
}

// The variable as the C runtime this library shares with the launcher (msvcrt.dll) holds it:
// its wide copy (_wgetenv) and its narrow one (getenv, in the ANSI code page).
void report_runtime_env(std::string &report, const std::wstring &name) {
  const wchar_t *wide = _wgetenv(name.c_str());
  report += "wgetenv." + to_utf8(name) + "=" + (wide != nullptr ? whex(wide) : "~") + "\n";
  std::string narrow_name(name.begin(), name.end());
  const char *narrow = getenv(narrow_name.c_str());
  report += "getenv." + to_utf8(name) + "=" + (narrow != nullptr ? hex(narrow) : "~") + "\n";
}

void load_library(std::string &report, const std::wstring &name, const std::string &key = "load") {
  DWORD flags = LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
  std::wstring given = env_or_empty(L"OMBRIX_PROBE_LOAD_FLAGS");
  if (!given.empty()) flags = static_cast<DWORD>(std::wcstoul(given.c_str(), nullptr, 0));
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, flags);
  if (module == nullptr) {
    report += key + "=error:" + std::to_string(GetLastError()) + "\n";
    return;
  }
  report += key + "=ok\n";
  report += key + "_path=" + whex(module_path(module)) + "\n";
  using TextFunction = const wchar_t *(*)();
  auto text = reinterpret_cast<TextFunction>(reinterpret_cast<void *>(GetProcAddress(module, "probe_dep_text")));
  if (text != nullptr) report += key + "_text=" + whex(text()) + "\n";
}

// The spawned program must not keep the launcher's standard handles: a test that reads them
// to their end would wait for it. Hence no inherited handles and no console.
void spawn(std::string &report, std::wstring command_line, const std::wstring &library_dir) {
  const std::wstring key = L"{LIBDIR}";
  for (size_t at = command_line.find(key); at != std::wstring::npos; at = command_line.find(key, at))
    command_line.replace(at, key.size(), library_dir), at += library_dir.size();
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    report += "spawn=error:" + std::to_string(GetLastError()) + "\n";
    return;
  }
  report += "spawn=ok:" + std::to_string(info.dwProcessId) + "\n";
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::wstring ready;
  if (get_env(L"OMBRIX_PROBE_SPAWN_READY", ready) && !ready.empty()) {
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
      seen = GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (!seen) Sleep(50);
    }
    report += std::string("spawn_ready=") + (seen ? "yes" : "no") + "\n";
  }
}

// FNV-1a 64 over a file's bytes; the host computes the same for its copy.
bool hash_file(const std::wstring &path, std::uint64_t &size, std::uint64_t &hash) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  static unsigned char buffer[1 << 16];
  size = 0;
  hash = 0xcbf29ce484222325ULL;
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 0x100000001b3ULL;
    size += got;
  }
  CloseHandle(file);
  return true;
}

void report_tree(std::string &report, const std::wstring &directory, const std::wstring &prefix) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = directory + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      report_tree(report, path, prefix + name + L"/");
      continue;
    }
    std::uint64_t size = 0, hash = 0;
    if (!hash_file(path, size, hash)) {
      report += "tree." + whex(prefix + name) + "=unreadable\n";
      continue;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    report += "tree." + whex(prefix + name) + "=" + std::to_string(size) + ":" + digits + "\n";
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// To the file a variable names (stdout when unset).
void deliver_to(const wchar_t *variable, const std::string &report) {
  std::wstring path;
  if (!get_env(variable, path) || path.empty()) {
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), report);
    return;
  }
  std::wstring temporary = path + L".tmp";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    write_all(GetStdHandle(STD_ERROR_HANDLE),
              "probe: cannot create report file (error " + std::to_string(GetLastError()) + ")\n");
    return;
  }
  write_all(file, report);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void deliver(const std::string &report) { deliver_to(L"OMBRIX_PROBE_REPORT", report); }

// What the application loads and reads once it has run a while (OMBRIX_PROBE_LATER).
void report_later(const std::wstring &library_dir) {
  std::string report = "probe=1\n";
  std::wstring text;
  if (get_env(L"OMBRIX_PROBE_LATER_LOAD", text) && !text.empty()) load_library(report, text, "later_load");
  if (get_env(L"OMBRIX_PROBE_LATER_READ", text) && !text.empty()) {
    std::uint64_t size = 0, hash = 0;
    if (hash_file(library_dir + L"\\" + text, size, hash)) {
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
      report += "later_read=" + std::to_string(size) + ":" + digits + "\n";
    } else {
      report += "later_read=missing\n";
    }
  }
  report += "end\n";
  deliver_to(L"OMBRIX_PROBE_LATER", report);
}

// The ID of the process that started this one, from the system's process list; 0 if not found.
DWORD parent_process_id() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// Messages are handled while waiting, so a window of the probe stays responsive.
void wait_for_file(const std::wstring &path) {
  for (int i = 0; i < 1200 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

void show_window(std::string &report, const std::wstring &title) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"OmbrixProbeWindow";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, L"OmbrixProbeWindow", title.c_str(), WS_OVERLAPPEDWINDOW, 40, 40, 480, 240,
                                nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) {
    report += "window=error:" + std::to_string(GetLastError()) + "\n";
    return;
  }
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  report += "window=ok\n";
}

// Hidden from the optimiser, so the store below really faults instead of being folded into a
// trap instruction (which would give a different exception code).
volatile std::uintptr_t crash_address = 0;

}  // namespace

// Loading alone runs this, so a test can tell a library that was never loaded from one that was
// loaded but never reached run_code. Only a file is created: little else is safe under the
// loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t mark[4096];
  DWORD length = GetEnvironmentVariableW(L"OMBRIX_PROBE_ATTACH_MARK", mark, 4096);
  if (length == 0 || length >= 4096) return TRUE;
  HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

static UINT interrupt_exit_status;

static BOOL WINAPI go_on_after_interrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

static BOOL WINAPI exit_on_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(interrupt_exit_status);
  return FALSE;
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  const std::wstring on_interrupt = env_or_empty(L"OMBRIX_PROBE_ON_INTERRUPT");
  if (on_interrupt == L"continue") SetConsoleCtrlHandler(go_on_after_interrupt, TRUE);
  if (on_interrupt.rfind(L"exit:", 0) == 0) {
    interrupt_exit_status = static_cast<UINT>(std::wcstoul(on_interrupt.c_str() + 5, nullptr, 0));
    SetConsoleCtrlHandler(exit_on_interrupt, TRUE);
  }
  std::string report = "probe=1\n";
  report += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  report += "ppid=" + std::to_string(parent_process_id()) + "\n";
  report += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i)
    report += "argv." + std::to_string(i) + "=" + (argv && argv[i] ? whex(argv[i]) : "~") + "\n";
  report += "command_line=" + whex(GetCommandLineW()) + "\n";
  report += "module=" + whex(module_path(nullptr)) + "\n";
  std::wstring library = library_path ? library_path : L"";
  report += "library_path=" + (library_path ? whex(library) : "~") + "\n";
  report += "cwd=" + whex(current_directory()) + "\n";
  for (const wchar_t *name : {L"OMBRIX_ONEFILE_DIRECTORY", L"OMBRIX_ORIGINAL_ARGV0", L"OMBRIX_ONEFILE_PARENT",
                              L"OMBRIX_ONEFILE_START", L"OMBRIX_ONEFILE_TIME_US", L"OMBRIX_ONEFILE_RANDOM",
                              L"OMBRIX_ONEFILE_TARGET_IDENTITY", L"OMBRIX_ONEFILE_CHILD_MARK"})
    report_env(report, name);
  for (const wchar_t *name : {L"OMBRIX_ONEFILE_DIRECTORY", L"OMBRIX_ORIGINAL_ARGV0"}) report_runtime_env(report, name);
  std::wstring extra = env_or_empty(L"OMBRIX_PROBE_ENV");
  for (size_t start = 0; start < extra.size();) {
    size_t comma = extra.find(L',', start);
    if (comma == std::wstring::npos) comma = extra.size();
    if (comma > start) report_env(report, extra.substr(start, comma - start));
    start = comma + 1;
  }

  std::wstring text;
  if (get_env(L"OMBRIX_PROBE_STDOUT", text)) write_all(GetStdHandle(STD_OUTPUT_HANDLE), to_utf8(text));
  if (get_env(L"OMBRIX_PROBE_STDERR", text)) write_all(GetStdHandle(STD_ERROR_HANDLE), to_utf8(text));
  if (env_or_empty(L"OMBRIX_PROBE_STDIN") == L"1")
    report += "stdin=" + hex(read_all(GetStdHandle(STD_INPUT_HANDLE))) + "\n";
  if (get_env(L"OMBRIX_PROBE_LOAD", text) && !text.empty()) load_library(report, text);
  if (get_env(L"OMBRIX_PROBE_SPAWN", text) && !text.empty()) spawn(report, text, directory_of(library));
  if (env_or_empty(L"OMBRIX_PROBE_TREE") == L"1") report_tree(report, directory_of(library), L"");
  if (env_or_empty(L"OMBRIX_PROBE_IDENTITY") == L"1") report += "acp=" + std::to_string(GetACP()) + "\n";
  if (get_env(L"OMBRIX_PROBE_WINDOW", text) && !text.empty()) show_window(report, text);
  report += "end\n";
  deliver(report);

  std::wstring value = env_or_empty(L"OMBRIX_PROBE_WAIT_FOR");
  if (!value.empty()) wait_for_file(value);
  value = env_or_empty(L"OMBRIX_PROBE_LATER");
  if (!value.empty()) report_later(directory_of(library));
  value = env_or_empty(L"OMBRIX_PROBE_SLEEP_MS");
  if (!value.empty()) Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
  if (env_or_empty(L"OMBRIX_PROBE_CRASH") == L"1") *reinterpret_cast<volatile int *>(crash_address) = 1;
  value = env_or_empty(L"OMBRIX_PROBE_STATUS");
  return static_cast<int>(static_cast<std::uint32_t>(std::wcstoll(value.c_str(), nullptr, 0)));
}
