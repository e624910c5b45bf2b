// planted.dll: what an attacker would plant where the launcher might load a main library from.
// Its run_code returns 0x4D, a status no other test application gives on its own; planted in
// the place of probe_dep.dll, its probe_dep_text says "planted".
#include <windows.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) { return 0x4D; }

extern "C" __declspec(dllexport) const wchar_t *probe_dep_text() { return L"planted"; }
