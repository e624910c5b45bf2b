#pragma once
// The launcher's fixed buffers, in UTF-16 units with the terminating zero: every folder sizes
// its paths and lines by these.
enum {
  PATH_CAPACITY = 4096,          // directory and file paths, the child's image path
  MODULE_PATH_CAPACITY = 4097,   // the module path and the forms derived from it
  COMMAND_LINE_CAPACITY = 32768,
  LONG_PATH_CAPACITY = 32768,    // the system's limit for a \\?\ path, with its terminating zero
};
