// ombrix_test_dep.dll, built twice: the copy beside the main library answers 1, the copy
// planted in the current directory answers 2.
extern "C" __declspec(dllexport) int dependency_value(void) { return DEPENDENCY_VALUE; }
