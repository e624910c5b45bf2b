// --list: the exe's mode (and cache entry), subsystem, level, identity, SBOM and signatures, then
// its files.
#include "packer/inspect/inspect.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <random>
#include <streambuf>
#include <thread>
#include <vector>

#include "packer/inspect/identity_lines.h"
#include "packer/inspect/packed_exe.h"
#include "packer/payload/cache_table_writer.h"
#include "packer/pe/pe_image.h"
#include "packer/pe/pe_layout.h"
#include "packer/sbom/sbom.h"
#include "packer/sign/signature.h"
#include "packer/tree/names.h"
#include "payload/payload_reader.h"
#include "payload/payload_format.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace ombrix {

using namespace inspection;

namespace {

std::string hex(const unsigned char *digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string units_text(const unsigned char *units, std::uint32_t count) {
  std::u16string text;
  for (std::uint32_t i = 0; i < count; ++i) text.push_back(static_cast<char16_t>(cache_unit(units, i)));
  return printable(text);
}

// SHA-256 of the files on a thread of its own, so that --list costs about what decoding
// costs. The walk fills 512 KiB chunks with the files' bytes one after another, noting where
// each file ends, and hands over a chunk when it is full: small files share a chunk, and at most
// chunk_count chunks exist, so memory stays flat. The thread hashes them in order.
class DigestThread {
 public:
  static constexpr std::size_t chunk_size = 1 << 19, chunk_count = 3, max_files_per_chunk = 1024;
  using Digest = std::array<unsigned char, SHA256_DIGEST_SIZE>;

  DigestThread() {
    for (std::size_t i = 0; i + 1 < chunk_count; ++i) free_.emplace_back(chunk_size);
    current_.buffer.resize(chunk_size);
    thread_ = std::thread([this] { run(); });
  }
  ~DigestThread() {
    push(Work{{}, 0, {}, true});
    thread_.join();
  }
  DigestThread(const DigestThread &) = delete;
  DigestThread &operator=(const DigestThread &) = delete;

  // Where the next bytes of the current file go, and how many fit; report them with filled.
  unsigned char *space(std::size_t &room) {
    room = chunk_size - current_.size;
    return current_.buffer.data() + current_.size;
  }
  void filled(std::size_t count) {
    current_.size += count;
    if (current_.size == chunk_size) hand_over();
  }
  // A chunk also goes when it holds the ends of max_files_per_chunk files, so that a run of
  // empty or tiny files does not pile up undigested.
  void end_file() {
    current_.ends.push_back(current_.size);
    if (current_.ends.size() >= max_files_per_chunk) hand_over();
  }
  // The digests of the files hashed so far that were not taken yet, in order.
  std::vector<Digest> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Digest> taken = std::move(done_);
    done_.clear();
    return taken;
  }
  // The remaining digests, in order, once the thread has hashed all it was given.
  std::vector<Digest> digests() {
    hand_over();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return work_.empty() && idle_; });
    std::vector<Digest> taken = std::move(done_);
    done_.clear();
    return taken;
  }

 private:
  struct Work {
    std::vector<unsigned char> buffer;
    std::size_t size = 0;
    std::vector<std::size_t> ends;  // offsets in buffer where a file's bytes end
    bool stop = false;
  };
  void hand_over() {
    push(std::move(current_));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = Work{std::move(free_.front()), 0, {}, false};
    free_.pop_front();
  }
  void push(Work work) {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
    idle_ = false;
    changed_.notify_all();
  }
  void run() {
    Sha256 sha;
    sha256_begin(&sha);
    while (true) {
      Work work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_ = work_.empty();
        changed_.notify_all();
        changed_.wait(lock, [this] { return !work_.empty(); });
        work = std::move(work_.front());
        work_.pop_front();
      }
      if (work.stop) return;
      std::vector<Digest> finished;
      std::size_t at = 0;
      for (const std::size_t end : work.ends) {
        sha256_add(&sha, work.buffer.data() + at, end - at);
        finished.emplace_back();
        sha256_end(&sha, finished.back().data());
        sha256_begin(&sha);
        at = end;
      }
      sha256_add(&sha, work.buffer.data() + at, work.size - at);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.insert(done_.end(), finished.begin(), finished.end());
      free_.push_back(std::move(work.buffer));
      changed_.notify_all();
    }
  }

  Work current_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> work_;
  std::deque<std::vector<unsigned char>> free_;
  std::vector<Digest> done_;
  bool idle_ = true;
  std::thread thread_;
};

// A read-only stream buffer over bytes held elsewhere, with the seeking the PE readers need, so
// that a payload image is checked where it lies instead of in a second copy.
class BytesBuffer : public std::streambuf {
 public:
  explicit BytesBuffer(std::string &bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }

 private:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    return seekpos(pos_type(base + offset), std::ios_base::in);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    const off_type at = position;
    if (at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + at, egptr());
    return position;
  }
};

// The file lines of --list, held outside memory until the payload has been verified (a
// damaged payload prints nothing but its message), so that memory stays flat however many
// files there are: an anonymous temporary file, removed when closed. On Windows it is created
// new under a random name in the user's temporary folder (CREATE_NEW, never an existing file
// or a planted link) and deleted on close.
class SpoolFile {
 public:
  SpoolFile() {
#ifdef _WIN32
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    static std::random_device random;
    for (int attempt = 0; attempt < 16 && length > 0 && length <= MAX_PATH && !file_; ++attempt) {
      wchar_t name[MAX_PATH + 64];
      _snwprintf(name, sizeof name / sizeof name[0], L"%lsombrix-list-%08x%08x.tmp", folder,
                 static_cast<unsigned>(random()), static_cast<unsigned>(random()));
      HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
      const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
      if (fd < 0) {
        CloseHandle(handle);
        continue;
      }
      file_ = _fdopen(fd, "w+b");
      if (!file_) _close(fd);
    }
#else
    file_ = std::tmpfile();
#endif
    if (!file_) throw PackError("cannot make a temporary file for the list");
  }
  ~SpoolFile() { std::fclose(file_); }
  SpoolFile(const SpoolFile &) = delete;
  SpoolFile &operator=(const SpoolFile &) = delete;
  std::FILE *get() { return file_; }
  // Copies everything written so far to out.
  void copy_to(std::FILE *out) {
    std::rewind(file_);
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      if (std::fwrite(buffer, 1, n, out) != n) throw PackError("cannot write the list");
    }
    if (std::ferror(file_)) throw PackError("cannot read back the list");
  }

 private:
  std::FILE *file_ = nullptr;
};

}  // namespace

void list_exe(const fs::path &path, std::FILE *out) {
  const PackedExe exe = open_packed_exe(path);
  // Each file's size and name go to the spool in payload order, and the digests follow from
  // the hashing thread; the cache table is compared with both as they come.
  SpoolFile spool;
  std::deque<std::pair<std::uint64_t, std::u16string>> pending;  // listed, digest not yet known
  CacheTableCheck table(exe);
  std::size_t file_count = 0;
  std::uint64_t total = 0;
  // Each PE file's signature state, said once the payload is verified. A file is held whole
  // while it is read only as long as it starts as an image does ("MZ").
  std::vector<std::pair<std::u16string, std::string>> code_signatures;
  std::string image;
  const auto write_lines = [&](const std::vector<DigestThread::Digest> &digests) {
    for (const DigestThread::Digest &digest : digests) {
      const auto &[size, name] = pending.at(0);
      table.next(name, size, digest.data());
      std::fprintf(spool.get(), "%s  %llu  %s\n", hex(digest.data()).c_str(), static_cast<unsigned long long>(size),
                   printable(name).c_str());
      pending.pop_front();
    }
  };
  {
    DigestThread hasher;
    walk_payload(exe, [&](const Entry &entry) {
      for (std::uint64_t left = entry.size; left > 0;) {
        std::size_t room = 0;
        unsigned char *space = hasher.space(room);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
        read_payload(space, n);
        if (image.size() < 2 || image.compare(0, 2, "MZ") == 0) image.append(reinterpret_cast<char *>(space), n);
        hasher.filled(n);
        left -= n;
      }
      hasher.end_file();
      if (image.size() >= 2 && image.compare(0, 2, "MZ") == 0) {
        BytesBuffer buffer(image);
        std::istream in(&buffer);
        if (code_file_kind(in).pe) code_signatures.emplace_back(entry.name, signature_state(in));
      }
      image.clear();
      pending.emplace_back(entry.size, entry.name);
      ++file_count;
      total += entry.size;
      if (pending.size() >= 256) write_lines(hasher.finished());
    });
    write_lines(hasher.digests());
  }
  if (!pending.empty()) throw PackError("internal error: a digest is missing");
  if (std::ferror(spool.get())) throw PackError("cannot write the list to a temporary file");

  const std::uint32_t options = exe.placement.options;
  table.finish();
  if (table.present()) {
    std::fprintf(out, "mode: cache (check %s, folder %s)\n",
                 table.table().check == CACHE_CHECK_LIGHT ? "light" : "full",
                 units_text(table.table().spec, table.table().spec_units - 1).c_str());
    // Where a start unpacks to and runs from: the folder an allow rule by path names.
    std::fprintf(out, "cache entry: %s\\%s\n", units_text(table.table().spec, table.table().spec_units - 1).c_str(),
                 cache_entry_name(table.table().digest).c_str());
  } else {
    std::fprintf(out, "mode: per run\n");
  }
  const bool console = exe.layout.subsystem == 3;
  std::fprintf(out, "subsystem: %s\n",
               console                                        ? "console"
               : (options & OMBRIX_OPTION_NO_PROGRESS_WINDOW) ? "GUI (no progress window)"
                                                              : "GUI (progress window)");
  const unsigned level = (options & OMBRIX_OPTION_LEVEL_MASK) >> OMBRIX_OPTION_LEVEL_SHIFT;
  if (level) {
    std::fprintf(out, "level: %u\n", level);
  } else {
    std::fprintf(out, "level: not recorded\n");
  }
  write_identity(exe, out);
  std::string why;
  const std::uint32_t sbom_size = resource_size(path, pe::rt_rcdata, sbom_resource_id, why);
  if (!why.empty()) {
    std::fprintf(out, "sbom: damaged (%s)\n", why.c_str());
  } else if (sbom_size == 0) {
    std::fprintf(out, "sbom: none\n");
  } else {
    std::fprintf(out, "sbom: CycloneDX JSON, %u bytes (ombrix-pack --sbom)\n", static_cast<unsigned>(sbom_size));
  }
  std::fprintf(out, "signature: %s\n", printable(signature_state(path)).c_str());
  for (const auto &[name, state] : code_signatures) {
    std::fprintf(out, "signature of %s: %s\n", printable(name).c_str(), printable(state).c_str());
  }
  std::fprintf(out, "files: %zu, %llu bytes\n", file_count, static_cast<unsigned long long>(total));
  spool.copy_to(out);
}

}  // namespace ombrix
