// load_main.exe LIBRARY [ARGS...]
// Loads an application's main library the way the launcher's child does (the library's own
// directory added with AddDllDirectory; dependencies searched in the library's directory, the
// added directories and System32 only) and returns what its run_code returns. run_code gets
// our own argument vector minus LIBRARY, so argument 0 stays this program. Lets the test
// applications be checked without a launcher.
// Status: run_code's result; 2 when the library cannot be loaded or has no run_code.
#include <windows.h>

#include <cstdio>
#include <string>

extern "C" {
int _dowildcard = 0;  // arguments exactly as written: no wildcard expansion
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_main LIBRARY [ARGS...]\n");
    return 2;
  }
  SetDllDirectoryW(L"");
  wchar_t full[4096];
  DWORD length = GetFullPathNameW(argv[1], 4096, full, nullptr);
  if (length == 0 || length >= 4096) {
    std::fprintf(stderr, "load_main: bad path\n");
    return 2;
  }
  std::wstring directory(full);
  directory.resize(directory.find_last_of(L'\\'));
  AddDllDirectory(directory.c_str());
  HMODULE library = LoadLibraryExW(full, nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                       LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    std::fprintf(stderr, "load_main: cannot load %ls (error %lu)\n", full, GetLastError());
    return 2;
  }
  using RunCode = int (*)(int, wchar_t **, const wchar_t *);
  auto run_code = reinterpret_cast<RunCode>(reinterpret_cast<void *>(GetProcAddress(library, "run_code")));
  if (run_code == nullptr) {
    std::fprintf(stderr, "load_main: no run_code in %ls\n", full);
    return 2;
  }
  for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
  argv[argc - 1] = nullptr;
  return run_code(argc - 1, argv, full);
}
