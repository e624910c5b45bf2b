#pragma once
// Files and folders for the test programs that run on the host (Linux): UTF-8 paths through
// std::filesystem. Shared by the packer tests and the end-to-end tests; the Windows test
// programs have theirs in tests/support/windows_files.h.
#include <filesystem>
#include <string>

namespace ombrix::test {

namespace fs = std::filesystem;

// A fresh directory below $TMPDIR (or /tmp), named "ombrix-<tag>-XXXXXX", removed with
// everything in it by the destructor (entries a test made unreadable included), unless keep()
// was called or OMBRIX_KEEP_TEMP=1 is set (for looking at a failure).
class TempDir {
 public:
  explicit TempDir(const std::string &tag = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(const fs::path &relative) const { return path_ / relative; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// The whole file; throws when it cannot be read.
std::string read_file(const fs::path &file);
// Creates or replaces the file, creating its parent directories; throws when that fails.
void write_file(const fs::path &file, const std::string &bytes);

}  // namespace ombrix::test
