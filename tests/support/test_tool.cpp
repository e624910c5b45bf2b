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
//
// Status 124 on bad usage (no command, an unknown one, wrong arguments).
#include <windows.h>

#include <cstdio>
#include <cwchar>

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

int wmain(int argc, wchar_t **argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"print-args") == 0) return print_args(argc - 2, argv + 2);
  if (argc >= 2 && std::wcscmp(argv[1], L"hold") == 0 && (argc == 4 || argc == 5)) {
    return hold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  std::fprintf(stderr, "usage: test_tool hold PATH MILLISECONDS [READY_FILE] | print-args ARGUMENTS...\n");
  return 124;
}
