// A main library that imports ombrix_test_dep.dll: run_code returns the value of whichever copy
// of that library the loader picked.
extern "C" __declspec(dllimport) int dependency_value(void);

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {
  return dependency_value();
}
