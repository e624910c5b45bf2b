#pragma once
// The application folder as the payload will carry it: which files, under which names, in
// which order, and whether Windows and the launcher can hold them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/base/file_io.h"

namespace ombrix {

struct AppFile {
  std::u16string name;                // payload name: relative, backslash-separated
  std::filesystem::path source;       // where the bytes are read from (links resolved)
  std::string display;                // relative path with '\\' as --list shows it, for messages (printable)
  std::uint64_t size = 0;             // size when the tree was collected
  FileIdentity identity;              // the file that was checked (size included)
};

struct AppTree {
  std::vector<AppFile> files;                  // payload order, main library first
  std::vector<std::string> empty_directories;  // leaf directories with nothing in them
};

// Collects APP_DIR. Order: the main library, then the other top-level files, then each
// directory's files together, directories visited depth first; files and directories of
// one level sorted by their UTF-16 names, unit by unit.
//
// The main library is main_name (a top-level file) or, when main_name is empty, the one
// top-level *.dll (any case) that main_library_problem accepts.
//
// Every problem found is reported at once, in one PackError with a line per problem:
//   - APP_DIR missing, not a directory, or holding no file;
//   - a name Windows cannot hold (windows_name_problem), or not valid UTF-8;
//   - two names of one directory equal after fold_case, or one that may be the 8.3 short name
//     of another (FolderNames, names.h): Windows would make them one file or folder;
//   - a payload name over max_entry_name_units (the launcher's entry name buffer).
//     The launcher joins target directory, '\' and name in a 4095-unit buffer; with names
//     of at most 1023 units any target directory up to 3071 units fits, far beyond a
//     temporary folder's usual length, so no other path limit is checked;
//   - a symbolic link that leads nowhere, out of APP_DIR, or back into a folder above it;
//   - a folder reached a second time (a link to a folder walked already, or a folder a link
//     led to first): each folder is walked once, so the walk is linear in APP_DIR's size;
//   - something that is neither a regular file nor a directory, or a file or folder that
//     cannot be read (every file is opened as write_payload will open it, see InputFile);
//   - no main library, or several candidates, or --main naming an unfit file.
// Empty directories are no error: the format holds files only, so they are listed in
// empty_directories for a warning.
AppTree collect_app_tree(const std::filesystem::path &app_dir, const std::string &main_name);

// True when path is root or lies below it, compared element by element (both as given: make
// them absolute and normal first).
bool is_within(const std::filesystem::path &root, const std::filesystem::path &path);

}  // namespace ombrix
