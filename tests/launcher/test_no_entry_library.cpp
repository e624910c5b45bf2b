// A library that exports something, but not run_code.
extern "C" __declspec(dllexport) int not_run_code(void) { return 1; }
