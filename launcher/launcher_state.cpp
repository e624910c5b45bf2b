// The process-wide record lives in its own object, so that any phase can be linked and tested
// without the entry routine and the payload placed by the packer.
#include "launcher/launcher_state.h"

LauncherState launcher_state;

void read_module_path(void) {
  // A cut name may name another file, one that lower-rights code could place beside the exe.
  DWORD length = GetModuleFileNameW(NULL, launcher_state.module_path, MODULE_PATH_CAPACITY);
  if (length == 0 || length >= PATH_CAPACITY) {
    launcher_state.module_path[0] = L'\0';
  }
}
