// hold_file.exe PATH MILLISECONDS [READY_FILE]
// Opens PATH for reading while allowing others to read and write but not to delete, keeps it
// open for MILLISECONDS, then closes it. Used to make a directory's deletion fail for a while.
// READY_FILE (optional) is created once PATH is open, so a test knows when the hold begins.
// Status: 0 after the hold; 1 when PATH cannot be opened; 124 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>

extern "C" {
int _dowildcard = 0;  // arguments exactly as written: no wildcard expansion
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: hold_file PATH MILLISECONDS [READY_FILE]\n");
    return 124;
  }
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  if (argc == 4) {
    HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(held);
  return 0;
}
