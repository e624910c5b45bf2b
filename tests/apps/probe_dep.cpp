// probe_dep.dll: a library that probe.dll loads by name when asked (OMBRIX_PROBE_LOAD), to show
// which directories the launcher lets the application's libraries be found in.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t *probe_dep_text() { return L"probe_dep loaded"; }
