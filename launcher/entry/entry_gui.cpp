// Entry point of the GUI-subsystem launcher (the default), with the parent's windows.
#include <windows.h>
#include <stdlib.h>

#include "launcher/launcher_main.h"
#include "launcher/windows/parent_windows.h"

// Arguments reach the application exactly as written: the runtime never expands wildcards.
extern "C" {
int _dowildcard = 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return launcher_main(__argc, __wargv, &gui_parent_windows);
}
