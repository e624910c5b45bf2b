// The shared record lives in its own object, so that any phase can be linked and tested
// without the entry routine and the payload placed by the packer.
#include "launcher/shared/launcher_state.h"

LauncherState launcher_state;
