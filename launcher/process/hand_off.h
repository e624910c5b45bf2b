#pragma once
// The hand-off to the application: the main library, loaded from a directory this process
// checked and holds, and its run_code.
#include <windows.h>

struct HandOff {
  // A directory this process opened without following a link, holds without delete sharing and
  // checked (the per-run child: it is the parent's; the cache: it is the checked entry).
  HANDLE directory;
  // The absolute path it was opened by: only its drive is read, where the system cannot report
  // the held directory's final path itself (read_final_path).
  const wchar_t *opened_as;
  // The main library's name below it: a payload entry name (contained, checked).
  const wchar_t *library_name;
  int argument_count;
  wchar_t **argument_vector;
};

// From here on the held directory is named by its own final path, from its handle
// (read_final_path), which runs through no link: the directory added to the library search, the
// main library's path and the library_path run_code gets are that path, so a link on the way
// pointed elsewhere while the application runs redirects none of its later loads or reads. Holds
// the main library's file (no link, no write or delete sharing), loads it with the search limited
// to its own directory, the added directories and the system directory, and returns the result
// of its run_code (the argument count and vector given, and the library's path).
// "Error, load DLL." (fatal_load_error) when it cannot be loaded, and with ERROR_FILE_INVALID
// when the final path cannot be read or does not lead to the held directory, before or after the
// load, or the module loaded is not the file held; a policy refusal names the file
// (fatal_load_refused); "Error, DLL entry point not found." without run_code. Nothing is
// released: the library stays loaded and the payload open while run_code runs.
int hand_off_to_main_library(const HandOff *hand_off);
