// planted_mark.dll: what an attacker would put beside an exe under the name of a system DLL the
// exe uses. It exports nothing; once loaded, its entry point creates
// <OMBRIX_PLANTED_MARK_DIR>\<its own file name>.mark, so that a test sees it ran, under
// whichever name it was planted. No C runtime and no import but KERNEL32, so that nothing it
// needs is one of the names it stands in for.
#include <windows.h>

extern "C" BOOL WINAPI planted_mark_entry(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  // Buffers stay below a page: without the runtime there is no stack probe.
  wchar_t mark[1024];
  DWORD length = GetEnvironmentVariableW(L"OMBRIX_PLANTED_MARK_DIR", mark, 700);
  wchar_t own[300];
  DWORD own_length = GetModuleFileNameW(instance, own, 300);
  if (length == 0 || length >= 700 || own_length == 0 || own_length >= 300) return TRUE;
  const wchar_t *name = own;
  for (const wchar_t *unit = own; *unit != L'\0'; ++unit)
    if (*unit == L'\\') name = unit + 1;
  lstrcatW(mark, L"\\");
  lstrcatW(mark, name);
  lstrcatW(mark, L".mark");
  HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}
