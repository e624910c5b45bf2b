// A main library for the hand-off tests: run_code reports what it got on standard output and
// returns the value of OMBRIX_TEST_RUN_CODE_RESULT (0 when unset).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

extern "C" __declspec(dllexport) int run_code(int argument_count, wchar_t **argument_vector,
                                              const wchar_t *library_path) {
  printf("run_code argc=%d", argument_count);
  for (int i = 0; i < argument_count; i++) printf(" [%ls]", argument_vector[i]);
  printf(" path=%ls\n", library_path);
  fflush(stdout);
  SetEnvironmentVariableW(L"OMBRIX_TEST_RUN_CODE_PATH", library_path);
  wchar_t value[64];
  if (GetEnvironmentVariableW(L"OMBRIX_TEST_RUN_CODE_RESULT", value, 64) == 0) return 0;
  return (int)wcstol(value, NULL, 10);
}
