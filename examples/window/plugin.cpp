// plugin.dll: a library of the window example that window.dll loads while it runs
// (LoadLibraryW, by name), as applications load plugins.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t *plugin_description(void) {
  return L"plugin.dll, loaded at run time from the application folder";
}
