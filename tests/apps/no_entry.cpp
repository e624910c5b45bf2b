// no_entry.dll: a well-formed library that lacks run_code, for the launcher's "entry point not
// found" path (and the packer's refusal of such a main library).
#include <windows.h>

extern "C" __declspec(dllexport) int not_run_code(int, wchar_t **, const wchar_t *) { return 0; }
