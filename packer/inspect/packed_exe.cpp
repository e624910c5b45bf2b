// Reading an exe ombrix-pack wrote: the payload's place, the fed reader, the name check, the walk.
#include "packer/inspect/packed_exe.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/fatal.h"
#include "packer/base/bytes.h"
#include "packer/tree/names.h"
#include "payload/entry_stream.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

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

namespace ombrix::inspection {

std::string shown(const fs::path &path) { return "'" + printable(path.u8string()) + "'"; }

namespace {

constexpr std::size_t feed_chunk = 1 << 20;
// The launcher image is under 1 MiB; its sections are searched for the placement record.
constexpr std::uint64_t max_image_search = 64u << 20;

[[noreturn]] void not_packed(const fs::path &exe, const std::string &why) {
  throw PackError(shown(exe) + " is not an exe ombrix-pack wrote: it " + why);
}

bool read_at(std::ifstream &in, std::uint64_t offset, void *data, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char *>(data), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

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

namespace {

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

}  // namespace

void walk_payload(const PackedExe &exe, const std::function<void(const Entry &)> &on_entry) {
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

}  // namespace ombrix::inspection
