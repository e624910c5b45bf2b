/* app.dll: prints what plugins\greet.dll, beside this library, says. */
#include <ombrix/onefile.h>

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

typedef const char *(*greeting_function)(void);

int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  wchar_t path[MAX_PATH * 4];
  const wchar_t *slash = wcsrchr(library_path, L'\\');
  size_t folder = slash == NULL ? 0 : (size_t)(slash - library_path) + 1;
  HMODULE plugin;
  greeting_function greeting;
  (void)argc;
  (void)argv;
  if (folder + 20 >= sizeof path / sizeof path[0]) return 2;
  wmemcpy(path, library_path, folder);
  wcscpy(path + folder, L"plugins\\greet.dll");
  /* Its own dependencies come from its folder. */
  plugin = LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (plugin == NULL) {
    printf("plugins\\greet.dll did not load (error %lu)\n", GetLastError());
    return 3;
  }
  greeting = (greeting_function)(void (*)(void))GetProcAddress(plugin, "greeting");
  if (greeting == NULL) {
    printf("plugins\\greet.dll has no greeting\n");
    return 4;
  }
  printf("Plugin: %s\n", greeting());
  return 0;
}
