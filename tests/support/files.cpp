/*
 * Gives host tests scratch directories that live as long as their TempDir object, and moves whole
 * files in and out of strings as raw bytes. Failures to create, read or write throw, while cleanup
 * collects its errors in an error_code.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrix::test {

TempDir::TempDir(const std::string &tag) {
  std::string pattern = (fs::temp_directory_path() / ("ombrix-" + tag + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  const char *keep = std::getenv("OMBRIX_KEEP_TEMP");
  if (keep_ || (keep && std::string(keep) == "1")) return;
  std::error_code ec;
  // Tests may leave unreadable entries behind; give everything back its permissions first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Permissions are added before the iterator advances, since advancing opens this directory.
    // Links are skipped because the change would reach their target, perhaps outside the tree.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream bytes;
  // An empty file sets failbit on bytes here, yet str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path &file, const std::string &bytes) {
  // A bare file name has no parent to create.
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace ombrix::test
