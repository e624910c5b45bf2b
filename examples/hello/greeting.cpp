// greeting.dll: a library of the example application, shipped beside hello.dll. hello.dll
// imports it, so the system finds it next to the main library when the launcher loads that.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t *greeting(void) {
  return L"Greetings from greeting.dll";
}
