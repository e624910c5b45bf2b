// start_storm.exe: starts itself again, as fast as it can, and tells how each start went. A
// reproducer for process starts that Wine fails before the new process runs any of its code
// (CreateProcessW failing with ERROR_INTERNAL_ERROR): not a test, it asserts nothing.
//
//   start_storm [STARTS [AT_ONCE]]   STARTS starts (default 300), AT_ONCE running at a time (4)
//   start_storm child                what each start runs: exits with code 7 at once
// Prints one line per failed start ("start N: error E" or "start N: exit code X"), then
// "starts=S failed_to_start=F wrong_exit=W". Built for the GUI subsystem, as the launcher is.
// Status: 0 when every start worked, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv) {
  if (argc > 1 && std::wcscmp(argv[1], L"child") == 0) return 7;
  const long starts = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : 300;
  const long at_once = argc > 2 ? std::wcstol(argv[2], nullptr, 10) : 4;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = std::wstring(L"\"") + self + L"\" child";

  long failed = 0, wrong = 0;
  std::vector<HANDLE> running;
  auto reap = [&](size_t index, long number) {
    WaitForSingleObject(running[index], INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(running[index], &code);
    if (code != 7) {
      std::fprintf(stderr, "start %ld: exit code 0x%08lX\n", number, code);
      wrong++;
    }
    CloseHandle(running[index]);
    running.erase(running.begin() + static_cast<long>(index));
  };
  for (long i = 0; i < starts; i++) {
    if (static_cast<long>(running.size()) >= at_once) reap(0, i);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::wstring mutable_line = line;
    if (!CreateProcessW(self, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      std::fprintf(stderr, "start %ld: error %lu\n", i, GetLastError());
      failed++;
      continue;
    }
    CloseHandle(info.hThread);
    running.push_back(info.hProcess);
  }
  while (!running.empty()) reap(0, starts);
  std::fprintf(stderr, "starts=%ld failed_to_start=%ld wrong_exit=%ld\n", starts, failed, wrong);
  return failed || wrong ? 1 : 0;
}
