#pragma once
// The launcher's abnormal ends through abort(). All but the last are silent: no message of
// their own. Each name says why a process may end there; the fatal forms with messages are in
// common/fatal.h. Portable (no Windows header): the host's fuzz and sanitizer builds wrap
// abort() at link time to catch these.
#include <stdlib.h>

// Text, or a platform answer, that does not fit the fixed buffer meant for it.
[[noreturn]] inline void abort_on_overflow(void) { abort(); }

// A platform result the launcher cannot do without (a query, a conversion, an allocation).
[[noreturn]] inline void abort_on_platform_failure(void) { abort(); }

// A value that this launcher's own code writes (an inherited spec value, the marker), or an
// argument its own callers pass, is not in the form it writes: nothing derived from it could be
// trusted.
[[noreturn]] inline void abort_on_broken_form(void) { abort(); }

// A failure that was just reported on standard error and whose form ends the process
// abnormally rather than with an exit status (fatal_spec_error).
[[noreturn]] inline void abort_after_report(void) { abort(); }
