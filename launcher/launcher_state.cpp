// The process-wide record lives in its own object, so that any phase can be linked and tested
// without the entry routine and the payload placed by the packer.
#include "launcher/launcher_state.h"

LauncherState launcher_state;

void read_module_path(void) {
  if (GetModuleFileNameW(NULL, launcher_state.module_path, MODULE_PATH_CAPACITY) == 0) {
    launcher_state.module_path[0] = L'\0';
  }
}
