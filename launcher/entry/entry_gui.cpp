// Entry point of the GUI-subsystem launcher (the default).
#include <windows.h>
#include <stdlib.h>

#include "launcher/launcher_state.h"

// Arguments reach the application exactly as written: the runtime never expands wildcards.
extern "C" {
int _dowildcard = 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return launcher_main(__argc, __wargv);
}
