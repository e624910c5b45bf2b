// test_tool.exe COMMAND ARGUMENTS...: small Windows-side jobs for tests of both sides, one
// program with a subcommand each (add new ones here rather than a new helper program).
//
//   hold PATH MILLISECONDS [READY_FILE]
//       Opens PATH for reading while allowing others to read and write but not to delete,
//       keeps it open for MILLISECONDS, then closes it: a directory's deletion fails for a
//       while. READY_FILE (optional) is created once PATH is open, so a test knows when the
//       hold begins. Status 0 after the hold; 1 when PATH cannot be opened.
//
//   window TITLE MILLISECONDS [close]
//       Waits up to MILLISECONDS for a visible top-level window titled exactly TITLE, of any
//       process on this desktop, then prints, as UTF-8, a line "window LEFT TOP RIGHT BOTTOM"
//       (its screen rectangle), a line "client LEFT TOP RIGHT BOTTOM" (its client area on the
//       screen) and a line "control CLASS: TEXT" for each child window (line ends in TEXT shown
//       as \n). With "close", posts WM_CLOSE to it afterwards, as the
//       system does when a user closes it. Status 0 when found; 1 when no such window
//       appeared in time.
//
// Status 124 on bad usage (no command, an unknown one, wrong arguments).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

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

int wmain(int argc, wchar_t **argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"hold") == 0 && (argc == 4 || argc == 5)) {
    return hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  if (argc >= 2 && std::wcscmp(argv[1], L"window") == 0 &&
      (argc == 4 || (argc == 5 && std::wcscmp(argv[4], L"close") == 0))) {
    return window(argv[2], argv[3], argc == 5);
  }
  std::fprintf(stderr,
               "usage: test_tool hold PATH MILLISECONDS [READY_FILE]\n"
               "       test_tool window TITLE MILLISECONDS [close]\n");
  return 124;
}
