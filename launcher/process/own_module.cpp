// The own module path.
#include "launcher/process/own_module.h"

#include <windows.h>

#include "common/capacities.h"

static wchar_t module_path[MODULE_PATH_CAPACITY];

void read_module_path(void) {
  // A cut name may name another file, one that lower-rights code could place beside the exe.
  DWORD length = GetModuleFileNameW(NULL, module_path, MODULE_PATH_CAPACITY);
  if (length == 0 || length >= PATH_CAPACITY) {
    module_path[0] = L'\0';
  }
}

const wchar_t *own_module_path(void) { return module_path; }
