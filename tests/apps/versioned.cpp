// versioned.dll: a main library that carries a version resource of its own (versioned.rc),
// which ombrix-pack copies into the exe's version information by default.
#include <windows.h>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  (void)argc, (void)argv, (void)library_path;
  return 0;
}
