// --extract: the payload's files into a new folder, renamed into place once all are verified.
#include "packer/inspect/inspect.h"

#include <algorithm>
#include <random>
#include <system_error>
#include <vector>

#include "packer/inspect/packed_exe.h"
#include "packer/tree/names.h"
#include "payload/payload_reader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ombrix {

using namespace inspection;

namespace {

fs::path native_path(const std::u16string &text) {
#ifdef _WIN32
  return fs::path(std::wstring(text.begin(), text.end()));
#else
  std::string utf8 = utf16_to_utf8(text);
  std::replace(utf8.begin(), utf8.end(), '\\', '/');  // '/' never occurs in a checked name
  return fs::u8path(utf8);
#endif
}

// A file created new (never an existing file or a planted link) and written in order.
class NewFile {
 public:
  explicit NewFile(const fs::path &path) : path_(path) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail();
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) fail();
#endif
  }
  ~NewFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  void write(const void *data, std::size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
#ifdef _WIN32
      DWORD done = 0;
      const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      if (!WriteFile(handle_, bytes, step, &done, nullptr) || done == 0) fail();
#else
      const ssize_t done = ::write(fd_, bytes, size);
      if (done <= 0) fail();
#endif
      bytes += done;
      size -= static_cast<std::size_t>(done);
    }
  }
  void close() {
#ifdef _WIN32
    const bool ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
#endif
    if (!ok) fail();
  }

 private:
  [[noreturn]] void fail() {
    const std::error_code ec(
#ifdef _WIN32
        static_cast<int>(GetLastError()), std::system_category()
#else
        errno, std::generic_category()
#endif
    );
    throw PackError("cannot write " + shown(path_) + " (" + ec.message() + ")");
  }
  fs::path path_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// The folder the files go to before it is renamed into place: new, beside the destination,
// readable by its owner only until it is complete. Removed whole unless kept.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path &destination) {
    static std::random_device random;
    const fs::path parent = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".%08x%08x.extracting", static_cast<unsigned>(random()),
                    static_cast<unsigned>(random()));
      const fs::path candidate = parent / fs::u8path("." + destination.filename().u8string() + suffix);
#ifdef _WIN32
      if (CreateDirectoryW(candidate.c_str(), nullptr))
        path_ = candidate;
      else if (GetLastError() != ERROR_ALREADY_EXISTS)
        break;
#else
      if (::mkdir(candidate.c_str(), 0700) == 0)
        path_ = candidate;
      else if (errno != EEXIST)
        break;
#endif
    }
    if (path_.empty()) throw PackError("cannot make a folder beside " + shown(destination));
  }
  ~StagingFolder() {
    if (!kept_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  StagingFolder(const StagingFolder &) = delete;
  StagingFolder &operator=(const StagingFolder &) = delete;
  const fs::path &path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

void make_folder(const fs::path &path) {
#ifdef _WIN32
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return;
    }
  }
#else
  struct stat info;
  if (::mkdir(path.c_str(), 0777) == 0 ||
      (errno == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return;
  }
#endif
  throw PackError("cannot make the folder " + shown(path));
}

// DIR without the separators at its end ("out/" is "out"), so that the staging folder goes
// beside it, not into it, and a link named there is met as a link, not as its target.
fs::path without_trailing_separators(const fs::path &path) {
  if (!path.has_relative_path()) return path;  // "/", "C:\": nothing to take away
  fs::path::string_type text = path.native();
  while (!text.empty() && (text.back() == fs::path::preferred_separator || text.back() == '/')) text.pop_back();
  return fs::path(text);
}

}  // namespace

void extract_exe(const fs::path &path, const fs::path &given_directory, std::size_t &files, std::uint64_t &bytes) {
  const fs::path directory = without_trailing_separators(given_directory);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(directory, ec);
  if (fs::exists(status)) {
#ifdef _WIN32
    // A junction or a directory link: the standard library may see the folder it leads to.
    const DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      throw PackError(shown(directory) + " exists and is not a folder (it is a link)");
    }
#endif
    if (!fs::is_directory(status)) throw PackError(shown(directory) + " exists and is not a folder");
    if (!fs::is_empty(directory, ec) || ec)
      throw PackError(shown(directory) + " is not empty; extract into a new or empty folder");
  }
  const PackedExe exe = open_packed_exe(path);
  StagingFolder staging(directory);
  CacheTableCheck table(exe);
  std::vector<unsigned char> chunk(1 << 20);
  files = 0;
  bytes = 0;
  walk_payload(exe, [&](const Entry &entry) {
    // The folders on the way that the entry before it did not have (the name check holds the
    // packer's order, so each folder comes once), inside the staging folder only.
    std::size_t folder = 0;
    for (std::size_t at = entry.name.find(u'\\'); at != std::u16string::npos; at = entry.name.find(u'\\', at + 1)) {
      if (folder++ >= entry.shared_folders) make_folder(staging.path() / native_path(entry.name.substr(0, at)));
    }
    NewFile file(staging.path() / native_path(entry.name));
    Sha256 sha;
    sha256_begin(&sha);
    for (std::uint64_t left = entry.size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      read_payload(chunk.data(), n);
      file.write(chunk.data(), n);
      if (table.present()) sha256_add(&sha, chunk.data(), n);
      left -= n;
    }
    file.close();
    if (table.present()) {
      unsigned char digest[SHA256_DIGEST_SIZE];
      sha256_end(&sha, digest);
      table.next(entry.name, entry.size, digest);
    }
    ++files;
    bytes += entry.size;
  });
#ifndef _WIN32
  ::chmod(
      staging.path().c_str(), 0777 & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
#endif
  table.finish();
  // An empty destination goes first (Windows renames over no folder); what another process
  // put there meanwhile makes the rename fail, and the staging folder goes.
  if (fs::exists(fs::symlink_status(directory, ec))) fs::remove(directory, ec);
  fs::rename(staging.path(), directory, ec);
  if (ec) throw PackError("cannot move the files into " + shown(directory) + " (" + ec.message() + ")");
  staging.keep();
}

}  // namespace ombrix
