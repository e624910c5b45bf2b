// Entry point of the console-subsystem launcher (ombrix-pack --console). Its parent makes no
// window: the image links no windowing code (see parent_windows_hooks.h).
#include <windows.h>

#include "launcher/launcher_main.h"

// Arguments reach the application exactly as written: the runtime never expands wildcards.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argument_count, wchar_t **argument_vector) {
  return launcher_main(argument_count, argument_vector, NULL);
}
