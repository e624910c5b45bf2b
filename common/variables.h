#pragma once
// The environment variables through which the two roles and the application meet. The names
// are spelled once, in the header shipped to application authors (include/ombrix/onefile.h),
// which says what each holds for the application; here they get the launcher's names and
// their part in the run:
//
//   PARENT_MARKER_VARIABLE   the parent's process ID: marks its child, and is {PID} in both roles
//   CHILD_MARK_VARIABLE      the same ID again, for the child only: a start that carries it and
//                            cannot verify its parent ends instead of unpacking once more
//   START_VARIABLE           {TIME}: the start time, drawn by the parent
//   TIME_US_VARIABLE         {TIME_US}: six-digit microseconds, drawn by the parent
//   RANDOM_VARIABLE          {RANDOM}: the 11-character token, drawn by the parent
//   EXE_DIRECTORY_VARIABLE   the exe's own directory (short form), for the application
//   ORIGINAL_ARGV0_VARIABLE  argument 0 as the exe was invoked, for the application
//   TARGET_IDENTITY_VARIABLE the target directory's volume and file index, from the parent,
//                            so that the child knows the directory it must load from
#include "include/ombrix/onefile.h"

static const char PARENT_MARKER_VARIABLE[] = OMBRIX_ONEFILE_PARENT_VARIABLE;
static const char CHILD_MARK_VARIABLE[] = OMBRIX_ONEFILE_CHILD_MARK_VARIABLE;
static const char START_VARIABLE[] = OMBRIX_ONEFILE_START_VARIABLE;
static const char TIME_US_VARIABLE[] = OMBRIX_ONEFILE_TIME_US_VARIABLE;
static const char RANDOM_VARIABLE[] = OMBRIX_ONEFILE_RANDOM_VARIABLE;
static const char EXE_DIRECTORY_VARIABLE[] = OMBRIX_ONEFILE_DIRECTORY_VARIABLE;
static const char ORIGINAL_ARGV0_VARIABLE[] = OMBRIX_ORIGINAL_ARGV0_VARIABLE;
static const char TARGET_IDENTITY_VARIABLE[] = OMBRIX_ONEFILE_TARGET_IDENTITY_VARIABLE;
