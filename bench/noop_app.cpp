// ombrix_bench_noop.dll: the main library of the benchmark corpus. run_code returns 0 at once,
// so a packed corpus measures the launcher alone.
//
// When OMBRIX_BENCH_MEMORY_REPORT names a file (Windows path), run_code first writes the
// process's memory counters there, as "key=value" lines: the child's peak at the moment the
// application starts, which for an application that does nothing is the child's peak. When
// OMBRIX_BENCH_TIMESTAMP names a file, run_code writes its QueryPerformanceCounter value there,
// which splits an end-to-end run into before and after the application, followed by the
// library's path as run_code received it (library_path=, UTF-8), which tells a run from the
// cache from one per run. Timed runs leave both unset, so they measure a true no-op.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>

static void write_text(const wchar_t *path, const char *text, int length) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, (DWORD)length, &written, NULL);
  CloseHandle(file);
}

static void report_memory(const wchar_t *path) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  ZeroMemory(&counters, sizeof counters);
  counters.cb = sizeof counters;
  char text[512];
  int length;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS *)&counters,
                              sizeof counters)) {
    length = snprintf(text, sizeof text,
                      "child_peak_working_set=%llu\nchild_working_set=%llu\n"
                      "child_peak_pagefile=%llu\nchild_private=%llu\n",
                      (unsigned long long)counters.PeakWorkingSetSize,
                      (unsigned long long)counters.WorkingSetSize,
                      (unsigned long long)counters.PeakPagefileUsage,
                      (unsigned long long)counters.PrivateUsage);
  } else {
    length = snprintf(text, sizeof text, "child_memory_error=%lu\n", GetLastError());
  }
  write_text(path, text, length);
}

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *library_path) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"OMBRIX_BENCH_TIMESTAMP", path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    char text[64 + 4 * MAX_PATH];
    int n = snprintf(text, sizeof text, "run_code_qpc=%lld\nlibrary_path=", (long long)counter.QuadPart);
    int units = library_path != NULL ? lstrlenW(library_path) : 0;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, library_path, units, text + n, (int)sizeof text - n - 2, NULL, NULL);
    n += bytes > 0 ? bytes : 0;
    text[n++] = '\n';
    write_text(path, text, n);
  }
  length = GetEnvironmentVariableW(L"OMBRIX_BENCH_MEMORY_REPORT", path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) report_memory(path);
  return 0;
}
