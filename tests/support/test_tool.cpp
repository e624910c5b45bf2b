// test_tool.exe COMMAND ARGUMENTS...: small Windows-side jobs for tests of both sides, one
// program with a subcommand each (add new ones here rather than a new helper program).
//
//   hold PATH MILLISECONDS [READY_FILE]
//       Opens PATH for reading while allowing others to read and write but not to delete,
//       keeps it open for MILLISECONDS, then closes it: a directory's deletion fails for a
//       while. READY_FILE (optional) is created once PATH is open, so a test knows when the
//       hold begins. Status 0 after the hold; 1 when PATH cannot be opened.
//
//   print-args ARGUMENTS...
//       The ordinary program: writes each argument that follows, as the runtime split the
//       command line, to standard output, one line each, as the hexadecimal bytes of its UTF-8
//       form. Status 0.
//   identity SIZES EXE...
//       What Windows itself reads of each exe's identity, through its own calls, as lines
//       "KEY=VALUE" (UTF-8) after a line "exe=EXE":
//         version.file, version.product     the fixed part (GetFileVersionInfoW), "a.b.c.d";
//                                           version.file "(none)" when there is no resource
//         version.translation               \VarFileInfo\Translation, "LLLLCCCC" in hex
//         version.<Key>                     each string of the first translation's table
//                                           (VerQueryValueW), left out when absent
//         icon.extracted                    what ExtractIconExW counts in the exe
//         icon.<N>                          for each N in SIZES (comma-separated): the icon
//                                           LoadImageW gives for ID 1 at NxN, "WxH #RRGGBB"
//                                           with the colour of its centre pixel, or "none"
//         manifest.run_level                QueryActCtxW's run level: 1 asInvoker, 2
//                                           highestAvailable, 3 requireAdministrator
//         manifest.<setting>                QueryActCtxSettingsW for dpiAware, dpiAwareness,
//                                           activeCodePage, longPathAware ("" when absent)
//       Status 0; 1 when an exe cannot be opened.
//   window TITLE MILLISECONDS [close]
//       Waits up to MILLISECONDS for a visible top-level window titled exactly TITLE, of any
//       process on this desktop, then prints, as UTF-8, a line "window LEFT TOP RIGHT BOTTOM"
//       (its screen rectangle), a line "client LEFT TOP RIGHT BOTTOM" (its client area on the
//       screen) and a line "control CLASS: TEXT" for each child window (line ends in TEXT shown
//       as \n). With "close", posts WM_CLOSE to it afterwards, as the
//       system does when a user closes it. Status 0 when found; 1 when no such window
//       appeared in time.
//
//   windows STOP_FILE READY_FILE
//       Lists the visible top-level windows every 10 ms until STOP_FILE exists (at most 120 s),
//       then prints one line per window seen, "window class=CLASS pid=PID first_ms=T last_ms=T
//       bar_first=P bar_last=P" (times since the watch began; class as UTF-8; the position of
//       the launcher progress window's bar at its first and last reading, -1 for other
//       windows), and "polls=N".
//       READY_FILE is created after the first listing. Status 0.
//
//   end-session PID DIRECTORY
//       Finds the launcher's session window (class SESSION_WINDOW_CLASS) of process PID,
//       waiting up to 20 s for it, and sends it what the system sends at a log-off:
//       WM_QUERYENDSESSION, then WM_ENDSESSION (TRUE), both with ENDSESSION_LOGOFF. Prints
//       "query=R" (the window's answer), "end_ms=T" (how long WM_ENDSESSION took to return),
//       or "end=process-ended" when the window's process ended before it returned, and
//       "directory=gone|present" (DIRECTORY, looked at right after). Status 0; 1 when no such
//       window appears or a message cannot be sent to a window that still exists.
//
//   console-event PID EVENT DIRECTORY
//       Delivers console event EVENT (a number: 2 close, 5 log-off, 6 shutdown) to process PID
//       as the system does: a new thread in that process at the system's console control
//       routine (CtrlRoutine of KERNELBASE, at the same address in every process), which calls
//       the process's handlers in turn. Waits up to 60 s for that thread and then for the
//       process to end, and prints "handled_ms=T" (how long until the process ended) and
//       "directory=gone|present" (DIRECTORY, looked at right after). Status 0; 1 when the
//       routine is not found, the thread cannot be made, or the process goes on running.
//
//   target-names PID TIME_US RANDOM [PID TIME_US RANDOM]...
//       For each triple, the target directory's name a run would use (the launcher's own
//       TARGET_DIRECTORY_SPEC, expanded with the values as a parent exports them: its process
//       ID, six digits, an 11-character token), one name a line, for a test or benchmark that
//       plants directories killed runs left. Status 0; 1 when a result is not of the name form
//       (is_target_directory_name); a value not in the exported form ends the expansion (the
//       launcher's own check, status 3).
//
// Status 124 on bad usage (no command, an unknown one, wrong arguments).
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <winver.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "common/variables.h"
#include "launcher/per_run/run_names.h"
#include "launcher/windows/parent_windows.h"
#include "paths/path_spec.h"

extern "C" {
int _dowildcard = 0;  // arguments exactly as written: no wildcard expansion
}

static int hold(const wchar_t *path, const wchar_t *milliseconds, const wchar_t *ready) {
  HANDLE held = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "test_tool hold: cannot open %ls (error %lu)\n", path, GetLastError());
    return 1;
  }
  if (ready != nullptr) {
    HANDLE marker = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  }
  Sleep(static_cast<DWORD>(std::wcstoul(milliseconds, nullptr, 10)));
  CloseHandle(held);
  return 0;
}

static int print_args(int count, wchar_t **arguments) {
  static char utf8[3 * 32768 + 4];
  for (int i = 0; i < count; i++) {
    int length = WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    for (int j = 0; j + 1 < length; j++) std::printf("%02x", static_cast<unsigned char>(utf8[j]));
    std::printf("\n");
  }
  return 0;
}

static void print(const char *key, const std::wstring &value) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, value.c_str(), static_cast<int>(value.size()), text.data(), n, nullptr, nullptr);
  std::printf("%s=%s\n", key, text.c_str());
}

static std::wstring version_text(DWORD high, DWORD low) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low));
  return text;
}

static void print_version(const wchar_t *exe) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  std::vector<unsigned char> data(size ? size : 1);
  if (size == 0 || !GetFileVersionInfoW(exe, 0, size, data.data())) {
    print("version.file", L"(none)");
    return;
  }
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) && fixed) {
    print("version.file", version_text(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    print("version.product", version_text(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  }
  WORD *translation = nullptr;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length) ||
      length < 4) {
    print("version.translation", L"(none)");
    return;
  }
  wchar_t table[16];
  std::swprintf(table, 16, L"%04X%04X", translation[0], translation[1]);
  print("version.translation", table);
  for (const wchar_t *key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                             L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
    wchar_t *value = nullptr;
    std::string name = "version.";
    for (const wchar_t *c = key; *c; ++c) name.push_back(static_cast<char>(*c));
    if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void **>(&value), &length) && value) {
      print(name.c_str(), value);
    }
  }
}

// The icon LoadImageW picks for a size, its size and its centre pixel.
static void print_icon(HMODULE module, int size) {
  const std::string key = "icon." + std::to_string(size);
  HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
  if (icon == nullptr) {
    print(key.c_str(), L"none");
    return;
  }
  ICONINFO info{};
  BITMAP bitmap{};
  std::wstring value = L"?";
  if (GetIconInfo(icon, &info) && info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = bitmap.bmWidth;
    header.bmiHeader.biHeight = -bitmap.bmHeight;  // top-down
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &header, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    wchar_t text[64];
    const DWORD centre = rows > 0 ? pixels[(bitmap.bmHeight / 2) * bitmap.bmWidth + bitmap.bmWidth / 2] : 0;
    std::swprintf(text, 64, L"%ldx%ld #%06lX", bitmap.bmWidth, bitmap.bmHeight, centre & 0xFFFFFF);
    value = text;
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  print(key.c_str(), value);
}

static void print_manifest(const wchar_t *exe) {
  ACTCTXW context{};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = exe;
  context.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE handle = CreateActCtxW(&context);
  if (handle == INVALID_HANDLE_VALUE) {
    print("manifest.run_level", L"(no activation context)");
    return;
  }
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
  SIZE_T written = 0;
  if (QueryActCtxW(0, handle, nullptr, RunlevelInformationInActivationContext, &run_level, sizeof run_level,
                   &written)) {
    print("manifest.run_level", std::to_wstring(static_cast<int>(run_level.RunLevel)));
  } else {
    print("manifest.run_level", L"(query failed " + std::to_wstring(GetLastError()) + L")");
  }
  const struct {
    const char *key;
    const wchar_t *ns, *name;
  } settings[] = {{"manifest.dpiAware", L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"},
                  {"manifest.dpiAwareness", L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"},
                  {"manifest.activeCodePage", L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage"},
                  {"manifest.longPathAware", L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware"}};
  for (const auto &setting : settings) {
    wchar_t value[256] = L"";
    SIZE_T length = 0;
    if (!QueryActCtxSettingsW(0, handle, setting.ns, setting.name, value, 256, &length)) value[0] = 0;
    print(setting.key, value);
  }
  ReleaseActCtx(handle);
}

static int identity(const wchar_t *sizes, int count, wchar_t **exes) {
  for (int i = 0; i < count; ++i) {
    print("exe", exes[i]);
    HMODULE module = LoadLibraryExW(exes[i], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
      std::fprintf(stderr, "test_tool identity: cannot open %ls (error %lu)\n", exes[i], GetLastError());
      return 1;
    }
    print_version(exes[i]);
    print("icon.extracted", std::to_wstring(ExtractIconExW(exes[i], -1, nullptr, nullptr, 0)));
    for (const wchar_t *at = sizes; *at;) {
      wchar_t *end = nullptr;
      const long size = std::wcstol(at, &end, 10);
      if (end == at) break;
      print_icon(module, static_cast<int>(size));
      at = *end == L',' ? end + 1 : end;
    }
    FreeLibrary(module);
    print_manifest(exes[i]);
  }
  std::fflush(stdout);
  return 0;
}

static void print_utf8(const std::wstring &text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// GetWindowTextW gives another process's control only its creation caption (an edit
// control's text is not that); WM_GETTEXT, sent, is answered by the control itself and its
// text copied across.
static BOOL CALLBACK print_control(HWND control, LPARAM) {
  wchar_t kind[256] = {};
  GetClassNameW(control, kind, 256);
  DWORD_PTR length = 0;
  SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                      5000, &copied);
  text.resize(copied < text.size() ? static_cast<size_t>(copied) : 0);
  std::wstring shown;
  for (wchar_t unit : text) {
    if (unit == L'\r') continue;
    if (unit == L'\n') shown += L"\\n";
    else shown += unit;
  }
  print_utf8(L"control " + std::wstring(kind) + L": " + shown + L"\n");
  return TRUE;
}

static int window(const wchar_t *title, const wchar_t *milliseconds, bool close) {
  const ULONGLONG deadline = GetTickCount64() + std::wcstoul(milliseconds, nullptr, 10);
  // A window is found by its title from its creation on, before its own WM_CREATE has made
  // its controls; it is shown after that.
  HWND found = FindWindowW(nullptr, title);
  while ((found == nullptr || !IsWindowVisible(found)) && GetTickCount64() < deadline) {
    Sleep(50);
    found = FindWindowW(nullptr, title);
  }
  if (found != nullptr && !IsWindowVisible(found)) found = nullptr;
  if (found == nullptr) {
    std::fprintf(stderr, "test_tool window: no visible window titled '%ls' within %ls ms\n", title, milliseconds);
    return 1;
  }
  RECT rect = {};
  GetWindowRect(found, &rect);
  std::printf("window %ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
  RECT client = {};
  GetClientRect(found, &client);
  MapWindowPoints(found, nullptr, reinterpret_cast<POINT *>(&client), 2);
  std::printf("client %ld %ld %ld %ld\n", client.left, client.top, client.right, client.bottom);
  EnumChildWindows(found, print_control, 0);
  std::fflush(stdout);
  if (close) PostMessageW(found, WM_CLOSE, 0, 0);
  return 0;
}

static bool exists(const wchar_t *path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

static void touch(const wchar_t *path) {
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
}

struct SeenWindow {
  HWND window;
  std::string class_name;
  DWORD pid;
  ULONGLONG first_ms, last_ms;
  int bar_first, bar_last;
};

// -1 for a window other than the launcher's progress window (which answers PBM_GETPOS for the
// bar it draws: another class may give the message a meaning of its own), or when it does not
// answer within 200 ms.
static int bar_position(HWND window) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  DWORD_PTR position = 0;
  if (wcscmp(name, PROGRESS_WINDOW_CLASS) != 0 ||
      !SendMessageTimeoutW(window, PBM_GETPOS, 0, 0, SMTO_NORMAL, 200, &position))
    return -1;
  return static_cast<int>(position);
}

struct Listing {
  std::vector<SeenWindow> *seen;
  ULONGLONG now_ms;
};

static BOOL CALLBACK note_window(HWND window, LPARAM parameter) {
  Listing *listing = reinterpret_cast<Listing *>(parameter);
  if (!IsWindowVisible(window)) return TRUE;
  for (SeenWindow &seen : *listing->seen) {
    if (seen.window == window) {
      seen.last_ms = listing->now_ms;
      int position = bar_position(window);
      if (position >= 0 && seen.bar_first < 0) seen.bar_first = position;
      if (position >= 0) seen.bar_last = position;
      return TRUE;
    }
  }
  wchar_t name[256] = L"";
  GetClassNameW(window, name, 256);
  char utf8[1024] = "";
  WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  int position = bar_position(window);
  listing->seen->push_back({window, utf8, pid, listing->now_ms, listing->now_ms, position, position});
  return TRUE;
}

static int windows(const wchar_t *stop, const wchar_t *ready) {
  std::vector<SeenWindow> seen;
  const ULONGLONG start = GetTickCount64();
  unsigned long polls = 0;
  while (GetTickCount64() - start < 120000) {
    Listing listing = {&seen, GetTickCount64() - start};
    EnumWindows(note_window, reinterpret_cast<LPARAM>(&listing));
    if (polls++ == 0) touch(ready);
    if (exists(stop)) break;
    Sleep(10);
  }
  for (const SeenWindow &window : seen)
    std::printf("window class=%s pid=%lu first_ms=%llu last_ms=%llu bar_first=%d bar_last=%d\n",
                window.class_name.c_str(), window.pid, window.first_ms, window.last_ms, window.bar_first,
                window.bar_last);
  std::printf("polls=%lu\n", polls);
  return 0;
}

struct SessionSearch {
  DWORD pid;
  HWND found;
};

static BOOL CALLBACK find_session_window(HWND window, LPARAM parameter) {
  SessionSearch *search = reinterpret_cast<SessionSearch *>(parameter);
  wchar_t name[256] = L"";
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == search->pid && GetClassNameW(window, name, 256) && std::wcscmp(name, SESSION_WINDOW_CLASS) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

static int end_session(const wchar_t *pid, const wchar_t *directory) {
  SessionSearch search = {static_cast<DWORD>(std::wcstoul(pid, nullptr, 10)), nullptr};
  for (int i = 0; i < 400 && search.found == nullptr; i++) {
    EnumWindows(find_session_window, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) Sleep(50);
  }
  if (search.found == nullptr) {
    std::fprintf(stderr, "test_tool end-session: no session window of process %ls\n", pid);
    return 1;
  }
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(search.found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer)) {
    std::fprintf(stderr, "test_tool end-session: WM_QUERYENDSESSION failed (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("query=%llu\n", static_cast<unsigned long long>(answer));
  const ULONGLONG start = GetTickCount64();
  DWORD_PTR ignored = 0;
  if (SendMessageTimeoutW(search.found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 60000, &ignored)) {
    std::printf("end_ms=%llu\n", GetTickCount64() - start);
  } else if (!IsWindow(search.found)) {
    std::printf("end=process-ended\n");
  } else {
    std::fprintf(stderr, "test_tool end-session: WM_ENDSESSION failed (error %lu)\n", GetLastError());
    return 1;
  }
  std::printf("directory=%s\n", exists(directory) ? "present" : "gone");
  return 0;
}

static int console_event(const wchar_t *pid, const wchar_t *event, const wchar_t *directory) {
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
  if (routine == nullptr) {
    std::fprintf(stderr, "test_tool console-event: no CtrlRoutine in kernelbase\n");
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                   PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                               FALSE, static_cast<DWORD>(std::wcstoul(pid, nullptr, 10)));
  if (process == nullptr) {
    std::fprintf(stderr, "test_tool console-event: cannot open process %ls (error %lu)\n", pid, GetLastError());
    return 1;
  }
  const ULONGLONG start = GetTickCount64();
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(routine)),
                                     reinterpret_cast<void *>(static_cast<ULONG_PTR>(std::wcstoul(event, nullptr, 10))),
                                     0, nullptr);
  if (thread == nullptr) {
    std::fprintf(stderr, "test_tool console-event: CreateRemoteThread failed (error %lu)\n", GetLastError());
    CloseHandle(process);
    return 1;
  }
  WaitForSingleObject(thread, 60000);
  CloseHandle(thread);
  const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
  CloseHandle(process);
  if (!ended) {
    std::fprintf(stderr, "test_tool console-event: process %ls still runs\n", pid);
    return 1;
  }
  std::printf("handled_ms=%llu\n", GetTickCount64() - start);
  std::printf("directory=%s\n", exists(directory) ? "present" : "gone");
  return 0;
}

static void set_variable(const char *name, const wchar_t *value) {
  SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(), value);
}

static int target_names(int count, wchar_t **values) {
  for (int at = 0; at + 2 < count; at += 3) {
    set_variable(PARENT_MARKER_VARIABLE, values[at]);
    set_variable(TIME_US_VARIABLE, values[at + 1]);
    set_variable(RANDOM_VARIABLE, values[at + 2]);
    std::vector<wchar_t> path(32768);
    if (!expand_path_spec(path.data(), TARGET_DIRECTORY_SPEC, path.size())) {
      std::fprintf(stderr, "test_tool target-names: the target directory's spec did not expand\n");
      return 1;
    }
    const wchar_t *backslash = std::wcsrchr(path.data(), L'\\');
    const wchar_t *name = backslash ? backslash + 1 : path.data();
    if (!is_target_directory_name(name)) {
      std::fprintf(stderr, "test_tool target-names: '%ls' is not of the name form\n", name);
      return 1;
    }
    std::printf("%ls\n", name);
  }
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"print-args") == 0) return print_args(argc - 2, argv + 2);
  if (argc >= 4 && std::wcscmp(argv[1], L"identity") == 0) return identity(argv[2], argc - 3, argv + 3);
  if (argc >= 2 && std::wcscmp(argv[1], L"hold") == 0 && (argc == 4 || argc == 5)) {
    return hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"window") == 0 &&
      (argc == 4 || (argc == 5 && std::wcscmp(argv[4], L"close") == 0))) {
    return window(argv[2], argv[3], argc == 5);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"windows") == 0) return windows(argv[2], argv[3]);
  if (argc == 4 && std::wcscmp(argv[1], L"end-session") == 0) return end_session(argv[2], argv[3]);
  if (argc == 5 && std::wcscmp(argv[1], L"console-event") == 0) return console_event(argv[2], argv[3], argv[4]);
  if (argc >= 5 && (argc - 2) % 3 == 0 && std::wcscmp(argv[1], L"target-names") == 0) {
    return target_names(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "usage: test_tool hold PATH MILLISECONDS [READY_FILE]\n"
                       "       test_tool identity SIZES EXE...\n"
                       "       test_tool print-args ARGUMENTS...\n"
                       "       test_tool window TITLE MILLISECONDS [close]\n"
                       "       test_tool windows STOP_FILE READY_FILE\n"
                       "       test_tool end-session PID DIRECTORY\n"
                       "       test_tool console-event PID EVENT DIRECTORY\n"
                       "       test_tool target-names PID TIME_US RANDOM [PID TIME_US RANDOM]...\n");
  return 124;
}
