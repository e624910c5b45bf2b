#pragma once
// The launcher's fatal forms. None of them returns and none cleans up: once extraction has
// begun, the target directory stays on disk.
// Portable on purpose (no Windows header): the payload reader and the entry stream build on the
// host too, for fuzzing.
#include <stddef.h>

// message + "\n" on standard output, exit status 2.
[[noreturn]] void fatal_message(const char *message);

// "<message> ([Error <code>] <system text>)\n" on standard error, exit status 2. The text is
// the English system message for code, with its trailing line breaks removed, or "no system
// text for this code" when the system has none.
[[noreturn]] void fatal_system_error(const char *message, unsigned long code);

// "Error, failed to open '<path>' for writing.\n" on standard error, exit status 2.
[[noreturn]] void fatal_open_error(const wchar_t *path);

// "Error, couldn't runtime expand spec '<spec>'.\n" on standard error, then an abnormal end
// (abort_after_report, common/abort.h).
[[noreturn]] void fatal_spec_error(const wchar_t *spec);

// A routine that fatal_message, fatal_system_error and fatal_open_error run after their line and
// before the process ends, at most once (one that itself ends fatally runs no further one), and
// not from fatal_spec_error or an abort. NULL, the default, for none. The parent's run sets the
// sweep of earlier runs' directories (stale_sweep.h) once its unpack has begun, so a start that
// fails still recovers what earlier ones left.
void set_fatal_epilogue(void (*epilogue)(void));

// The English system text for code, trailing line breaks removed, into text (capacity bytes).
// Returns false when the system has no text for the code.
bool format_system_text(unsigned long code, char *text, size_t capacity);
