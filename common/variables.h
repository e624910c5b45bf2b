#pragma once
// The environment variables through which the two roles and the application meet. Each name
// is spelled here only.
//
//   OMBRIX_ONEFILE_PARENT     the parent's process ID: marks its child, and is {PID} in both roles
//   OMBRIX_ONEFILE_START      {TIME}: the start time, drawn by the parent
//   OMBRIX_ONEFILE_TIME_US    {TIME_US}: six-digit microseconds, drawn by the parent
//   OMBRIX_ONEFILE_RANDOM     {RANDOM}: the 11-character token, drawn by the parent
//   OMBRIX_ONEFILE_DIRECTORY  the exe's own directory (short form), for the application
//   OMBRIX_ORIGINAL_ARGV0     argument 0 as the exe was invoked, for the application
//   OMBRIX_ONEFILE_TARGET_IDENTITY  the target directory's volume and file index, from the
//                             parent, so the child knows the directory it must load from

static const char PARENT_MARKER_VARIABLE[] = "OMBRIX_ONEFILE_PARENT";
static const char START_VARIABLE[] = "OMBRIX_ONEFILE_START";
static const char TIME_US_VARIABLE[] = "OMBRIX_ONEFILE_TIME_US";
static const char RANDOM_VARIABLE[] = "OMBRIX_ONEFILE_RANDOM";
static const char EXE_DIRECTORY_VARIABLE[] = "OMBRIX_ONEFILE_DIRECTORY";
static const char ORIGINAL_ARGV0_VARIABLE[] = "OMBRIX_ORIGINAL_ARGV0";
static const char TARGET_IDENTITY_VARIABLE[] = "OMBRIX_ONEFILE_TARGET_IDENTITY";
