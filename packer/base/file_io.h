#pragma once
// The packer's file access: application files read through the handle that was checked,
// and the output written to a file created exclusively and renamed into place.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrix {

// Which file a handle refers to (device and inode, or volume serial and file index) and
// its size when it was opened.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity &other) const {
    return volume == other.volume && file == other.file && size == other.size;
  }
};

// The identity of the folder path leads to, links followed (size 0): the same for every path
// that reaches one folder, on Linux (device and inode) and on Windows (volume serial and file
// index; under Wine, Unix links look like plain folders and only this tells them apart). On
// failure false, with why ("cannot be examined (<system text>)").
bool folder_identity(const std::filesystem::path &path, FileIdentity &identity, std::string &why);

// A regular file open for reading. The last component of the path is never followed when
// it is a symbolic link (O_NOFOLLOW; FILE_FLAG_OPEN_REPARSE_POINT on Windows), and opening
// never blocks on a FIFO put in a file's place.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Opens path; on failure returns false and sets why ("is a symbolic link", "is not a
  // regular file", "cannot be read (<system text>)").
  bool open(const std::filesystem::path &path, std::string &why);
  const FileIdentity &identity() const { return identity_; }
  // Reads up to size bytes; returns 0 at the end of the file and -1 on a read error.
  long long read(void *buffer, std::size_t size);

 private:
#ifdef _WIN32
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  FileIdentity identity_;
};

// The exe being written: a new file beside final_path under a fresh name, created
// exclusively (O_CREAT|O_EXCL|O_NOFOLLOW; CREATE_NEW on Windows), so neither an existing
// file nor a link planted under that name is ever opened. commit() renames it over
// final_path; until then final_path is untouched, and the destructor removes the
// temporary file. Throws PackError on every failure.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path &final_path);
  // The same with the temporary name given (tests plant things under it): nothing is
  // retried, an existing entry of that name, a link included, is a PackError.
  OutputFile(const std::filesystem::path &final_path, const std::filesystem::path &temporary_path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write_at(std::uint64_t offset, const void *data, std::size_t size);
  void commit();
  const std::filesystem::path &temporary_path() const { return temporary_; }

 private:
  void close_handle();
  // Creates candidate exclusively; false when something of that name exists.
  bool create(const std::filesystem::path &candidate);
  std::filesystem::path final_;
  std::filesystem::path temporary_;
#ifdef _WIN32
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool committed_ = false;
};

}  // namespace ombrix
