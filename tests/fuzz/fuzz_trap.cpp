// Harness-only fatal forms and abort: a jump back into run_trapped while a body runs, the
// real end of the process otherwise.
#include "tests/fuzz/fuzz_trap.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "common/fatal.h"

namespace {

jmp_buf trap_point;
// True only while body runs, which is when trap_point names a live frame that longjmp may return
// to.
volatile bool trap_armed = false;
TrapKind trap_kind = TRAP_NONE;
const char *trap_text = "";
// Static, because trap_text still points here after the jump has discarded the stack frames.
char other_text[160];

}  // namespace

extern "C" [[noreturn]] void __real_abort(void);

TrapKind run_trapped(void (*body)(void *), void *context) {
  trap_kind = TRAP_NONE;
  trap_text = "";
  // setjmp gives 0 on the direct call; trap_leave's longjmp makes it return again with 1, skipping
  // this block.
  if (setjmp(trap_point) == 0) {
    trap_armed = true;
    body(context);
    trap_armed = false;
    return TRAP_NONE;
  }
  // The jump bypassed the disarming above; left armed, a later abort would jump into a finished
  // frame.
  trap_armed = false;
  return trap_kind;
}

void trap_leave(TrapKind kind) {
  if (!trap_armed) {
    fprintf(stderr, "trap_leave outside a trapped body\n");
    __real_abort();
  }
  trap_kind = kind;
  longjmp(trap_point, 1);
}

const char *trap_message(void) { return trap_text; }

// Every reference to abort in the program lands here (-Wl,--wrap=abort).
extern "C" [[noreturn]] void __wrap_abort(void) {
  if (trap_armed) trap_leave(TRAP_ABORT);
  __real_abort();
}

void fatal_message(const char *message) {
  if (!trap_armed) {
    fprintf(stderr, "fatal_message outside a trapped body: %s\n", message);
    __real_abort();
  }
  // Only the pointer is kept, so the text must outlive the body's stack frames.
  trap_text = message;
  trap_leave(TRAP_FATAL_MESSAGE);
}

static void other_fatal(const char *form) {
  snprintf(other_text, sizeof other_text, "%s", form);
  // Checked before trap_leave does, so that stderr names the fatal form.
  if (!trap_armed) {
    fprintf(stderr, "%s outside a trapped body\n", form);
    __real_abort();
  }
  trap_text = other_text;
  trap_leave(TRAP_FATAL_OTHER);
}

void fatal_system_error(const char *, unsigned long) {
  other_fatal("fatal_system_error");
  // Not reached: other_fatal either jumps or aborts, though it is not marked [[noreturn]].
  __real_abort();
}

void fatal_open_error(const wchar_t *) {
  other_fatal("fatal_open_error");
  __real_abort();
}

void fatal_spec_error(const wchar_t *) {
  other_fatal("fatal_spec_error");
  __real_abort();
}
