#include "packer/inspect/inspect.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/sha256.h"
#include "packer/base/bytes.h"
#include "packer/identity/manifest.h"
#include "packer/tree/names.h"
#include "packer/base/pack_error.h"
#include "packer/pe/pe_image.h"
#include "packer/pe/pe_layout.h"
#include "packer/sbom/sbom.h"
#include "packer/sign/signature.h"
#include "packer/identity/version_info.h"
#include "payload/cache_table.h"
#include "payload/entry_stream.h"
#include "payload/payload_format.h"
#include "payload/payload_placement.h"
#include "payload/payload_reader.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ombrix {

namespace {

// What the payload reader and the entry stream report a damaged stream with: the launcher's
// message, without its "Error, " and final full stop.
struct PayloadDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

}  // namespace ombrix

// The reader's fatal form in the packer: a throw, which the walk turns into a PackError, so
// a damaged payload ends the inspection and not the process. Only ombrix-pack links this
// (ombrix_inspect_lib); the launcher's own fatal forms live in common/fatal.cpp.
void fatal_message(const char *message) {
  std::string text = message;
  if (text.rfind("Error, ", 0) == 0) text.erase(0, 7);
  if (!text.empty() && text.back() == '.') text.pop_back();
  throw ombrix::PayloadDecodeError(text);
}

namespace ombrix {

namespace {

constexpr std::size_t feed_chunk = 1 << 20;
// The launcher image is under 1 MiB; its sections are searched for the placement record.
constexpr std::uint64_t max_image_search = 64u << 20;

std::string shown(const fs::path &path) { return "'" + printable(path.u8string()) + "'"; }

[[noreturn]] void not_packed(const fs::path &exe, const std::string &why) {
  throw PackError(shown(exe) + " is not an exe ombrix-pack wrote: it " + why);
}

// What the placement record says and where the payload block lies in the file.
struct PackedExe {
  fs::path path;
  ImageLayoutInfo layout;
  PayloadPlacement placement{};
  std::uint64_t file_size = 0;
  std::uint64_t block_offset = 0;
  std::string cache_table;  // the table's bytes; empty without a cache
};

bool read_at(std::ifstream &in, std::uint64_t offset, void *data, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

// A packed exe ends in the two sections the packer adds (.rsrc, .payload); the placement record
// lies in the launcher image's sections before them, exactly once.
PackedExe open_packed_exe(const fs::path &path) {
  PackedExe exe;
  exe.path = path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw PackError("cannot read " + shown(path) + ": no such file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError("cannot read " + shown(path));
  in.seekg(0, std::ios::end);
  exe.file_size = static_cast<std::uint64_t>(in.tellg());
  std::string why;
  if (!read_image_layout(path, exe.layout, why)) not_packed(path, why);
  const auto &sections = exe.layout.sections;
  if (sections.size() < 3) not_packed(path, "has no payload section");
  std::uint64_t sections_end = 0;
  for (const ImageSection &s : sections) {
    sections_end = std::max<std::uint64_t>(sections_end, std::uint64_t{s.raw_offset} + s.raw_size);
  }
  // A cut file is told as such: by where its payload ends when the record can still be read,
  // else by where its sections end.
  const auto check_sections = [&] {
    if (sections_end > exe.file_size) {
      throw PackError(shown(path) + " is truncated: its sections end at byte " + std::to_string(sections_end) +
                      ", the file at byte " + std::to_string(exe.file_size));
    }
  };
  std::uint64_t image_end = 0;
  for (std::size_t i = 0; i + 2 < sections.size(); ++i) {
    image_end = std::max<std::uint64_t>(image_end, std::uint64_t{sections[i].raw_offset} + sections[i].raw_size);
  }
  image_end = std::min({image_end, exe.file_size, max_image_search});
  std::string image(static_cast<std::size_t>(image_end), '\0');
  if (!read_at(in, 0, image.data(), image.size())) not_packed(path, "is truncated (a section lies outside the file)");
  static const unsigned char signature[16] = OMBRIX_PLACEMENT_SIGNATURE;
  const std::string_view key(reinterpret_cast<const char *>(signature), sizeof signature);
  const std::size_t found = image.find(key);
  if (found == std::string::npos || image.find(key, found + 1) != std::string::npos ||
      found + sizeof(PayloadPlacement) > image.size()) {
    check_sections();
    not_packed(path, "holds no payload placement record");
  }
  const auto u32 = [&](std::size_t at) { return get32(image, found + at); };
  exe.placement.payload_rva = u32(offsetof(PayloadPlacement, payload_rva));
  exe.placement.options = u32(offsetof(PayloadPlacement, options));
  exe.placement.payload_size = u32(offsetof(PayloadPlacement, payload_size)) |
                               std::uint64_t{u32(offsetof(PayloadPlacement, payload_size) + 4)} << 32;
  exe.placement.cache_table_rva = u32(offsetof(PayloadPlacement, cache_table_rva));
  exe.placement.cache_table_size = u32(offsetof(PayloadPlacement, cache_table_size));
  if (exe.placement.payload_rva == 0 || exe.placement.payload_size == 0) {
    not_packed(path, "is a launcher image that was never packed (its placement record is empty)");
  }

  // The block must lie within one section's raw data and within the file.
  const ImageSection *home = nullptr;
  for (const ImageSection &s : sections) {
    if (exe.placement.payload_rva >= s.rva && exe.placement.payload_rva - s.rva < s.raw_size) home = &s;
  }
  if (home == nullptr) throw PackError(shown(path) + " is damaged: its payload lies outside its sections");
  exe.block_offset = std::uint64_t{home->raw_offset} + (exe.placement.payload_rva - home->rva);
  const std::uint64_t block_end = exe.block_offset + exe.placement.payload_size;
  if (block_end > exe.file_size) {
    throw PackError(shown(path) + " is truncated: its payload ends at byte " + std::to_string(block_end) +
                    ", the file at byte " + std::to_string(exe.file_size));
  }
  check_sections();
  if (block_end > std::uint64_t{home->raw_offset} + home->raw_size) {
    throw PackError(shown(path) + " is damaged: its payload runs past the end of its section");
  }
  if (exe.placement.options & OMBRIX_OPTION_CACHE) {
    const std::uint32_t size = exe.placement.cache_table_size;
    const auto offset = image_offset(sections, exe.placement.cache_table_rva);
    if (!offset || size == 0 || *offset + size > exe.file_size) {
      throw PackError(shown(path) + " is damaged or truncated: its cache table lies outside the file");
    }
    exe.cache_table.resize(size);
    if (!read_at(in, *offset, exe.cache_table.data(), size)) {
      throw PackError(shown(path) + " is truncated: its cache table lies outside the file");
    }
    CacheTable table;
    if (!parse_cache_table(reinterpret_cast<const unsigned char *>(exe.cache_table.data()), size, &table)) {
      throw PackError(shown(path) + " is damaged: its cache table is not sound");
    }
  }
  return exe;
}

// The message for a payload the reader could not decode; what is the launcher's own text, which
// fatal_message (above) threw.
std::string damaged(const fs::path &exe, const std::string &what) {
  return shown(exe) + " is damaged: its payload cannot be decoded (" + what + ")";
}

// Feeds the payload reader from the file a chunk at a time, so memory stays flat however large
// the payload: after every decode call that used up its input the next chunk is read in.
class BlockFeed {
 public:
  explicit BlockFeed(const PackedExe &exe) : exe_(exe), in_(exe.path, std::ios::binary), buffer_(feed_chunk) {
    end_ = exe.block_offset + exe.placement.payload_size;
    next_ = exe.block_offset;
    const std::size_t first = read_chunk(0);
    check_frame_header(first);
    active_ = this;
    open_payload_block(buffer_.data(), first);
    payload_reader.after_decode = refill;
    opened_ = true;
  }
  ~BlockFeed() {
    if (opened_) close_payload();
    active_ = nullptr;
  }
  BlockFeed(const BlockFeed &) = delete;
  BlockFeed &operator=(const BlockFeed &) = delete;

  // The end marker has been read: the frame must end, and the trailer must follow it as the
  // packer writes it and end the block.
  void finish() {
    top_up();
    finish_payload();
    const std::uint64_t frame_end = consumed_position();
    if (end_ - frame_end != PAYLOAD_TRAILER_SIZE) {
      throw PackError(damaged(exe_.path, "the payload block does not end right after its frame"));
    }
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    if (!read_at(in_, frame_end, trailer, sizeof trailer))
      throw PackError(damaged(exe_.path, "cannot read its trailer"));
    std::uint64_t recorded = 0;
    for (int i = 7; i >= 0; --i) recorded = recorded << 8 | trailer[PAYLOAD_TRAILER_ZERO_BYTES + i];
    for (int i = 0; i < PAYLOAD_TRAILER_ZERO_BYTES; ++i) {
      if (trailer[i] != 0) throw PackError(damaged(exe_.path, "its trailer is not the packer's"));
    }
    if (recorded != exe_.placement.payload_size - 8)
      throw PackError(damaged(exe_.path, "its trailer is not the packer's"));
  }

 private:
  // Reads the next bytes of the block behind the keep bytes already at the buffer's start.
  std::size_t read_chunk(std::size_t keep) {
    const std::size_t room = buffer_.size() - keep;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - next_));
    if (count > 0 && !read_at(in_, next_, buffer_.data() + keep, count)) {
      throw PackError("cannot read " + shown(exe_.path) + " (it changed or was cut while it was read)");
    }
    chunk_offset_ = next_ - keep;
    next_ += count;
    return keep + count;
  }
  std::uint64_t consumed_position() const {
    const auto *src = static_cast<const unsigned char *>(payload_reader.input.src);
    return chunk_offset_ + static_cast<std::uint64_t>(src - buffer_.data()) + payload_reader.input.pos;
  }
  // The packer writes one zstd frame with a content checksum: a start would also unpack a
  // frame without one, or several, but only the checksum proves the files are the ones packed.
  void check_frame_header(std::size_t size) const {
    static const unsigned char frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    const std::size_t at = PAYLOAD_HEADER_SIZE;
    if (size < at + 5 || std::memcmp(buffer_.data() + at, frame_magic, 4) != 0) return;  // the reader says why
    if (!(buffer_[at + 4] & 0x04)) {
      throw PackError(shown(exe_.path) + " is damaged: its payload's frame carries no content checksum "
                                         "(the packer always writes one)");
    }
  }
  // After every decode call: a call after the one that ended the frame begins another frame.
  static void refill(const unsigned char *) {
    BlockFeed &feed = *active_;
    if (feed.frame_ended_) {
      throw PackError(shown(feed.exe_.path) + " is damaged: its payload holds more than one zstd frame "
                                              "(the packer writes one)");
    }
    feed.frame_ended_ = payload_reader.frame_complete;
    ZSTD_inBuffer &input = payload_reader.input;
    if (input.pos < input.size || feed.next_ >= feed.end_) return;
    const std::size_t size = feed.read_chunk(0);
    input.src = feed.buffer_.data();
    input.size = size;
    input.pos = 0;
  }
  // Before the frame's last bytes are read: the rest of the block (its end and the trailer)
  // joins what is left of the buffer, as finish_payload reads no further chunks.
  void top_up() {
    ZSTD_inBuffer &input = payload_reader.input;
    const auto *src = static_cast<const unsigned char *>(input.src);
    const std::size_t left = input.size - input.pos;
    const std::uint64_t start = consumed_position();
    std::memmove(buffer_.data(), src + input.pos, left);
    next_ = start + left;
    const std::size_t size = read_chunk(left);
    input.src = buffer_.data();
    input.size = size;
    input.pos = 0;
  }

  static BlockFeed *active_;
  const PackedExe &exe_;
  std::ifstream in_;
  std::vector<unsigned char> buffer_;
  std::uint64_t next_ = 0, end_ = 0, chunk_offset_ = 0;
  bool opened_ = false, frame_ended_ = false;
};

BlockFeed *BlockFeed::active_ = nullptr;

// One payload entry as the walk hands it over.
struct Entry {
  std::u16string name;
  std::uint64_t size = 0;
  // How many folders of its name the entry before it had too: the rest are new.
  std::size_t shared_folders = 0;
};

// The payload's names against the launcher's check (is_contained_entry_name) and the packer's
// rules, so that what is read is what the packer writes and a start unpacks the same way:
//   - every component one Windows can hold (windows_name_problem), '\' between them;
//   - the first entry, the main library, at the top;
//   - each folder's names checked together (FolderNames: equal but for case, 8.3 aliases),
//     files and folders alike;
//   - the packer's order: a folder's files together and sorted, then its folders, sorted,
//     each once and depth first (the main library aside).
// Because of that order only the chain of the current entry's folders is held, each with its
// names so far: memory follows the depth and the widest folder, never the payload's size.
class PayloadNameCheck {
 public:
  explicit PayloadNameCheck(const fs::path &exe) : exe_(exe), chain_(1) {}

  // Checks the entry's name and fills its shared_folders; throws a PackError naming the exe.
  void check(const wchar_t *wide, Entry &entry) {
    const std::u16string &name = entry.name;
    if (!is_contained_entry_name(wide)) {
      fail("names '" + printable(name) + "', which would lead out of the folder");
    }
    std::vector<std::u16string_view> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = name.find(u'\\', start);
      parts.emplace_back(name.data() + start, (end == std::u16string::npos ? name.size() : end) - start);
      const std::string why = windows_name_problem(parts.back());
      if (!why.empty()) fail("name '" + printable(name) + "' " + why);
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
    const std::size_t depth = parts.size() - 1;  // folders above the file
    if (first_) {
      first_ = false;
      if (depth > 0) {
        fail("main library (its first entry) '" + printable(name) +
             "' is not at the top of the payload, where the packer puts it");
      }
      add(0, parts[0], name);
      return;
    }
    std::size_t shared = 0;
    while (shared < depth && shared + 1 < chain_.size() && chain_[shared + 1].folder == parts[shared]) ++shared;
    chain_.resize(shared + 1);
    entry.shared_folders = shared;
    for (std::size_t level = shared; level <= depth; ++level) {
      Level &at = chain_[level];
      const std::u16string_view part = parts[level];
      const std::u16string so_far(name.data(), static_cast<std::size_t>(part.data() + part.size() - name.data()));
      if (at.names.holds(part)) fail("names '" + printable(so_far) + "' twice");
      add(level, part, so_far);
      const bool folder = level < depth;
      // Files first, each after the one before it; then folders, each after the one before it.
      const bool in_order =
          folder ? !at.in_folders || part > at.last : !at.in_folders && (at.last.empty() || part > at.last);
      if (!in_order) {
        fail("holds '" + printable(name) +
             "' out of the order the packer writes (a folder's files sorted, then its folders, each once)");
      }
      if (folder) at.in_folders = true;
      at.last = std::u16string(part);
      if (folder) chain_.push_back(Level{std::u16string(part), {}, {}, false});
    }
  }

 private:
  struct Level {
    std::u16string folder;  // its name within the level above; empty at the top
    FolderNames names;
    std::u16string last;    // the latest file, or once in_folders, the latest folder
    bool in_folders = false;
  };
  void add(std::size_t level, std::u16string_view part, std::u16string_view shown) {
    const std::string clash = chain_[level].names.add(part, printable(shown));
    if (!clash.empty()) fail("name " + clash);
  }
  [[noreturn]] void fail(const std::string &what) { throw PackError(shown(exe_) + " is damaged: its payload " + what); }

  const fs::path &exe_;
  std::vector<Level> chain_;
  bool first_ = true;
};

// Walks the payload: for each entry, on_entry gets it and then reads exactly its size through
// read_payload. What the reader reports (fatal_message above) becomes a PackError naming the exe.
// A payload without files is one the packer never writes (and a start would run nothing).
template <typename OnEntry>
void walk_payload(const PackedExe &exe, OnEntry on_entry) {
  try {
    BlockFeed feed(exe);
    PayloadNameCheck names(exe.path);
    wchar_t wide[ENTRY_NAME_CAPACITY];
    std::uint64_t count = 0;
    while (read_entry_name(wide)) {
      Entry entry;
      for (const wchar_t *unit = wide; *unit; ++unit) entry.name.push_back(static_cast<char16_t>(*unit));
      names.check(wide, entry);
      entry.size = read_entry_size();
      on_entry(entry);
      ++count;
    }
    feed.finish();
    if (count == 0) throw PackError(shown(exe.path) + " is damaged: its payload holds no files");
  } catch (const PayloadDecodeError &error) {
    throw PackError(damaged(exe.path, error.what()));
  }
}

std::string hex(const unsigned char *digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string version_line(const VersionNumber &number) { return version_text(number); }

// The manifest options that give exactly this manifest for its name, or nothing when no
// combination does (a manifest the packer did not write).
std::optional<ManifestOptions> manifest_options(const std::string &manifest, std::string &name) {
  const std::string key = "<assemblyIdentity type=\"win32\" name=\"";
  const std::size_t at = manifest.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = manifest.find('"', at + key.size());
  if (end == std::string::npos) return std::nullopt;
  name = manifest.substr(at + key.size(), end - at - key.size());
  if (!app_name_problem(name).empty()) return std::nullopt;
  for (const ExecutionLevel level :
       {ExecutionLevel::require_administrator, ExecutionLevel::as_invoker, ExecutionLevel::highest_available}) {
    for (const DpiAwareness dpi :
         {DpiAwareness::unset, DpiAwareness::unaware, DpiAwareness::system, DpiAwareness::per_monitor_v2}) {
      for (const bool utf8 : {false, true}) {
        ManifestOptions options;
        options.level = level;
        options.dpi = dpi;
        options.utf8_code_page = utf8;
        if (manifest_text(name, options) == manifest) return options;
      }
    }
  }
  return std::nullopt;
}

const char *level_name(ExecutionLevel level) {
  switch (level) {
    case ExecutionLevel::as_invoker:
      return "asInvoker";
    case ExecutionLevel::highest_available:
      return "highestAvailable";
    default:
      return "requireAdministrator";
  }
}

const char *dpi_name(DpiAwareness dpi) {
  switch (dpi) {
    case DpiAwareness::unaware:
      return "unaware";
    case DpiAwareness::system:
      return "system";
    case DpiAwareness::per_monitor_v2:
      return "per-monitor-v2";
    default:
      return "not declared (unaware)";
  }
}

std::string units_text(const unsigned char *units, std::uint32_t count) {
  std::u16string text;
  for (std::uint32_t i = 0; i < count; ++i) text.push_back(static_cast<char16_t>(cache_unit(units, i)));
  return printable(text);
}

void write_identity(const PackedExe &exe, std::FILE *out) {
  std::string why;
  const std::string manifest = resource_bytes(exe.path, pe::rt_manifest, 1, 1u << 20, why);
  std::string name;
  const auto options = manifest.empty() ? std::nullopt : manifest_options(manifest, name);
  if (!options) {
    std::fprintf(out, "manifest: %s\n", manifest.empty() ? "none" : "not one ombrix-pack writes");
  } else {
    std::fprintf(out, "name: %s\n", name.c_str());
    std::fprintf(out, "execution level: %s\n", level_name(options->level));
    std::fprintf(out, "dpi awareness: %s\n", dpi_name(options->dpi));
    std::fprintf(out, "code page: %s\n", options->utf8_code_page ? "UTF-8" : "the system's");
  }
  const std::string group = resource_bytes(exe.path, pe::rt_group_icon, 1, 1u << 16, why);
  if (group.size() >= 6) {
    std::fprintf(out, "icon: yes (%u images)\n", static_cast<unsigned>(get16(group, 4)));
  } else {
    std::fprintf(out, "icon: no\n");
  }
  const std::string version_bytes = resource_bytes(exe.path, pe::rt_version, 1, 0xFFFF, why);
  VersionInfo version;
  if (!version_bytes.empty() && read_version_info(version_bytes, version, why)) {
    std::fprintf(out, "file version: %s\n", version_line(version.file_version).c_str());
    std::fprintf(out, "product version: %s\n", version_line(version.product_version).c_str());
    for (const char *key : version_keys) {
      const auto it = version.strings.find(key);
      if (it != version.strings.end()) std::fprintf(out, "%s: %s\n", key, printable(it->second).c_str());
    }
  } else {
    std::fprintf(out, "version resource: %s\n", version_bytes.empty() ? "none" : "damaged");
  }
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

}  // namespace

// An exe packed with a cache must agree with its table, file by file, in payload order: name,
// size and SHA-256. Without a table every call does nothing.
class CacheTableCheck {
 public:
  explicit CacheTableCheck(const PackedExe &exe) : exe_(exe) {
    present_ =
        !exe.cache_table.empty() && parse_cache_table(reinterpret_cast<const unsigned char *>(exe.cache_table.data()),
                                                      exe.cache_table.size(), &table_);
  }
  bool present() const { return present_; }
  const CacheTable &table() const { return table_; }
  void next(const std::u16string &name, std::uint64_t size, const unsigned char *digest) {
    if (!present_) return;
    CacheRecord record;
    if (!next_cache_record(&table_, &offset_, &record)) {
      agrees_ = false;
      return;
    }
    std::u16string recorded;
    for (std::uint32_t u = 0; u < record.name_units; ++u)
      recorded.push_back(static_cast<char16_t>(cache_unit(record.name, u)));
    agrees_ = agrees_ && recorded == name && record.size == size &&
              std::memcmp(record.digest, digest, SHA256_DIGEST_SIZE) == 0;
  }
  // After the last file: the table must have ended with it.
  void finish() {
    if (!present_) return;
    CacheRecord record;
    if (!agrees_ || next_cache_record(&table_, &offset_, &record)) {
      throw PackError(shown(exe_.path) + " is damaged: its cache table does not match its payload");
    }
  }

 private:
  const PackedExe &exe_;
  CacheTable table_{};
  bool present_ = false, agrees_ = true;
  std::uint32_t offset_ = 0;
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

void list_exe(const fs::path &path, std::FILE *out) {
  const PackedExe exe = open_packed_exe(path);
  // Each file's size and name go to the spool in payload order, and the digests follow from
  // the hashing thread; the cache table is compared with both as they come.
  SpoolFile spool;
  std::deque<std::pair<std::uint64_t, std::u16string>> pending;  // listed, digest not yet known
  CacheTableCheck table(exe);
  std::size_t file_count = 0;
  std::uint64_t total = 0;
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
        hasher.filled(n);
        left -= n;
      }
      hasher.end_file();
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
  std::fprintf(out, "files: %zu, %llu bytes\n", file_count, static_cast<unsigned long long>(total));
  spool.copy_to(out);
}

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

std::string exe_sbom(const fs::path &path) {
  open_packed_exe(path);
  std::string why;
  const std::string sbom = resource_bytes(path, pe::rt_rcdata, sbom_resource_id, max_sbom_size, why);
  if (!why.empty()) throw PackError(shown(path) + " is damaged: " + why);
  if (sbom.empty()) throw PackError(shown(path) + " carries no SBOM (it was packed with --no-sbom)");
  return sbom;
}

}  // namespace ombrix
