// planted.dll: what an attacker would plant where the launcher might load a main library from.
// Its run_code returns 0x4D, a status no other test application gives on its own.
#include <windows.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) { return 0x4D; }
