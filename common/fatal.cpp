// The fatal forms: one line, then the process ends. Nothing is cleaned up on these paths.
#include "common/fatal.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/abort.h"

// English (United States), whatever the user's language: the line is for logs and support.
static const DWORD ENGLISH_US = 1033;

// FormatMessageA allocates the text. Its line breaks go so the whole report stays on one line.
bool format_system_text(unsigned long code, char *text, size_t capacity) {
  char *allocated = NULL;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                NULL, code, ENGLISH_US, (LPSTR)&allocated, 0, NULL);
  if (length == 0 || allocated == NULL || capacity == 0) {
    return false;
  }
  while (length > 0 && (allocated[length - 1] == '\r' || allocated[length - 1] == '\n')) {
    length--;
  }
  size_t kept = length < capacity - 1 ? length : capacity - 1;
  memcpy(text, allocated, kept);
  text[kept] = '\0';
  LocalFree(allocated);
  return true;
}

static void (*volatile fatal_epilogue)(void);

void set_fatal_epilogue(void (*epilogue)(void)) {
  fatal_epilogue = epilogue;
}

// The line is out (and flushed, for a caller reading a pipe) before the epilogue's work.
[[noreturn]] static void end_fatally(void) {
  fflush(stdout);
  fflush(stderr);
  void (*epilogue)(void) = (void (*)(void))InterlockedExchangePointer((void *volatile *)&fatal_epilogue, NULL);
  if (epilogue != NULL) {
    epilogue();
  }
  exit(2);
}

void fatal_message(const char *message) {
  puts(message);
  end_fatally();
}

// A code without English text (no language pack, an unknown code) still gets a readable line.
static void print_system_error(const char *message, unsigned long code) {
  char text[1024];
  if (!format_system_text(code, text, sizeof text)) {
    strcpy(text, "no system text for this code");
  }
  fprintf(stderr, "%s ([Error %ld] %s)\n", message, (long)code, text);
}

void fatal_system_error(const char *message, unsigned long code) {
  print_system_error(message, code);
  end_fatally();
}

bool is_policy_refusal(unsigned long code) {
  return code == 577 || code == 786 || code == 1260 || code == 3060 || (code >= 4551 && code <= 4559) ||
         (code >= 4580 && code <= 4582);
}

void fatal_policy_refusal(const char *message, unsigned long code, const wchar_t *path) {
  print_system_error(message, code);
  fprintf(stderr,
          "'%ls' was refused by Windows' code integrity or application control policy (Smart App Control, App "
          "Control for Business or AppLocker).\n",
          path);
  end_fatally();
}

void fatal_open_error(const wchar_t *path) {
  fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
  end_fatally();
}

void fatal_spec_error(const wchar_t *spec) {
  fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
  abort_after_report();
}

// The launcher's own fatal texts.

void fatal_unpack_error(unsigned long code) {
  fatal_system_error("Error, couldn't unpack file to target path.", code);
}

void fatal_launch_error(unsigned long code) { fatal_system_error("Error, couldn't launch child", code); }

// A check can fail without a system error (another image, no chain of creators): the line
// then stands alone, on standard error all the same.
void fatal_parent_unverified(unsigned long code) {
  static const char MESSAGE[] = "Error, couldn't verify parent process";
  if (code != 0) {
    fatal_system_error(MESSAGE, code);
  }
  fprintf(stderr, "%s.\n", MESSAGE);
  end_fatally();
}

void fatal_handler_not_registered(void) { fatal_message("Error, failed to register signal handler."); }

static const char LOAD_ERROR[] = "Error, load DLL.";

void fatal_load_error(unsigned long code) { fatal_system_error(LOAD_ERROR, code); }

void fatal_load_refused(unsigned long code, const wchar_t *path) { fatal_policy_refusal(LOAD_ERROR, code, path); }

void fatal_entry_point_missing(void) { fatal_message("Error, DLL entry point not found."); }
