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

// True for the codes with which Windows refuses to load a file because its code integrity or
// application control policy forbids it: an image whose signature or hash fails
// (ERROR_INVALID_IMAGE_HASH, 577), Software Restriction Policies and AppLocker
// (ERROR_ACCESS_DISABLED_BY_POLICY, 1260; ERROR_ACCESS_DISABLED_NO_SAFER_UI_BY_POLICY, 786), App
// Control for Business and Smart App Control (ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION 4551 to
// ERROR_SYSTEM_INTEGRITY_REPUTATION_OFFLINE 4559, ERROR_SYSTEM_INTEGRITY_REPUTATION_UNFRIENDLY_FILE
// 4580 to ERROR_SYSTEM_INTEGRITY_REPUTATION_EXPLICIT_DENY_FILE 4582) and an application execution
// condition not met (ERROR_APPEXEC_CONDITION_NOT_SATISFIED, 3060).
bool is_policy_refusal(unsigned long code);

// fatal_system_error's line for code, then "'<path>' was refused by Windows' code integrity or
// application control policy (Smart App Control, App Control for Business or AppLocker).\n",
// both on standard error, exit status 2.
[[noreturn]] void fatal_policy_refusal(const char *message, unsigned long code, const wchar_t *path);

// "Error, failed to open '<path>' for writing.\n" on standard error, exit status 2.
[[noreturn]] void fatal_open_error(const wchar_t *path);

// "Error, couldn't runtime expand spec '<spec>'.\n" on standard error, then an abnormal end
// (abort_after_report, common/abort.h).
[[noreturn]] void fatal_spec_error(const wchar_t *spec);

// A routine that fatal_message, fatal_system_error, fatal_policy_refusal and fatal_open_error run
// after their line and before the process ends, at most once (one that itself ends fatally runs
// no further one), and not from fatal_spec_error or an abort. NULL, the default, for none. The parent's run sets the
// sweep of earlier runs' directories (launcher/per_run/stale_sweep.h) once its unpack has begun, so a start that
// fails still recovers what earlier ones left.
void set_fatal_epilogue(void (*epilogue)(void));

// The launcher's fatal texts, each spelled once: the payload's three in fatal_texts.cpp (portable:
// the packer's reader of exes builds it with a fatal_message of its own), the rest in fatal.cpp.
// Every one ends the process through the forms above.
//   "Error, couldn't find attached data header."      the exe carries no payload
//   "Error, couldn't allocate memory."                the reader's buffers cannot be had
//   "Error, couldn't decode attached data."           the payload is not one the packer wrote
//   "Error, couldn't unpack file to target path."     a write failed (with the system error)
//   "Error, couldn't launch child"                    the child cannot be started (system error)
//   "Error, couldn't verify parent process"           a launcher's child cannot verify its
//                                                     parent (with the system error of the
//                                                     failed query; alone, with a period,
//                                                     for none)
//   "Error, failed to register signal handler."      the console handler cannot be set
//   "Error, load DLL."                                the main library cannot be loaded, or not
//                                                     the one checked (system error; with the
//                                                     policy line for a policy refusal)
//   "Error, DLL entry point not found."               the main library has no run_code
[[noreturn]] void fatal_payload_missing(void);
[[noreturn]] void fatal_out_of_memory(void);
[[noreturn]] void fatal_damaged_payload(void);
[[noreturn]] void fatal_unpack_error(unsigned long code);
[[noreturn]] void fatal_launch_error(unsigned long code);
[[noreturn]] void fatal_parent_unverified(unsigned long code);
[[noreturn]] void fatal_handler_not_registered(void);
[[noreturn]] void fatal_load_error(unsigned long code);
[[noreturn]] void fatal_load_refused(unsigned long code, const wchar_t *path);
[[noreturn]] void fatal_entry_point_missing(void);

// The English system text for code, trailing line breaks removed, into text (capacity bytes).
// Returns false when the system has no text for the code.
bool format_system_text(unsigned long code, char *text, size_t capacity);
