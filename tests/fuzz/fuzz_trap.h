#pragma once
// Turns the launcher's ways of ending the process into a jump back to the harness, for the
// fuzzers and the sanitizer tests only.
//
// The harness links its own definitions of fatal_message, fatal_system_error, fatal_open_error
// and fatal_spec_error (the launcher's real ones are Windows code), and the program is linked
// with -Wl,--wrap=abort so that the bounded copies and the entry walk's overlong-name path reach
// trap_abort instead of the C library. Outside run_trapped every one of them ends the process
// for real, so a fatal path the harness did not expect still shows up as a crash.
//
// Code run under run_trapped may be left at any read through longjmp: it must keep nothing
// with a destructor on its stack; whatever it allocates belongs to the caller's context.
#include <stddef.h>

enum TrapKind {
  TRAP_NONE = 0,          // the body returned
  TRAP_FATAL_MESSAGE,     // fatal_message; trap_message() holds the text
  TRAP_FATAL_OTHER,       // fatal_system_error, fatal_open_error or fatal_spec_error
  TRAP_ABORT,             // abort()
  TRAP_VIOLATION,         // the harness found a broken invariant (trap_leave)
  TRAP_HARNESS_STOP,      // the harness stopped the body on purpose (trap_leave)
};

// Runs body(context); returns how it ended.
TrapKind run_trapped(void (*body)(void *), void *context);

// Ends the running body with kind (for a broken invariant: TRAP_VIOLATION).
[[noreturn]] void trap_leave(TrapKind kind);

// The message of the latest TRAP_FATAL_MESSAGE, or of the unexpected fatal form.
const char *trap_message(void);
