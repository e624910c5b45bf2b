#include "packer/base/file_io.h"

#include <cstring>
#include <random>

#include "packer/base/pack_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ombrix {

namespace {

#ifdef _WIN32
std::string system_text(DWORD code) {
  char *text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                 nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string result = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}
#else
std::string system_text(int code) { return std::strerror(code); }
#endif

// A name no other run picks: the process ID and 64 random bits.
fs::path temporary_name(const fs::path &final_path) {
  static std::random_device random;
  const unsigned long long bits = (static_cast<unsigned long long>(random()) << 32) ^ random();
#ifdef _WIN32
  const unsigned long process = GetCurrentProcessId();
#else
  const unsigned long process = static_cast<unsigned long>(getpid());
#endif
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%lu-%016llx.tmp", process, bits);
  const fs::path directory = final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path();
  return directory / fs::u8path("." + final_path.filename().u8string() + suffix);
}

}  // namespace

OutputFile::OutputFile(const fs::path &final_path) : final_(final_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (create(temporary_name(final_path))) return;
  }
  throw PackError("cannot create a temporary file beside '" + final_path.u8string() + "'");
}

OutputFile::OutputFile(const fs::path &final_path, const fs::path &temporary_path) : final_(final_path) {
  if (!create(temporary_path)) {
    throw PackError("cannot create '" + temporary_path.u8string() + "': something of that name exists");
  }
}

InputFile::~InputFile() {
#ifdef _WIN32
  if (handle_) CloseHandle(handle_);
#else
  if (fd_ >= 0) close(fd_);
#endif
}

#ifdef _WIN32

bool InputFile::open(const fs::path &path, std::string &why) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot be read (" + system_text(GetLastError()) + ")";
    return false;
  }
  handle_ = h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    why = "cannot be examined (" + system_text(GetLastError()) + ")";
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    why = "is a symbolic link";
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    why = "is not a regular file";
    return false;
  }
  identity_.volume = info.dwVolumeSerialNumber;
  identity_.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity_.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

long long InputFile::read(void *buffer, std::size_t size) {
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle_, buffer, want, &got, nullptr)) return -1;
  return got;
}

bool OutputFile::create(const fs::path &candidate) {
  HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw PackError("cannot create '" + candidate.u8string() + "' (" + system_text(error) + ")");
  }
  handle_ = h;
  temporary_ = candidate;
  return true;
}

void OutputFile::write_at(std::uint64_t offset, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_, bytes, chunk, &written, &at) || written == 0) {
      throw PackError("cannot write '" + temporary_.u8string() + "' (" + system_text(GetLastError()) + ")");
    }
    bytes += written, offset += written, size -= written;
  }
}

void OutputFile::close_handle() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

void OutputFile::commit() {
  close_handle();
  if (!MoveFileExW(temporary_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw PackError("cannot write '" + final_.u8string() + "' (" + system_text(GetLastError()) + ")");
  }
  committed_ = true;
}

OutputFile::~OutputFile() {
  close_handle();
  if (!committed_ && !temporary_.empty()) DeleteFileW(temporary_.c_str());
}

#else

bool InputFile::open(const fs::path &path, std::string &why) {
  // O_NONBLOCK: a FIFO swapped in after collection must not hang the open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    why = errno == ELOOP ? "is a symbolic link" : "cannot be read (" + system_text(errno) + ")";
    return false;
  }
  struct stat status;
  if (fstat(fd_, &status) != 0) {
    why = "cannot be examined (" + system_text(errno) + ")";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    why = "is not a regular file";
    return false;
  }
  identity_.volume = static_cast<std::uint64_t>(status.st_dev);
  identity_.file = static_cast<std::uint64_t>(status.st_ino);
  identity_.size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

long long InputFile::read(void *buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool OutputFile::create(const fs::path &candidate) {
  // 0777 less the umask, as a linker leaves an exe.
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw PackError("cannot create '" + candidate.string() + "' (" + system_text(errno) + ")");
  }
  fd_ = fd;
  temporary_ = candidate;
  return true;
}

void OutputFile::write_at(std::uint64_t offset, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t written = pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw PackError("cannot write '" + temporary_.string() + "' (" +
                      system_text(written < 0 ? errno : ENOSPC) + ")");
    }
    bytes += written, offset += static_cast<std::uint64_t>(written), size -= static_cast<std::size_t>(written);
  }
}

void OutputFile::close_handle() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void OutputFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) throw PackError("cannot write '" + temporary_.string() + "' (" + system_text(errno) + ")");
  if (rename(temporary_.c_str(), final_.c_str()) != 0) {
    throw PackError("cannot write '" + final_.string() + "' (" + system_text(errno) + ")");
  }
  committed_ = true;
}

OutputFile::~OutputFile() {
  close_handle();
  if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
}

#endif

#ifdef _WIN32

bool folder_identity(const fs::path &path, FileIdentity &identity, std::string &why) {
  // Reparse points followed: the identity is that of the folder the walk would enter.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot be examined (" + system_text(GetLastError()) + ")";
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != FALSE;
  if (!known) why = "cannot be examined (" + system_text(GetLastError()) + ")";
  CloseHandle(h);
  if (!known) return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = 0;
  return true;
}

#else

bool folder_identity(const fs::path &path, FileIdentity &identity, std::string &why) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    why = "cannot be examined (" + system_text(errno) + ")";
    return false;
  }
  identity.volume = static_cast<std::uint64_t>(status.st_dev);
  identity.file = static_cast<std::uint64_t>(status.st_ino);
  identity.size = 0;
  return true;
}

#endif

}  // namespace ombrix
