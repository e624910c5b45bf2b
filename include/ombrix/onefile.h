/* ombrix/onefile.h: what an application packed by ombrix-pack is given, for C and C++, with
 * MinGW-w64 and MSVC alike.
 *
 * The main library of the application (an x64 DLL) defines run_code; including this header
 * gives it C linkage and exports it:
 *
 *     #include <ombrix/onefile.h>
 *
 *     int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
 *       ...
 *       return 0;
 *     }
 *
 * The exe calls it once, in its child process, with the exe's arguments (argc and argv, as
 * the system split the command line, no wildcard expansion; argv[0] is the exe's full path as
 * the system reports it) and the full path of the main library in the unpacked directory. The
 * value returned is the exe's exit status. Once the application's process has ended, the
 * unpacked directory is deleted: files the application keeps belong elsewhere.
 *
 * The environment of the application holds the variables named below. Each name is given as
 * a narrow literal (OMBRIX_..._VARIABLE) and a wide one (OMBRIX_..._VARIABLE_W, for
 * GetEnvironmentVariableW and _wgetenv). This header needs nothing but <wchar.h>.
 *
 * Who sees them, per run and from the cache alike: GetEnvironmentVariableW always; getenv and
 * _wgetenv of msvcrt.dll (the C runtime of MinGW-w64's default builds, which the launcher
 * shares), as the launcher sets them there too; a C runtime of the application's own (the
 * UCRT, MSVC's runtime, one linked statically) copies the environment as it starts, so it
 * sees them when it starts with the main library, after the launcher set them, but not when
 * it had started before (a library the exe's process loaded earlier).
 */
#ifndef OMBRIX_ONEFILE_H
#define OMBRIX_ONEFILE_H

#include <wchar.h>

#define OMBRIX_ONEFILE_WIDE_(text) L##text
#define OMBRIX_ONEFILE_WIDE(text) OMBRIX_ONEFILE_WIDE_(text)

/* For the application. */

/* The directory of the exe (the packed file the user started, not the unpacked directory), in
 * its short form where the volume has one, with no trailing backslash. Settings and files
 * meant to sit beside the exe are found here. */
#define OMBRIX_ONEFILE_DIRECTORY_VARIABLE "OMBRIX_ONEFILE_DIRECTORY"
/* Argument 0 exactly as the exe was invoked (argv[0] of run_code is the exe's full path). */
#define OMBRIX_ORIGINAL_ARGV0_VARIABLE "OMBRIX_ORIGINAL_ARGV0"

/* The launcher's own. They are present in the application's environment, and so in that of
 * the processes it starts; read them if useful, never set them. */

/* The process ID (decimal) of the exe's first process, the parent that unpacked the payload
 * and waits for the application. Marks its child. */
#define OMBRIX_ONEFILE_PARENT_VARIABLE "OMBRIX_ONEFILE_PARENT"
/* The same process ID again, set by the parent for the child it starts, which removes it
 * before run_code is called: the application never sees it. */
#define OMBRIX_ONEFILE_CHILD_MARK_VARIABLE "OMBRIX_ONEFILE_CHILD_MARK"
/* The parts of the unpacked directory's name that the parent drew: the start time, its six
 * digits of microseconds and the random token. */
#define OMBRIX_ONEFILE_START_VARIABLE "OMBRIX_ONEFILE_START"
#define OMBRIX_ONEFILE_TIME_US_VARIABLE "OMBRIX_ONEFILE_TIME_US"
#define OMBRIX_ONEFILE_RANDOM_VARIABLE "OMBRIX_ONEFILE_RANDOM"
/* The unpacked directory's identity as the parent holds it (volume serial number and file
 * index, hexadecimal): the child loads the application only from that directory. Per-run mode
 * only: a run from the cache sets none. */
#define OMBRIX_ONEFILE_TARGET_IDENTITY_VARIABLE "OMBRIX_ONEFILE_TARGET_IDENTITY"

#define OMBRIX_ONEFILE_DIRECTORY_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_DIRECTORY_VARIABLE)
#define OMBRIX_ORIGINAL_ARGV0_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ORIGINAL_ARGV0_VARIABLE)
#define OMBRIX_ONEFILE_PARENT_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_PARENT_VARIABLE)
#define OMBRIX_ONEFILE_CHILD_MARK_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_CHILD_MARK_VARIABLE)
#define OMBRIX_ONEFILE_START_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_START_VARIABLE)
#define OMBRIX_ONEFILE_TIME_US_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_TIME_US_VARIABLE)
#define OMBRIX_ONEFILE_RANDOM_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_RANDOM_VARIABLE)
#define OMBRIX_ONEFILE_TARGET_IDENTITY_VARIABLE_W OMBRIX_ONEFILE_WIDE(OMBRIX_ONEFILE_TARGET_IDENTITY_VARIABLE)

/* The launcher calls run_code with the C calling convention of x64 Windows (the one there is;
 * __cdecl names it for compilers that accept others) and finds it by its exported name. */
#if defined(_WIN32)
#define OMBRIX_ONEFILE_EXPORT __declspec(dllexport)
#define OMBRIX_ONEFILE_CALL __cdecl
#else
#define OMBRIX_ONEFILE_EXPORT
#define OMBRIX_ONEFILE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The type of run_code, for code that looks it up itself (GetProcAddress). */
typedef int(OMBRIX_ONEFILE_CALL *ombrix_run_code_function)(int argc, wchar_t **argv,
                                                           const wchar_t *library_path);

OMBRIX_ONEFILE_EXPORT int OMBRIX_ONEFILE_CALL run_code(int argc, wchar_t **argv,
                                                       const wchar_t *library_path);

#ifdef __cplusplus
}
#endif

#endif /* OMBRIX_ONEFILE_H */
